// Leaving a group and listing the groups of a game.
#include "groups/groups.h"

#include "hub/list.h"
#include "hub/log.h"
#include "platform/memory.h"
#include "protocol/packets.h"
#include "status/status_page.h"

// Takes a user out of its group, or lists a game's groups to a user who is in none. Leaving
// unlinks the user, tells the members who remain, and frees the group once its player count
// reaches zero. Scanning sends one entry per group and then an end packet. Either request made in
// the wrong state drops the user.
static void free_group(Group* group) {
    Game* game = group->game;
    list_unlink<&Group::list_next, &Group::list_prev>(game->groups, group);
    memory_free(group);
    --game->group_count;
}

void leave_group(User* user) {
    const std::string code = escaped(user->game->product_code);
    Group* group = user->group;
    if (!group) {
        log_event("%s attempted to leave %s group without joining one first.\n", user_tag(user).c_str(),
                  code.c_str());
        drop_user(user);
        return;
    }
    // Unlinked before the notices go out, so the loop reaches only those who stay and the leaver
    // gets none about itself.
    list_unlink<&User::member_next, &User::member_prev>(group->members, user);
    --group->player_count;
    PeerLeft notice = build_peer_left(user->ip);
    for (User* m = group->members; m; m = m->member_next) send_packet(m, notice);
    log_event("%s left %s group %s.\n", user_tag(user).c_str(), code.c_str(), escaped(group->name).c_str());
    // Comes after the log line, which still reads the group's name.
    if (group->player_count == 0) free_group(group);
    user->group = nullptr;
    write_status_page();
}

void scan_groups(User* user) {
    Game* game = user->game;
    const std::string code = escaped(game->product_code);
    if (user->group) {
        log_event("%s attempted to scan for %s groups without disconnecting from %s first.\n",
                  user_tag(user).c_str(), code.c_str(), escaped(user->group->name).c_str());
        drop_user(user);
        return;
    }
    // With two groups the user gets three packets; with none, just the end packet.
    for (Group* g = game->groups; g; g = g->list_next)
        send_packet(user, build_scan_entry(g->name, group_host(g)->mac));
    send_packet(user, build_scan_end());
    log_event("%s requested information on %d %s groups.\n", user_tag(user).c_str(), game->group_count,
              code.c_str());
}

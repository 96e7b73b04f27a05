// Joining a group: name check, creation, and the introductions.
#include "groups/groups.h"

#include "hub/list.h"
#include "hub/log.h"
#include "platform/memory.h"
#include "protocol/packets.h"
#include "status/status_page.h"

// Letters and digits up to the first zero byte; the bytes behind it are not
// looked at. Bytes of 128 and more are never letters.
static bool group_name_valid(const GroupName& name) {
    for (char c : name.bytes) {
        if (c == 0) return true;
        bool letter_or_digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!letter_or_digit) return false;
    }
    return true;
}

static Group* find_group(const Game* game, const GroupName& name) {
    for (Group* g = game->groups; g; g = g->list_next)
        if (group_names_equal(g->name, name)) return g;
    return nullptr;
}

static Group* create_group(Game* game, const GroupName& name) {
    Group* group = static_cast<Group*>(memory_alloc_zeroed(sizeof(Group)));
    if (!group) return nullptr;
    group->game = game;
    list_insert_head<&Group::list_next, &Group::list_prev>(game->groups, group);
    group->name = name;
    ++game->group_count;
    return group;
}

// Each member learns of the newcomer, then the newcomer of that member, in
// list order; the host is the last member of the list.
static void introduce(User* newcomer, Group* group, HostNotice& notice) {
    PeerInfo about_newcomer = build_peer_info(newcomer->nickname, newcomer->mac, newcomer->ip);
    for (User* m = group->members; m; m = m->member_next) {
        send_packet(m, about_newcomer);
        send_packet(newcomer, build_peer_info(m->nickname, m->mac, m->ip));
        if (!m->member_next) notice.host_mac = m->mac;
    }
}

void join_group(User* user, const GroupName& name) {
    const char* code = user->game->product_code.bytes;
    if (!group_name_valid(name)) {
        log_event("%s attempted to join invalid %s group %s.\n", user_tag(user).c_str(),
                  escaped(code, PRODUCT_CODE_SIZE).c_str(), escaped(name).c_str());
        drop_user(user);
        return;
    }
    if (user->group) {
        log_event("%s attempted to join %s group %s without disconnecting from %s first.\n",
                  user_tag(user).c_str(), escaped(code, PRODUCT_CODE_SIZE).c_str(),
                  escaped(name).c_str(), escaped(user->group->name).c_str());
        drop_user(user);
        return;
    }
    Group* group = find_group(user->game, name);
    HostNotice notice = build_host_notice(user->mac);
    if (!group) group = create_group(user->game, name);
    if (!group) {
        drop_user(user);
        return;
    }
    introduce(user, group, notice);
    list_insert_head<&User::member_next, &User::member_prev>(group->members, user);
    user->group = group;
    ++group->player_count;
    send_packet(user, notice);
    log_event("%s joined %s group %s.\n", user_tag(user).c_str(), escaped(code, PRODUCT_CODE_SIZE).c_str(),
              escaped(group->name).c_str());
    write_status_page();
}

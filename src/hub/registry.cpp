// Admission and removal of users, and the registry globals.
#include "hub/registry.h"

#include "groups/groups.h"
#include "hub/bans.h"
#include "hub/list.h"
#include "hub/log.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "status/status_page.h"

#include <cstring>

// Turns accepted sockets into listed users and takes users out again, keeping the registry's
// lists, its count and the status page in step. Admission leaves a user without game or group;
// dropping one leaves the group first, then unlinks, closes and logs, and frees the record last.
Registry registry{};

static bool address_connected(const Ipv4Address& ip) {
    for (User* u = registry.users; u; u = u->list_next)
        if (memcmp(u->ip.bytes, ip.bytes, sizeof ip.bytes) == 0) return true;
    return false;
}

void admit_connection(Socket socket, const Ipv4Address& ip) {
    if (registry.user_count >= MAX_USERS || registry.draining || address_connected(ip)) {
        net_close(socket);
        return;
    }
    if (const Ban* ban = ban_on_address(ip)) {
        log_address_refused(ip, *ban);
        net_close(socket);
        return;
    }
    User* user = record_or_close<User>(socket);
    // record_or_close has already closed the socket when the record is null, so it must not be
    // closed again here.
    if (!user) return;
    user->ip = ip;
    list_insert_head<&User::list_next, &User::list_prev>(registry.users, user);
    user->last_heard = clock_now();
    user->connected_at = user->last_heard;
    log_event("New Connection from %u.%u.%u.%u.\n", ip.bytes[0], ip.bytes[1], ip.bytes[2],
              ip.bytes[3]);
    ++registry.user_count;
    write_status_page();
}

// Takes the user out of its game, freeing the game with its last player.
static void leave_game(User* user) {
    Game* game = user->game;
    // Logged before the count falls, because the game whose code it prints may be freed just
    // below.
    log_event("%s stopped playing %s.\n", user_tag(user).c_str(), escaped(game->product_code).c_str());
    --game->player_count;
    if (game->player_count == 0) {
        list_unlink<&Game::list_next, &Game::list_prev>(registry.games, game);
        memory_free(game);
    }
}

void drop_user(User* user) {
    if (user->group) leave_group(user);
    list_unlink<&User::list_next, &User::list_prev>(registry.users, user);
    net_close(user->socket);
    // The game pointer tells a finished login from a bare connection, which has no nickname to
    // log, so its address is printed.
    if (user->game) {
        leave_game(user);
    } else {
        const uint8_t* ip = user->ip.bytes;
        log_event("Dropped Connection to %u.%u.%u.%u.\n", ip[0], ip[1], ip[2], ip[3]);
    }
    // Nothing may read the user past this point; the log lines above still needed its game and
    // address.
    memory_free(user);
    --registry.user_count;
    write_status_page();
}

User* group_host(const Group* group) {
    return list_tail<&User::member_next>(group->members);
}

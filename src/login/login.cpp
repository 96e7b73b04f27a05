// Login checks, game lookup and creation.
#include "login/login.h"

#include "catalogue/catalogue.h"
#include "hub/bans.h"
#include "hub/list.h"
#include "hub/log.h"
#include "platform/memory.h"
#include "status/status_page.h"

#include <cstring>

static bool product_code_valid(const ProductCode& code) {
    for (char c : code.bytes)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

static bool mac_all(const MacAddress& mac, uint8_t value) {
    for (uint8_t b : mac.bytes)
        if (b != value) return false;
    return true;
}

static bool login_valid(const LoginRequest& packet) {
    return product_code_valid(packet.product_code) && !mac_all(packet.mac, 0xFF) &&
           !mac_all(packet.mac, 0x00) && packet.nickname.bytes[0] != 0;
}

static Game* find_game(const ProductCode& code) {
    for (Game* g = registry.games; g; g = g->list_next)
        if (product_codes_equal(g->product_code, code)) return g;
    return nullptr;
}

static Game* create_game(const ProductCode& code) {
    Game* game = static_cast<Game*>(memory_alloc_zeroed(sizeof(Game)));
    if (!game) return nullptr;
    game->product_code = code;
    list_insert_head<&Game::list_next, &Game::list_prev>(registry.games, game);
    return game;
}

// A banned login is logged with the tag it would have had, then dropped
// like a connection that never logged in.
static bool refused_by_ban(User* user, const LoginRequest& packet) {
    const Ban* ban = ban_on_login(packet.mac, packet.nickname, packet.product_code);
    if (!ban) return false;
    user->mac = packet.mac;
    user->nickname = packet.nickname;
    log_event("Refused Login of %s: banned (%s).\n", user_tag(user).c_str(), ban_name(*ban).c_str());
    drop_user(user);
    return true;
}

void handle_login(User* user, LoginRequest packet) {
    if (!login_valid(packet)) {
        const uint8_t* ip = user->ip.bytes;
        log_event("Invalid Login Packet Contents from %u.%u.%u.%u.\n", ip[0], ip[1], ip[2], ip[3]);
        drop_user(user);
        return;
    }
    // Checked before the catalogue is asked, so a banned player adds no
    // product code to it, and after, against the code it resolved to.
    if (refused_by_ban(user, packet)) return;
    resolve_product_code(packet.product_code);
    if (refused_by_ban(user, packet)) return;
    Game* game = find_game(packet.product_code);
    if (!game) game = create_game(packet.product_code);
    if (!game) {
        drop_user(user);
        return;
    }
    user->mac = packet.mac;
    user->nickname = packet.nickname;
    ++game->player_count;
    user->game = game;
    log_event("%s started playing %s.\n", user_tag(user).c_str(), escaped(game->product_code).c_str());
    write_status_page();
}

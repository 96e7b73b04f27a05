// Walks every list of the registry and checks counts, back links and
// uniqueness rules.
#include "registry_check.h"

#include "hub/registry.h"

#include <cstring>
#include <set>
#include <string>

// Checks a list's back links and returns its length, or -1 on a broken link.
template <auto Next, auto Prev, typename T>
static long checked_length(T* head) {
    long length = 0;
    T* previous = nullptr;
    for (T* item = head; item; item = item->*Next) {
        if (item->*Prev != previous) return -1;
        previous = item;
        if (++length > 100000) return -1;  // a cycle
    }
    return length;
}

using UserSet = std::set<const User*>;

static std::string check_group(const Game* game, const Group* group, const UserSet& registered) {
    if (group->game != game) return "group points to another game";
    long members = checked_length<&User::member_next, &User::member_prev>(group->members);
    if (members < 0) return "broken member links";
    if (members == 0) return "empty group kept";
    if (static_cast<unsigned long>(members) != group->player_count) return "group player_count differs from members";
    for (const User* m = group->members; m; m = m->member_next) {
        if (m->group != group || m->game != game) return "member with another group or game";
        if (!registered.count(m)) return "member not among the users";
    }
    for (const Group* other = group->list_next; other; other = other->list_next)
        if (group_names_equal(other->name, group->name)) return "two groups of a game share a name";
    return "";
}

static std::string check_game(const Game* game, const UserSet& registered) {
    long groups = checked_length<&Group::list_next, &Group::list_prev>(game->groups);
    if (groups < 0) return "broken group links";
    if (groups != game->group_count) return "group_count differs from groups";
    for (const Group* g = game->groups; g; g = g->list_next) {
        std::string e = check_group(game, g, registered);
        if (!e.empty()) return e;
    }
    unsigned long players = 0;
    for (const User* u = registry.users; u; u = u->list_next)
        if (u->game == game) ++players;
    if (players != game->player_count) return "game player_count differs from its users";
    if (players == 0) return "game without players kept";
    for (const Game* other = game->list_next; other; other = other->list_next)
        if (product_codes_equal(other->product_code, game->product_code)) return "two games share a code";
    return "";
}

static bool game_registered(const Game* game) {
    for (const Game* g = registry.games; g; g = g->list_next)
        if (g == game) return true;
    return false;
}

// The group's members list must hold the user, and the group must be one of
// its game's groups: a user pointing at a group that has let it go (or at a
// freed group) is as broken as a count that is off.
static std::string check_membership(const User* user) {
    const Group* group = user->group;
    bool listed = false;
    for (const Group* g = user->game->groups; g && !listed; g = g->list_next) listed = g == group;
    if (!listed) return "user's group is not among its game's groups";
    for (const User* m = group->members; m; m = m->member_next)
        if (m == user) return "";
    return "user not among its group's members";
}

std::string registry_check() {
    long users = checked_length<&User::list_next, &User::list_prev>(registry.users);
    if (users < 0) return "broken user links";
    if (static_cast<unsigned long>(users) != registry.user_count) return "user_count differs from users";
    if (registry.user_count > MAX_USERS) return "more than MAX_USERS users";
    // The game list is walked by the per-user checks, so it is checked first.
    if (checked_length<&Game::list_next, &Game::list_prev>(registry.games) < 0) return "broken game links";
    std::set<uint32_t> addresses;
    UserSet registered;
    for (const User* u = registry.users; u; u = u->list_next) {
        registered.insert(u);
        uint32_t ip;
        memcpy(&ip, u->ip.bytes, 4);
        if (!addresses.insert(ip).second) return "two users share an address";
        if (u->group && !u->game) return "user in a group without a game";
        if (u->game && !game_registered(u->game)) return "user plays an unregistered game";
        if (!u->group && (u->member_next || u->member_prev)) return "member links outside a group";
        if (u->inbox_fill > INBOX_SIZE) return "inbox overfilled";
    }
    for (const Game* g = registry.games; g; g = g->list_next) {
        std::string e = check_game(g, registered);
        if (!e.empty()) return e;
    }
    // Every group list is sound now; see that each user's group holds it.
    for (const User* u = registry.users; u; u = u->list_next) {
        if (!u->group) continue;
        std::string e = check_membership(u);
        if (!e.empty()) return e;
    }
    return "";
}

// The registry check itself: every invariant it guards, broken one at a time
// on a real registry, must be reported by name.
#include "hub_fixture.h"

#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace {

// A copy of every record's bytes, so that a corruption can be undone before
// the fixture drops the users.
struct Snapshot {
    // Copied by value, this brings back the list heads and the counters, which no per-record copy
    // holds. The case that unlinks Ann may move registry.users, for instance.
    Registry globals{};
    std::vector<std::pair<User*, User>> users;
    std::vector<std::pair<Game*, Game>> games;
    std::vector<std::pair<Group*, Group>> groups;

    // Follows the live list links, so it must run before the corruption. It appends without
    // clearing, so a second call on the same object would store the records twice.
    void take() {
        globals = registry;
        for (User* u = registry.users; u; u = u->list_next) users.push_back({u, *u});
        for (Game* g = registry.games; g; g = g->list_next) {
            games.push_back({g, *g});
            for (Group* gr = g->groups; gr; gr = gr->list_next) groups.push_back({gr, *gr});
        }
    }
    // Writes the bytes back to the addresses saved by take() instead of walking the lists. A
    // record that a corruption has unlinked is therefore repaired too, and pointers between
    // records stay valid. This works as long as a corruption neither frees nor moves a record.
    void restore() const {
        registry = globals;
        for (auto& [p, v] : users) *p = v;
        for (auto& [p, v] : games) *p = v;
        for (auto& [p, v] : groups) *p = v;
    }
};

// Searches the groups of all games and returns the first match, which is unambiguous while the
// fixture's group names differ. The cases dereference the result unchecked, so a name used there
// must exist in SetUp().
Group* group_named(const char* name) {
    for (Game* g = registry.games; g; g = g->list_next)
        for (Group* gr = g->groups; gr; gr = gr->list_next)
            if (group_names_equal(gr->name, make_group_name(name))) return gr;
    return nullptr;
}

// Picks the first user without a game, which in this fixture is the client that connected without
// logging in.
User* waiting_user() {
    for (User* u = registry.users; u; u = u->list_next)
        if (!u->game) return u;
    return nullptr;
}

}  // namespace

class RegistryCheckTest : public HubFixture {
protected:
    // Ann and Bob in group alpha and Cid in group gamma of ABCD12345, Dee in
    // group beta of EFGH67890, Eve in no group of ABCD12345, and one client
    // that has not logged in.
    void SetUp() override {
        HubFixture::SetUp();
        clients.push_back(join(1, "Ann", "ABCD12345", client_mac(1), "alpha"));
        clients.push_back(join(2, "Bob", "ABCD12345", client_mac(2), "alpha"));
        clients.push_back(join(3, "Cid", "ABCD12345", client_mac(3), "gamma"));
        clients.push_back(join(4, "Dee", "EFGH67890", client_mac(4), "beta"));
        clients.push_back(login(5, "Eve", "ABCD12345", client_mac(5)));
        clients.push_back(connect(6));
        take_log();
    }
    std::vector<TestClient> clients;
};

TEST_F(RegistryCheckTest, ReportsEachBrokenInvariant) {
    // The starting state has to pass, or a message seen later could not be blamed on the
    // corruption.
    ASSERT_EQ(registry_check(), "");
    // Static, so the captureless lambda below can take its address. It is never linked into
    // registry.games, which is what makes it unregistered.
    static Game stray{};
    // The whole returned string is compared, so a corruption must yield exactly its message and
    // nothing more. Cases look up their victims by name and rely on who shares a group or game in
    // SetUp().
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"user_count differs from users", [] { ++registry.user_count; }},
        {"broken user links", [] { registry.users->list_next->list_prev = nullptr; }},
        {"two users share an address", [] { find_user("Bob")->ip = find_user("Ann")->ip; }},
        {"broken game links", [] { registry.games->list_next->list_prev = registry.games->list_next; }},
        {"user in a group without a game", [] { waiting_user()->group = group_named("alpha"); }},
        {"user plays an unregistered game", [] { waiting_user()->game = &stray; }},
        {"member links outside a group", [] { find_user("Bob")->group = nullptr; }},
        {"broken member links", [] { group_named("alpha")->members->member_next->member_prev = nullptr; }},
        {"group player_count differs from members", [] { ++group_named("alpha")->player_count; }},
        {"group_count differs from groups", [] { ++find_user("Ann")->game->group_count; }},
        {"game player_count differs from its users", [] { --find_user("Dee")->game->player_count; }},
        {"two games share a code", [] { find_user("Dee")->game->product_code = make_code("ABCD12345"); }},
        {"two groups of a game share a name", [] { group_named("gamma")->name = make_group_name("alpha"); }},
        {"group points to another game", [] { group_named("beta")->game = find_user("Ann")->game; }},
        {"member with another group or game", [] { find_user("Bob")->group = group_named("gamma"); }},
        {"user's group is not among its game's groups", [] { find_user("Eve")->group = group_named("beta"); }},
        {"user not among its group's members", [] { find_user("Eve")->group = group_named("alpha"); }},
        {"member not among the users", [] {
             // Ann leaves the users list but stays in alpha.
             User* ann = find_user("Ann");
             // Ann may be the head of the list or further down, so either the previous record or
             // registry.users has to skip her.
             if (ann->list_prev) ann->list_prev->list_next = ann->list_next;
             else registry.users = ann->list_next;
             if (ann->list_next) ann->list_next->list_prev = ann->list_prev;
             // The count follows the shortened list, otherwise this case would also break the
             // user_count invariant.
             --registry.user_count;
         }},
        {"inbox overfilled", [] { find_user("Cid")->inbox_fill = INBOX_SIZE + 1; }},
    };
    for (const auto& [expected, corrupt] : cases) {
        // A new snapshot for each case, since take() adds to whatever the vectors already hold.
        Snapshot before;
        before.take();
        corrupt();
        // Not fatal on a mismatch, so the registry is still restored and the remaining cases still
        // run.
        EXPECT_EQ(registry_check(), expected);
        before.restore();
        // Fatal, because the next case would otherwise start from a registry that is already
        // broken.
        ASSERT_EQ(registry_check(), "") << "restoring after: " << expected;
    }
}

// Out of memory at every record allocation of a session, one at a time.
// The session (admissions, logins that create games, joins that create
// groups, leaves and drops) runs once to count its allocations, then once
// for each of them with that one failing. Whatever fails, nothing crashes or
// leaks, the registry stays consistent after every pass, the one affected
// client is refused or dropped with exactly the lines its failure allows,
// and a client arriving afterwards is served normally.
#include "hub_fixture.h"

#include "catalogue/catalogue.h"
#include "platform/memory.h"

#include <dirent.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <unistd.h>

namespace {

enum class Action { Connect, Login, Join, Leave, Close };
enum class Alloc { None, User, Game, Group };

struct Step {
    Action action;
    int client;        // fixture client index: 1 Ann, 2 Bob, 3 Cid, 4 Dee, 5 Eve
    std::string arg;   // product code for Login, group name for Join
    Alloc alloc;       // the one record this step allocates, if any
    std::string log;   // what the hub logs when all goes well
    std::string failed_log;  // what it logs when this step's allocation fails
};

const char* const NICKS[] = {"", "Ann", "Bob", "Cid", "Dee", "Eve"};

std::string tag(int client) {
    return std::string(NICKS[client]) + " (MAC: 02:00:00:00:00:0" + std::to_string(client) +
           " - IP: " + client_address(client) + ")";
}
std::string admitted(int c) { return "New Connection from " + client_address(c) + ".\n"; }
std::string dropped(int c) { return "Dropped Connection to " + client_address(c) + ".\n"; }
std::string added(const std::string& code) { return "Added Unknown Product ID " + code + " to Database.\n"; }
std::string started(int c, const std::string& code) { return tag(c) + " started playing " + code + ".\n"; }
std::string stopped(int c, const std::string& code) { return tag(c) + " stopped playing " + code + ".\n"; }
std::string joined(int c, const std::string& code, const std::string& group) {
    return tag(c) + " joined " + code + " group " + group + ".\n";
}
std::string left(int c, const std::string& code, const std::string& group) {
    return tag(c) + " left " + code + " group " + group + ".\n";
}

const std::string ABCD = "ABCD12345";
const std::string EFGH = "EFGH67890";
const std::string CROSS = "QRST11111";  // crosslinked to WXYZ67890
const std::string WXYZ = "WXYZ67890";
const std::string LATE = "LATE00001";

// The session. Failing logs: a refused admission prints nothing; a login
// whose game cannot be made keeps its catalogue line (registration or
// crosslink) and then drops the user, who has no game yet; a join whose
// group cannot be made drops the user with its "stopped playing" line only.
const std::vector<Step> SESSION = {
    {Action::Connect, 1, "", Alloc::User, admitted(1), ""},
    {Action::Connect, 2, "", Alloc::User, admitted(2), ""},
    {Action::Login, 1, ABCD, Alloc::Game, added(ABCD) + started(1, ABCD), added(ABCD) + dropped(1)},
    {Action::Login, 2, ABCD, Alloc::None, started(2, ABCD), ""},
    {Action::Connect, 3, "", Alloc::User, admitted(3), ""},
    {Action::Login, 3, EFGH, Alloc::Game, added(EFGH) + started(3, EFGH), added(EFGH) + dropped(3)},
    {Action::Join, 1, "alpha", Alloc::Group, joined(1, ABCD, "alpha"), stopped(1, ABCD)},
    {Action::Join, 2, "alpha", Alloc::None, joined(2, ABCD, "alpha"), ""},
    {Action::Join, 3, "beta", Alloc::Group, joined(3, EFGH, "beta"), stopped(3, EFGH)},
    {Action::Leave, 2, "", Alloc::None, left(2, ABCD, "alpha"), ""},
    {Action::Join, 2, "gamma", Alloc::Group, joined(2, ABCD, "gamma"), stopped(2, ABCD)},
    {Action::Close, 1, "", Alloc::None, left(1, ABCD, "alpha") + stopped(1, ABCD), ""},
    {Action::Connect, 4, "", Alloc::User, admitted(4), ""},
    {Action::Login, 4, CROSS, Alloc::Game, "Crosslinked " + CROSS + " to " + WXYZ + ".\n" + started(4, WXYZ),
     "Crosslinked " + CROSS + " to " + WXYZ + ".\n" + dropped(4)},
    {Action::Join, 4, "alpha", Alloc::Group, joined(4, WXYZ, "alpha"), stopped(4, WXYZ)},
    {Action::Close, 2, "", Alloc::None, left(2, ABCD, "gamma") + stopped(2, ABCD), ""},
    {Action::Close, 3, "", Alloc::None, left(3, EFGH, "beta") + stopped(3, EFGH), ""},
};

int open_descriptors() {
    int count = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++count;
    closedir(d);
    return count - 1;
}

}  // namespace

class AllocationFailureTest : public HubFixture {
protected:
    std::map<int, TestClient> clients;

    // A fresh catalogue, so that every run registers its codes anew.
    void reset_catalogue() {
        std::filesystem::remove(CATALOGUE_PATH);
        create_catalogue(CATALOGUE_PATH);
        catalogue_exec("INSERT INTO crosslinks(id_from, id_to) VALUES('" + CROSS + "', '" + WXYZ + "');");
    }

    // Passes until the hub has logged something (loopback delivers at once;
    // the bound only guards against a loaded machine).
    std::string pass_until_logged() {
        std::string log;
        for (int i = 0; i < 200 && log.empty(); ++i) {
            if (i > 0) usleep(1000);
            pass();
            log += take_log();
        }
        return log;
    }

    // A refused connection is closed by the hub without a line.
    bool refused(TestClient& c) {
        for (int i = 0; i < 200; ++i) {
            pass();
            if (c.closed_by_peer(1)) return true;
        }
        return false;
    }

    // Performs one step and returns the hub's lines. With expect_refusal, a
    // connection is expected to be closed silently instead.
    std::string perform(const Step& s, bool expect_refusal) {
        switch (s.action) {
        case Action::Connect: {
            clients[s.client] = TestClient::connect_from(client_address(s.client), port);
            EXPECT_TRUE(clients[s.client].connected());
            if (expect_refusal) {
                EXPECT_TRUE(refused(clients[s.client])) << "admission without memory left the client connected";
                return take_log();
            }
            return pass_until_logged();
        }
        case Action::Login:
            clients[s.client].send(make_login(client_mac(s.client), NICKS[s.client], s.arg));
            break;
        case Action::Join:
            clients[s.client].send(build_join_request(make_group_name(s.arg)));
            break;
        case Action::Leave: clients[s.client].send_opcode(3); break;
        case Action::Close: clients[s.client].close(); break;
        }
        return pass_until_logged();
    }

    // After the session: a newcomer is served, then everyone leaves and
    // nothing is left behind.
    void newcomer_then_empty() {
        TestClient late = TestClient::connect_from(client_address(5), port);
        ASSERT_EQ(pass_until_logged(), admitted(5));
        late.send(make_login(client_mac(5), "Eve", LATE));
        EXPECT_EQ(pass_until_logged(), added(LATE) + started(5, LATE));
        late.send_opcode(4);
        EXPECT_EQ(pass_until_logged(), tag(5) + " requested information on 0 " + LATE + " groups.\n");
        EXPECT_EQ(late.read_exact(1), Bytes{5});
        late.close();
        for (auto& [index, c] : clients) c.close();
        for (int i = 0; i < 200 && registry.users; ++i) {
            usleep(1000);
            pass();
        }
        take_log();
        EXPECT_EQ(registry.users, nullptr);
        EXPECT_EQ(registry.games, nullptr);
        EXPECT_EQ(memory_live_blocks(), 0u);
        clients.clear();
    }
};

TEST_F(AllocationFailureTest, EveryAllocationOfASessionFailsInTurn) {
    const int descriptors = open_descriptors();
    // The counting run: every step logs as it should and allocates exactly
    // the record the table names.
    reset_catalogue();
    memory_fail_at(0);
    std::vector<uint64_t> first_alloc;  // 1-based index of each step's allocation, 0 if none
    for (const Step& s : SESSION) {
        uint64_t before = memory_alloc_calls();
        EXPECT_EQ(perform(s, false), s.log);
        uint64_t made = memory_alloc_calls() - before;
        ASSERT_EQ(made, s.alloc == Alloc::None ? 0u : 1u) << "unexpected allocations in a step of:\n" << s.log;
        first_alloc.push_back(made ? before + 1 : 0);
    }
    const uint64_t session_allocs = memory_alloc_calls();
    newcomer_then_empty();
    ASSERT_EQ(open_descriptors(), descriptors);

    std::map<Alloc, int> swept;
    for (uint64_t k = 1; k <= session_allocs; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(session_allocs) + " fails");
        reset_catalogue();
        memory_fail_at(k);
        std::set<int> gone;  // the client that the failure refused or dropped
        bool diverged = false;
        for (size_t i = 0; i < SESSION.size(); ++i) {
            const Step& s = SESSION[i];
            if (gone.count(s.client)) continue;
            bool fails = first_alloc[i] == k;
            std::string log = perform(s, fails && s.action == Action::Connect);
            if (fails) {
                EXPECT_EQ(log, s.failed_log);
                EXPECT_TRUE(s.action == Action::Connect || clients[s.client].closed_by_peer())
                    << "the user whose record could not be made is still connected";
                gone.insert(s.client);
                ++swept[s.alloc];
                diverged = true;
            } else if (!diverged) {
                EXPECT_EQ(log, s.log);
            }
            // Later steps differ (a group the failed user would have made is
            // made by the next joiner); the registry check after every pass
            // and the leak check at the end still hold them to account.
        }
        ASSERT_TRUE(diverged) << "no step made allocation " << k;
        newcomer_then_empty();
        EXPECT_EQ(open_descriptors(), descriptors) << "a socket was not closed";
    }
    memory_fail_at(0);
    // Four admissions, three games, four groups (the newcomer's records are
    // made after the session and never fail).
    EXPECT_EQ(swept[Alloc::User], 4);
    EXPECT_EQ(swept[Alloc::Game], 3);
    EXPECT_EQ(swept[Alloc::Group], 4);
    EXPECT_EQ(session_allocs, 11u);
}

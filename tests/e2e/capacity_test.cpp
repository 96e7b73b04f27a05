// The real hub binary at its capacity: 1024 users at once. A test binary
// of its own, run alone (RUN_SERIAL), since its users must all connect
// within the hub's idle limit, which a busy machine (Wine above all) may
// not allow while other tests run.
#include "hub_process.h"
#include "players.h"
#include "test_client.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <vector>

static const std::string STOP_LINE = "Shutting down... please wait.\n";
static const std::string LAST_LINE = "Shutdown complete.\n";

// 127.1.x.y: 1100 addresses apart from every player address.
static std::string capacity_address(int i) {
    return "127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
}

// The hub holds 1024 users, each from its own address; the next connection
// is closed at once without a line, and a freed place is taken again.
TEST(Spine, HoldsMaxUsersAndClosesTheNextSilently) {
    constexpr int MAX_USERS_HELD = 1024;
    constexpr int BATCH = 64;  // well inside the listen backlog of 128
    raise_test_file_limit();
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GE(limit.rlim_cur, static_cast<rlim_t>(MAX_USERS_HELD + 64))
        << "this test needs about 1100 open files; raise the hard limit (ulimit -Hn)";

    HubProcess hub;
    ASSERT_EQ(hub.start(), "");
    ExpectedLog log{hub, hub.start_line()};
    std::vector<TestClient> clients;
    clients.reserve(MAX_USERS_HELD);
    for (int i = 0; i < MAX_USERS_HELD; i += BATCH) {
        std::string lines;
        for (int k = i; k < i + BATCH; ++k) {
            clients.push_back(TestClient::connect_from(capacity_address(k), hub.port));
            ASSERT_TRUE(clients.back().connected()) << "client " << k;
            lines += "New Connection from " + capacity_address(k) + ".\n";
        }
        ASSERT_TRUE(log.now(lines, 20000));
    }

    const std::string extra = capacity_address(MAX_USERS_HELD);
    TestClient refused = TestClient::connect_from(extra, hub.port);
    ASSERT_TRUE(refused.connected());
    EXPECT_TRUE(refused.closed_by_peer());
    // The next line is the drop of the oldest user: the refusal wrote none.
    clients[0].close();
    ASSERT_TRUE(log.now("Dropped Connection to " + capacity_address(0) + ".\n"));
    TestClient admitted = TestClient::connect_from(extra, hub.port);
    ASSERT_TRUE(admitted.connected());
    ASSERT_TRUE(log.now("New Connection from " + extra + ".\n"));

    hub.stop();
    EXPECT_EQ(hub.wait_exit(30000), 0);
    std::string drops = "Dropped Connection to " + extra + ".\n";
    for (int k = MAX_USERS_HELD - 1; k >= 1; --k) drops += "Dropped Connection to " + capacity_address(k) + ".\n";
    EXPECT_EQ(hub.log(), log.text + STOP_LINE + drops + LAST_LINE);
}

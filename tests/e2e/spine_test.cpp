// The real hub binary: start-up, shutdown by signal, admission.
#include "hub/hub.h"
#include "hub_process.h"
#include "players.h"
#include "test_client.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

static const std::string STOP_LINE = "Shutting down... please wait.\n";
static const std::string LAST_LINE = "Shutdown complete.\n";

// The hub as its service starts it, with no --listen: all addresses, port
// 27312, in a network namespace of this test's own.
TEST(Spine, SigtermShutsDownInOrder) {
    SKIP_IF_USER_NAMESPACE_REFUSED();
    ASSERT_EQ(own_network_namespace(), "");
    HubProcess hub;
    hub.default_listener = true;
    ASSERT_EQ(hub.start(), "");
    EXPECT_EQ(hub.port, HUB_PORT);
    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait_exit(), 0);
    EXPECT_EQ(hub.log(), "Listening for Connections on TCP Port 27312.\n"
                         "Shutting down... please wait.\n"
                         "Shutdown complete.\n");
}

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, IdleHubShutsDownAndExitsZero) {
    HubProcess hub;
    ASSERT_EQ(hub.start(), "");
    ExpectedLog log{hub, ""};
    ASSERT_TRUE(log.now(hub.start_line()));
    hub.signal(GetParam());
    EXPECT_EQ(hub.wait_exit(), 0);
    EXPECT_EQ(hub.log(), hub.start_line() + STOP_LINE + LAST_LINE);
}

// Users in every state: one that never logged in, one logged in outside any
// group, two members of one group. Only the members hear the notice, before
// the hub closes them; the drop lines come newest user first, between the
// signal's line and the last line.
TEST_P(StopSignal, ConnectedUsersAreToldAndDroppedInOrder) {
    HubProcess hub;
    ASSERT_EQ(hub.start(), "");
    ExpectedLog log{hub, hub.start_line()};
    Player waiting = make_player(1, "Waiting");
    Player outside = make_player(2, "Outside");
    Player first = make_player(3, "First");
    Player second = make_player(4, "Second");
    ASSERT_TRUE(connect(log, waiting));
    ASSERT_TRUE(enter(log, outside, true));
    ASSERT_TRUE(enter(log, first, false));
    ASSERT_TRUE(join(log, first));
    ASSERT_TRUE(receives(first, host_notice(first)));
    ASSERT_TRUE(enter(log, second, false));
    ASSERT_TRUE(join(log, second));
    ASSERT_TRUE(receives(first, peer_info(second)));
    ASSERT_TRUE(receives(second, concat({peer_info(first), host_notice(first)})));

    hub.signal(GetParam());
    EXPECT_EQ(hub.wait_exit(), 0);
    EXPECT_EQ(hub.log(), log.text + STOP_LINE +
                             second.tag() + " left ABCD12345 group LOBBY1.\n" +
                             second.tag() + " stopped playing ABCD12345.\n" +
                             first.tag() + " left ABCD12345 group LOBBY1.\n" +
                             first.tag() + " stopped playing ABCD12345.\n" +
                             outside.tag() + " stopped playing ABCD12345.\n" +
                             "Dropped Connection to " + waiting.ip + ".\n" + LAST_LINE);
    EXPECT_TRUE(receives_then_closed(second, shutdown_notice()));
    EXPECT_TRUE(receives_then_closed(first, concat({shutdown_notice(), peer_left(second)})));
    EXPECT_TRUE(receives_then_closed(outside, {}));
    EXPECT_TRUE(receives_then_closed(waiting, {}));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return p.param == SIGINT ? "Sigint" : "Sigterm";
                         });

// Linux refuses a second bind to a port that a socket listens on, even when
// both sockets set SO_REUSEADDR, as the hub does on its own. The holder sets
// it too, so that connections of earlier tests still in TIME_WAIT on the
// port do not stop the holder itself from binding.
TEST(Spine, PortHeldByAnotherListenerEndsTheHubWithStatusOneAndTheReason) {
    SKIP_IF_USER_NAMESPACE_REFUSED();
    ASSERT_EQ(own_network_namespace(), "");
    HubProcess hub;

    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    int one = 1;
    setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(HUB_PORT);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(holder, 4), 0);

    char temp[] = "/tmp/solvantrix-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(temp), nullptr);
    hub.dir = temp;
    hub.capture_errors = true;
    hub.spawn();
    EXPECT_EQ(hub.wait_exit(), 1);
    // Nothing on standard output: a supervisor tells the failure by the status.
    EXPECT_EQ(hub.raw_log(), "");
    const std::string line = "solvantrix-hub: cannot listen on 0.0.0.0:27312: ";
    if (hub_target().windows) {
        // The system's own text (Wine's here, Windows' own on Windows), in
        // one line with the platform's line end.
        const std::string errors = hub.raw_errors();
        EXPECT_EQ(errors.rfind(line, 0), 0u) << errors;
        EXPECT_GT(errors.size(), line.size() + 2) << "no reason given: " << errors;
        EXPECT_EQ(errors.find_first_of("\r\n"), errors.size() - 2) << errors;
        EXPECT_EQ(errors.substr(errors.size() - 2), "\r\n") << errors;
        printf("the Windows hub's line on a taken port: %s", errors.c_str());
    } else {
        EXPECT_EQ(hub.raw_errors(), line + "Address already in use\n");
    }
    // The port still belongs to the holder.
    TestClient probe = TestClient::connect_from("127.0.0.9", HUB_PORT);
    ASSERT_TRUE(probe.connected());
    int accepted = accept(holder, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    if (accepted >= 0) close(accepted);
    close(holder);
}

// A second connection from an address that already has a user is closed at
// once and leaves no line, whether that user has logged in or not; the
// first user's own drop line is the next line of the log.
TEST(Spine, SecondConnectionFromAnAddressInUseIsClosedSilently) {
    HubProcess hub;
    ASSERT_EQ(hub.start(), "");
    ExpectedLog log{hub, hub.start_line()};
    struct Case {
        int player;
        bool logged_in;
    };
    const Case cases[] = {{1, false}, {2, true}};
    bool new_code = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged_in ? "first user logged in" : "first user waiting");
        Player first = make_player(c.player, "Holder");
        ASSERT_TRUE(connect(log, first));
        if (c.logged_in) {
            ASSERT_TRUE(login(log, first, new_code));
            new_code = false;
        }
        TestClient second = TestClient::connect_from(first.ip, hub.port);
        ASSERT_TRUE(second.connected());
        EXPECT_TRUE(second.closed_by_peer());
        first.client.close();
        ASSERT_TRUE(log.now(c.logged_in ? first.tag() + " stopped playing ABCD12345.\n"
                                        : "Dropped Connection to " + first.ip + ".\n"));
    }
    hub.stop();
    EXPECT_EQ(hub.wait_exit(), 0);
    EXPECT_EQ(hub.log(), log.text + STOP_LINE + LAST_LINE);
}

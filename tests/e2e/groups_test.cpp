// The real hub binary: a group goes on when one of its members' connections
// ends, by close or by reset, and the hub goes on serving.
#include "hub_process.h"
#include "players.h"

#include <csignal>
#include <gtest/gtest.h>
#include <ostream>
#include <tuple>

static const std::string STOP_LINE = "Shutting down... please wait.\n";
static const std::string LAST_LINE = "Shutdown complete.\n";

enum class Ending { Close, Reset };

void PrintTo(Ending e, std::ostream* out) { *out << (e == Ending::Close ? "close" : "reset"); }

// Pings the gone member sends before its connection ends. The hub takes one
// per pass (about a millisecond each), so the member stays registered for
// a few seconds after its end, and everything the hub sends it meanwhile goes
// to a connection that is closed or reset: sends that fail, and that would
// raise SIGPIPE if the hub let them.
constexpr size_t BACKLOG_PINGS = 3000;

// Parameters: how the member's connection ends, and whether it still has
// pings waiting then (so it is still registered while the others act).
class GoneMember : public ::testing::TestWithParam<std::tuple<Ending, bool>> {};

TEST_P(GoneMember, GroupAndHubGoOn) {
    const Ending ending = std::get<0>(GetParam());
    const bool still_registered = std::get<1>(GetParam());
    HubProcess hub;
    ASSERT_EQ(hub.start(), "");
    ExpectedLog log{hub, hub.start_line()};
    Player gone = make_player(1, "Gone");
    Player talker = make_player(2, "Talker");
    Player listener = make_player(3, "Listener");
    Player visitor = make_player(4, "Visitor");
    Player newcomer = make_player(5, "Newcomer");

    ASSERT_TRUE(enter(log, gone, true));
    ASSERT_TRUE(join(log, gone));
    ASSERT_TRUE(receives(gone, host_notice(gone)));
    ASSERT_TRUE(enter(log, talker, false));
    ASSERT_TRUE(join(log, talker));
    ASSERT_TRUE(receives(gone, peer_info(talker)));
    ASSERT_TRUE(receives(talker, concat({peer_info(gone), host_notice(gone)})));
    ASSERT_TRUE(enter(log, listener, false));
    ASSERT_TRUE(join(log, listener));
    ASSERT_TRUE(receives(talker, peer_info(listener)));
    ASSERT_TRUE(receives(gone, peer_info(listener)));
    ASSERT_TRUE(receives(listener, concat({peer_info(talker), peer_info(gone), host_notice(gone)})));

    // The gone member has read everything, so a close sends a plain end of
    // stream, not a reset.
    if (still_registered) {
        gone.client.send_bytes(Bytes(BACKLOG_PINGS, OP_PING));
        ASSERT_TRUE(wait_until_delivered(gone.client));
    }
    if (ending == Ending::Close) {
        gone.client.close();
    } else {
        gone.client.reset();
    }
    const std::string gone_lines =
        gone.tag() + " left ABCD12345 group LOBBY1.\n" + gone.tag() + " stopped playing ABCD12345.\n";
    auto expect_gone_dropped = [&](int timeout_ms) {
        ASSERT_TRUE(log.now(gone_lines, timeout_ms));
        ASSERT_TRUE(receives(listener, peer_left(gone)));
        ASSERT_TRUE(receives(talker, peer_left(gone)));
    };
    if (!still_registered) {
        ASSERT_NO_FATAL_FAILURE(expect_gone_dropped(5000));
    }

    talker.client.send(build_chat_request("hello"));
    ASSERT_TRUE(receives(listener, chat_relay("hello", &talker)));
    ASSERT_TRUE(log.now(talker.tag() + " sent \"hello\" to " + (still_registered ? "2" : "1") +
                        " players in ABCD12345 group LOBBY1.\n"));

    ASSERT_TRUE(enter(log, visitor, false));
    ASSERT_TRUE(join(log, visitor));
    ASSERT_TRUE(receives(listener, peer_info(visitor)));
    ASSERT_TRUE(receives(talker, peer_info(visitor)));
    if (still_registered) {
        ASSERT_TRUE(receives(visitor, concat({peer_info(listener), peer_info(talker), peer_info(gone),
                                              host_notice(gone)})));
    } else {
        ASSERT_TRUE(receives(visitor, concat({peer_info(listener), peer_info(talker), host_notice(talker)})));
    }
    ASSERT_TRUE(leave(log, visitor));
    ASSERT_TRUE(receives(listener, peer_left(visitor)));
    ASSERT_TRUE(receives(talker, peer_left(visitor)));

    if (still_registered) {
        ASSERT_NO_FATAL_FAILURE(expect_gone_dropped(static_cast<int>(BACKLOG_PINGS) * 4 + 5000));
    }

    // A new client is served; the talker hosts the group now.
    ASSERT_TRUE(enter(log, newcomer, false));
    newcomer.client.send_opcode(OP_SCAN);
    ASSERT_TRUE(receives(newcomer, concat({scan_entry(GROUP, talker), scan_end()})));
    ASSERT_TRUE(log.now(newcomer.tag() + " requested information on 1 ABCD12345 groups.\n"));

    hub.stop();
    EXPECT_EQ(hub.wait_exit(), 0);
    EXPECT_EQ(hub.log(), log.text + STOP_LINE +
                             newcomer.tag() + " stopped playing ABCD12345.\n" +
                             visitor.tag() + " stopped playing ABCD12345.\n" +
                             listener.tag() + " left ABCD12345 group LOBBY1.\n" +
                             listener.tag() + " stopped playing ABCD12345.\n" +
                             talker.tag() + " left ABCD12345 group LOBBY1.\n" +
                             talker.tag() + " stopped playing ABCD12345.\n" + LAST_LINE);
    EXPECT_TRUE(receives_then_closed(talker, concat({shutdown_notice(), peer_left(listener)})));
    EXPECT_TRUE(receives_then_closed(listener, shutdown_notice()));
    EXPECT_TRUE(receives_then_closed(visitor, {}));
    EXPECT_TRUE(receives_then_closed(newcomer, {}));
}

INSTANTIATE_TEST_SUITE_P(
    Endings, GoneMember,
    ::testing::Combine(::testing::Values(Ending::Close, Ending::Reset), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<Ending, bool>>& p) {
        std::string name = std::get<0>(p.param) == Ending::Close ? "Closed" : "Reset";
        return name + (std::get<1>(p.param) ? "WhileStillRegistered" : "AndDropped");
    });

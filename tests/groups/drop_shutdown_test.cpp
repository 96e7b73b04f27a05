// Members that go away: a drop for any reason leaves the group first, with
// the same packets and line as a leave; sends to peers that are already gone
// harm nobody; and the shutdown notice reaches exactly the members.
#include "group_fixture.h"

#include <gtest/gtest.h>

namespace {

using DropShutdownTest = GroupTest;

struct DropCase {
    const char* what;
    bool idle;                  // Xena just stays silent until the limit
    void (*end)(TestClient& x); // otherwise: how Xena goes, short of the pass that finds out
    std::string first_line;     // printed before the leave, if any
};

TEST_F(DropShutdownTest, DroppedMemberLeavesItsGroupBeforeItsOwnDropLine) {
    const DropCase cases[] = {
        {"idle timeout", true, [](TestClient&) {}, ""},
        {"closed connection", false, [](TestClient& x) { x.close(); }, ""},
        {"reset connection", false, [](TestClient& x) { x.reset(); }, ""},
        {"protocol violation", false, [](TestClient& x) { x.send_opcode(0x05); },
         "Invalid Opcode 0x05 in Logged-In State from " + XENA + ".\n"},
    };
    for (const DropCase& k : cases) {
        SCOPED_TRACE(k.what);
        auto [y, x, n] = lobby_of_three();
        // Yara and Nia speak after 10 seconds; Xena has been silent since it joined.
        advance_time(10);
        y.send_opcode(OP_PING);
        n.send_opcode(OP_PING);
        pass();
        ASSERT_NE(find_user("Xena"), nullptr);
        if (k.idle) advance_time(5);
        k.end(x);
        take_log();
        trace_begin();
        pass();
        std::vector<TraceEvent> trace = trace_end();
        std::vector<TraceEvent> expected;
        if (!k.first_line.empty()) expected.push_back(logged(k.first_line));
        expected.push_back(sent("Nia", peer_left(2)));
        expected.push_back(sent("Yara", peer_left(2)));
        expected.push_back(logged(XENA + " left ABCD12345 group Lobby.\n"));
        expected.push_back(closed("Xena"));
        expected.push_back(logged(XENA + " stopped playing ABCD12345.\n"));
        EXPECT_EQ(trace, expected);
        EXPECT_EQ(received(y), peer_left(2));
        EXPECT_EQ(received(n), peer_left(2));
        EXPECT_EQ(find_user("Xena"), nullptr);
        ASSERT_NE(find_user("Yara"), nullptr);
        EXPECT_EQ(find_user("Yara")->group->player_count, 2u);
        // Make room for the next case.
        y.close();
        n.close();
        pass();
        take_log();
        ASSERT_EQ(registry.user_count, 0u);
    }
}

TEST_F(DropShutdownTest, ShutdownNoticeReachesExactlyTheMembersBeforeAnyDrop) {
    TestClient anna = join(1, "Anna", CODE, client_mac(1), "Lobby");
    TestClient ben = join(2, "Ben", CODE, client_mac(2), "Lobby");
    TestClient cleo = join(3, "Cleo", "WXYZ67890", client_mac(3), "Lobby");
    TestClient dora = login(4, "Dora", CODE, client_mac(4));
    TestClient wait = connect(5);
    drain({&anna, &ben, &cleo});
    take_log();

    trace_begin();
    hub_shutdown(listener);
    listener = -1;
    std::vector<TraceEvent> trace = trace_end();

    const Bytes notice = chat_relay("SOLVANTRIX HUB IS SHUTTING DOWN!", "");
    const std::string ANNA = "Anna (MAC: 02:00:00:00:00:01 - IP: 127.0.0.3)";
    const std::string BEN = "Ben (MAC: 02:00:00:00:00:02 - IP: 127.0.0.4)";
    const std::string CLEO = "Cleo (MAC: 02:00:00:00:00:03 - IP: 127.0.0.5)";
    const std::string DORA = "Dora (MAC: 02:00:00:00:00:04 - IP: 127.0.0.6)";
    // Users newest first: the notice to each member, then every drop, whose
    // leave comes before its socket is closed.
    EXPECT_EQ(trace, (std::vector<TraceEvent>{
                         sent("Cleo", notice),
                         sent("Ben", notice),
                         sent("Anna", notice),
                         closed(""),
                         logged("Dropped Connection to 127.0.0.7.\n"),
                         closed("Dora"),
                         logged(DORA + " stopped playing ABCD12345.\n"),
                         logged(CLEO + " left WXYZ67890 group Lobby.\n"),
                         closed("Cleo"),
                         logged(CLEO + " stopped playing WXYZ67890.\n"),
                         sent("Anna", peer_left(2)),
                         logged(BEN + " left ABCD12345 group Lobby.\n"),
                         closed("Ben"),
                         logged(BEN + " stopped playing ABCD12345.\n"),
                         logged(ANNA + " left ABCD12345 group Lobby.\n"),
                         closed("Anna"),
                         logged(ANNA + " stopped playing ABCD12345.\n"),
                     }));
    EXPECT_EQ(anna.read_available(), concat({notice, peer_left(2)}));
    EXPECT_EQ(ben.read_available(), notice);
    EXPECT_EQ(cleo.read_available(), notice);
    EXPECT_EQ(dora.read_available(), Bytes{});
    EXPECT_EQ(wait.read_available(), Bytes{});
    for (TestClient* c : {&anna, &ben, &cleo, &dora, &wait}) EXPECT_TRUE(c->closed_by_peer());
    EXPECT_EQ(registry.user_count, 0u);
    EXPECT_EQ(registry.games, nullptr);
}

TEST_F(DropShutdownTest, ShutdownWithNobodyInAGroupSendsNothing) {
    TestClient dora = login(4, "Dora", CODE, client_mac(4));
    TestClient wait = connect(5);
    take_log();
    trace_begin();
    hub_shutdown(listener);
    listener = -1;
    EXPECT_EQ(trace_end(), (std::vector<TraceEvent>{
                               closed(""),
                               logged("Dropped Connection to 127.0.0.7.\n"),
                               closed("Dora"),
                               logged("Dora (MAC: 02:00:00:00:00:04 - IP: 127.0.0.6) stopped playing ABCD12345.\n"),
                           }));
}

TEST_F(DropShutdownTest, MembersThatAreAlreadyGoneHarmNoJoinChatOrLeave) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        // Yara is the oldest, so her turn, in which the hub finds out that
        // she is gone, comes last in the pass: every request before it
        // sends to her dead connection.
        auto [y, x, n] = lobby_of_three();
        TestClient m = login(4, "Mona", CODE, client_mac(4));
        if (reset)
            y.reset();
        else
            y.close();
        m.send(build_join_request(make_group_name("Lobby")));
        n.send(build_chat_request("still here"));
        n.send(build_chat_request("and again"));
        x.send_opcode(OP_LEAVE);
        pass();
        const std::string MONA = "Mona (MAC: 02:00:00:00:00:04 - IP: 127.0.0.6)";
        EXPECT_EQ(take_log(), MONA + " joined ABCD12345 group Lobby.\n" +
                                  NIA + " sent \"still here\" to 3 players in ABCD12345 group Lobby.\n" +
                                  XENA + " left ABCD12345 group Lobby.\n" +
                                  YARA + " left ABCD12345 group Lobby.\n" +
                                  YARA + " stopped playing ABCD12345.\n");
        EXPECT_EQ(received(m), concat({peer_info(NIA_FIELD, client_mac(3), 3), peer_info(XENA_FIELD, client_mac(2), 2),
                                       peer_info(YARA_FIELD, client_mac(1), 1), host_notice(client_mac(1)),
                                       chat_relay("still here", NIA_FIELD), peer_left(2), peer_left(1)}));
        EXPECT_EQ(received(x), concat({peer_info("Mona", client_mac(4), 4), chat_relay("still here", NIA_FIELD)}));
        // Nia's second message is served in the next pass, to the two left.
        pass();
        EXPECT_EQ(take_log(), NIA + " sent \"and again\" to 1 players in ABCD12345 group Lobby.\n");
        EXPECT_EQ(received(n), concat({peer_info("Mona", client_mac(4), 4), peer_left(2), peer_left(1)}));

        // Mona goes too, and the hub tells the broadcast to a dead socket.
        if (reset)
            m.reset();
        else
            m.close();
        trace_begin();
        hub_shutdown(listener);
        std::vector<TraceEvent> trace = trace_end();
        EXPECT_EQ(trace, (std::vector<TraceEvent>{
                             sent("Mona", chat_relay("SOLVANTRIX HUB IS SHUTTING DOWN!", "")),
                             sent("Nia", chat_relay("SOLVANTRIX HUB IS SHUTTING DOWN!", "")),
                             sent("Nia", peer_left(4)),
                             logged(MONA + " left ABCD12345 group Lobby.\n"),
                             closed("Mona"),
                             logged(MONA + " stopped playing ABCD12345.\n"),
                             logged(NIA + " left ABCD12345 group Lobby.\n"),
                             closed("Nia"),
                             logged(NIA + " stopped playing ABCD12345.\n"),
                             closed("Xena"),
                             logged(XENA + " stopped playing ABCD12345.\n"),
                         }));
        EXPECT_EQ(registry.user_count, 0u);
        // A new listener: the hub serves a new client as before.
        static const uint8_t LOOPBACK[4] = {127, 0, 0, 1};
        listener = open_listener_at(LOOPBACK, 0);
        ASSERT_NE(listener, -1);
        port = net_local_port(listener);
        TestClient fresh = member(1, "Lobby");
        EXPECT_EQ(take_log(), "");
        ASSERT_NE(find_user("Yara"), nullptr);
        EXPECT_NE(find_user("Yara")->group, nullptr);
        fresh.close();
        pass();
        take_log();
    }
}

}  // namespace

// The main loop in process: admission, idle timeout, framing, one packet
// per user per pass, and the Waiting state's opcode rules.
#include "hub_fixture.h"

#include "hub/list.h"

#include <gtest/gtest.h>

using LoopTest = HubFixture;

// The hub doesn't know this code at first: the first login that uses it also logs an "Added
// Unknown Product ID" line, which tests comparing the whole log must either expect or drain with
// take_log().
static const std::string CODE = "ABCD12345";

// The hub notices a closed socket only when it next runs, hence the pass() between close() and the
// second log check. take_log() also empties the log, so each check sees only what was written
// since the last one.
TEST_F(LoopTest, AdmissionLogsTheAddressAndCloseLogsTheDrop) {
    TestClient c = connect(3);
    EXPECT_EQ(take_log(), "New Connection from 127.0.0.5.\n");
    EXPECT_EQ(registry.user_count, 1u);
    c.close();
    pass();
    EXPECT_EQ(take_log(), "Dropped Connection to 127.0.0.5.\n");
    EXPECT_EQ(registry.user_count, 0u);
}

TEST_F(LoopTest, SecondConnectionFromTheSameAddressIsClosedSilently) {
    TestClient first = connect(1);
    take_log();
    // connect_from() is used here without a pass, unlike the fixture's connect(), which has
    // already been admitted when it returns. The kernel completes the handshake by itself, so
    // connected() holds even for a client the hub is about to turn away.
    TestClient second = TestClient::connect_from(client_address(1), port);
    ASSERT_TRUE(second.connected());
    pass();
    EXPECT_TRUE(second.closed_by_peer());
    EXPECT_EQ(take_log(), "");
    EXPECT_EQ(registry.user_count, 1u);
}

// A silent user goes at fifteen seconds, not fourteen; a clock set back
// first delays the timeout by as much.
TEST_F(LoopTest, SilentUserIsDroppedAtFifteenSecondsNotFourteen) {
    for (int64_t set_back : {0, 100}) {
        SCOPED_TRACE("the clock set back by " + std::to_string(set_back) + " s");
        TestClient c = connect(1);
        take_log();
        if (set_back) {
            // The pass lets the hub see the earlier clock before time moves on. With 100 the clock
            // then advances 114 seconds, ending 14 past the admission, and the user must still be
            // there; one more second reaches the limit.
            advance_time(-set_back);
            pass();
        }
        advance_time(set_back + 14);
        pass();
        EXPECT_EQ(registry.user_count, 1u);
        advance_time(1);
        pass();
        EXPECT_EQ(registry.user_count, 0u);
        EXPECT_EQ(take_log(), "Dropped Connection to 127.0.0.3.\n");
        EXPECT_TRUE(c.closed_by_peer());
    }
}

// Any received bytes restart the idle count, even an unfinished packet: the piece sent at second 0
// keeps the user in at second 24 only because the pass at second 10 read it.
TEST_F(LoopTest, IdleLimitAppliesBetweenPiecesOfALoginPacket) {
    TestClient c = connect(1);
    take_log();
    Bytes login = packet_bytes(make_login(client_mac(1), "Piecemeal", CODE));
    c.send_bytes(login.data(), 100);
    advance_time(10);
    pass();
    EXPECT_EQ(registry.users->inbox_fill, 100u);
    // Fourteen seconds after the first piece, nothing more came: still there.
    advance_time(14);
    pass();
    ASSERT_EQ(registry.user_count, 1u);
    // The rest arrives in the very turn in which the limit is reached: too late.
    c.send_bytes(login.data() + 100, login.size() - 100);
    advance_time(1);
    pass();
    EXPECT_EQ(registry.user_count, 0u);
    // No login line appears although the packet was completed in time for this pass, so the idle
    // check must come before input is handled.
    EXPECT_EQ(take_log(), "Dropped Connection to 127.0.0.3.\n");
}

TEST_F(LoopTest, LoginInPiecesIsHandledOnceComplete) {
    TestClient c = connect(1);
    take_log();
    Bytes login = packet_bytes(make_login(client_mac(1), "Piecemeal", CODE));
    // Offsets are start and end, giving pieces of 1, 49, 93 and 1 bytes. The first is the bare
    // opcode and the last a single missing byte, the two edges where framing could act too early.
    const std::pair<size_t, size_t> pieces[] = {{0, 1}, {1, 50}, {50, 143}, {143, 144}};
    for (auto [offset, end] : pieces) {
        c.send_bytes(login.data() + offset, end - offset);
        pass();
        EXPECT_EQ(registry.users->game != nullptr, end == 144) << "after " << end << " bytes";
    }
    EXPECT_EQ(take_log(), "Added Unknown Product ID ABCD12345 to Database.\n"
                          "Piecemeal (MAC: 02:00:00:00:00:01 - IP: 127.0.0.3) started playing ABCD12345.\n");
}

struct WaitingOpcodeCase {
    uint8_t opcode;
    const char* line;
};

TEST_F(LoopTest, EveryOpcodeButLoginIsRefusedInTheWaitingState) {
    const WaitingOpcodeCase cases[] = {
        {0x00, "Invalid Opcode 0x00 in Waiting State from 127.0.0.3.\n"},
        {0x02, "Invalid Opcode 0x02 in Waiting State from 127.0.0.3.\n"},
        {0x05, "Invalid Opcode 0x05 in Waiting State from 127.0.0.3.\n"},
        {0x07, "Invalid Opcode 0x07 in Waiting State from 127.0.0.3.\n"},
        {0xFF, "Invalid Opcode 0xFF in Waiting State from 127.0.0.3.\n"},
    };
    for (const auto& k : cases) {
        // Each round reuses the same address, which works only because the previous round's user
        // was dropped; otherwise this connection would be refused as a second one.
        TestClient c = connect(1);
        take_log();
        c.send_opcode(k.opcode);
        pass();
        EXPECT_EQ(take_log(), std::string(k.line) + "Dropped Connection to 127.0.0.3.\n");
        EXPECT_TRUE(c.closed_by_peer());
        EXPECT_EQ(registry.user_count, 0u);
    }
}

TEST_F(LoopTest, OnePacketPerUserPerPass) {
    TestClient a = login(1, "Alpha", CODE, client_mac(1));
    TestClient b = login(2, "Bravo", CODE, client_mac(2));
    // A burst of twenty pings and a scan arrives at once.
    Bytes burst(20, OP_PING);
    burst.push_back(OP_SCAN);
    a.send_bytes(burst);
    b.send_opcode(OP_SCAN);
    pass();
    // Bravo's scan is served in the same pass as Alpha's first ping.
    EXPECT_EQ(b.read_exact(1), Bytes{OP_SCAN_END});
    // All 21 bytes were read but only one ping was handled, leaving 20. Bravo's inbox is empty, so
    // the sum holds whichever of the two comes first in the list.
    EXPECT_EQ(registry.users->list_next->inbox_fill + registry.users->inbox_fill, 20u);
    // Nineteen passes use up the remaining pings, which get no reply; the scan is answered on the
    // next one.
    for (int i = 0; i < 19; ++i) pass();
    EXPECT_EQ(a.read_available(20), Bytes{});
    pass();
    EXPECT_EQ(a.read_exact(1), Bytes{OP_SCAN_END});
    EXPECT_EQ(registry.user_count, 2u);
}

TEST_F(LoopTest, TwoPacketsArrivingTogetherTakeTwoPasses) {
    TestClient a = login(1, "Alpha", CODE, client_mac(1));
    a.send_bytes(Bytes{OP_SCAN, OP_SCAN});
    pass();
    EXPECT_EQ(a.read_available(20), Bytes{OP_SCAN_END});
    pass();
    EXPECT_EQ(a.read_available(20), Bytes{OP_SCAN_END});
}

// Alpha sends first, yet Bravo is logged first: turns follow the user list, newest at its head,
// and not the order of arrival.
TEST_F(LoopTest, NewestUserTakesItsTurnFirst) {
    TestClient a = login(1, "Alpha", CODE, client_mac(1));
    TestClient b = login(2, "Bravo", CODE, client_mac(2));
    take_log();
    a.send_opcode(OP_SCAN);
    b.send_opcode(OP_SCAN);
    pass();
    // Both served in the one pass, and both named: a missing line fails too.
    EXPECT_EQ(take_log(), "Bravo (MAC: 02:00:00:00:00:02 - IP: 127.0.0.4) requested information on 0 ABCD12345 groups.\n"
                          "Alpha (MAC: 02:00:00:00:00:01 - IP: 127.0.0.3) requested information on 0 ABCD12345 groups.\n");
}

TEST_F(LoopTest, ConsumeInputMovesTheRestToTheFront) {
    TestClient c = connect(1);
    User* u = registry.users;
    for (uint32_t i = 0; i < 10; ++i) u->inbox[i] = static_cast<uint8_t>(i);
    u->inbox_fill = 10;
    // Bytes 3 to 9 move to positions 0 to 6. No pass runs in this test, so the loop never takes
    // these bytes for packets.
    consume_input(u, 3);
    EXPECT_EQ(u->inbox_fill, 7u);
    EXPECT_EQ(u->inbox[0], 3);
    EXPECT_EQ(u->inbox[6], 9);
    // Asking for more than the 7 bytes left empties the inbox; a plain unsigned subtraction would
    // wrap to a huge fill.
    consume_input(u, 50);
    EXPECT_EQ(u->inbox_fill, 0u);
}

TEST_F(LoopTest, ShutdownDropsEveryUserAndClosesTheListener) {
    TestClient a = connect(1);
    TestClient b = login(2, "Bravo", CODE, client_mac(2));
    take_log();
    hub_shutdown(listener);
    // hub_shutdown() has closed the listener, so the fixture's copy of the handle must not be used
    // again.
    listener = -1;
    EXPECT_EQ(take_log(), "Bravo (MAC: 02:00:00:00:00:02 - IP: 127.0.0.4) stopped playing ABCD12345.\n"
                          "Dropped Connection to 127.0.0.3.\n");
    EXPECT_EQ(registry.user_count, 0u);
    EXPECT_EQ(registry.games, nullptr);
}

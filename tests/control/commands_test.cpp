// The commands against a hub with players: what they show, and what kick,
// announce and drain do to players, byte for byte and line for line.
#include "control_client.h"

#include "wire.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using CommandsTest = ControlFixture;

const std::string ALPHA_CODE = "ABCD12345";
const std::string OMEGA_CODE = "WXYZ98765";
const std::string YARA = "Yara (MAC: 02:00:00:00:00:01 - IP: 127.0.0.3)";
const std::string XENA = "Xena (MAC: 02:00:00:00:00:02 - IP: 127.0.0.4)";

std::string operator_name() { return "Operator uid " + std::to_string(geteuid()); }

TEST_F(CommandsTest, ShowInfoUsersAndGamesListThePopulation) {
    TestClient y = join(1, "Yara", ALPHA_CODE, client_mac(1), "Alpha");
    // The clock moves between arrivals so that each user has a "since" of its own: Yara 13:46:40,
    // Omar 13:46:50, and the last connection 13:46:52.
    advance_time(10);
    TestClient o = login(4, "Omar", OMEGA_CODE, client_mac(4));
    advance_time(2);
    TestClient w = connect(5);
    take_log();
    ControlClient c = operator_connect();
    // Uptime is 10 + 2 = 12. The three users include the connection that has not logged in, which
    // belongs to no game.
    EXPECT_EQ(command(c, "show info"),
              "version: 1.0\nuptime: 12\nusers: 3\ngames: 2\npending: 0\ndraining: no\nbans: 0\n\n");
    // Newest first. A dash stands for what a user does not have yet: everything but the address
    // before login, and the group for Omar, who joined none.
    EXPECT_EQ(command(c, "show users"),
              "# nickname\tmac\taddress\tgame\tgroup\tsince\n"
              "-\t-\t127.0.0.7\t-\t-\t1970-01-12T13:46:52Z\n"
              "Omar\t02:00:00:00:00:04\t127.0.0.6\tWXYZ98765\t-\t1970-01-12T13:46:50Z\n"
              "Yara\t02:00:00:00:00:01\t127.0.0.3\tABCD12345\tAlpha\t1970-01-12T13:46:40Z\n\n");
    EXPECT_EQ(command(c, "show users WXYZ98765"),
              "# nickname\tmac\taddress\tgame\tgroup\tsince\n"
              "Omar\t02:00:00:00:00:04\t127.0.0.6\tWXYZ98765\t-\t1970-01-12T13:46:50Z\n\n");
    // A well-formed code that nobody plays gives just the heading; only a malformed one, as in the
    // next check, is an error.
    EXPECT_EQ(command(c, "show users QQQQ00000"), "# nickname\tmac\taddress\tgame\tgroup\tsince\n\n");
    EXPECT_EQ(command(c, "show users abc"), "error: not a product code (1 to 9 of A-Z and 0-9): abc\n\n");
    EXPECT_EQ(command(c, "show games"), "# game\tplayers\tgroups\nWXYZ98765\t1\t0\nABCD12345\t1\t1\n\n");
    // Showing changes nothing, so it logs nothing.
    EXPECT_EQ(take_log(), "");
}

TEST_F(CommandsTest, NicknamesAreShownEscapedOnOneLine) {
    // A raw tab or newline in a nickname would start a new column or row in the listing.
    TestClient t = login(1, std::string("Tab\tand\nnew"), ALPHA_CODE, client_mac(1));
    ControlClient c = operator_connect();
    EXPECT_EQ(command(c, "show users"),
              "# nickname\tmac\taddress\tgame\tgroup\tsince\n"
              "Tab\\x09and\\x0Anew\t02:00:00:00:00:01\t127.0.0.3\tABCD12345\t-\t1970-01-12T13:46:40Z\n\n");
}

TEST_F(CommandsTest, AnnounceReachesEveryGroupMemberOfEveryGameAndNobodyElse) {
    TestClient y = join(1, "Yara", ALPHA_CODE, client_mac(1), "Alpha");
    TestClient x = join(2, "Xena", ALPHA_CODE, client_mac(2), "Alpha");
    TestClient n = join(3, "Nia", OMEGA_CODE, client_mac(3), "Beta");
    TestClient o = login(4, "Omar", OMEGA_CODE, client_mac(4));
    TestClient w = connect(5);
    // Empties what joining and connecting have sent, so that the reads below see the announcement
    // alone.
    for (TestClient* p : {&y, &x, &n, &o, &w}) p->read_available(20);
    take_log();
    ControlClient c = operator_connect();
    // Three of the five: Omar plays but is in no group, and the fifth has not logged in.
    EXPECT_EQ(command(c, "announce Restart at noon, back by 12:05."), "Announced to 3 players.\n\n");
    // The announcement travels as an ordinary chat relay with an empty second argument, and the
    // bytes are compared whole.
    Bytes notice = chat_relay("Restart at noon, back by 12:05.", "");
    EXPECT_EQ(y.read_available(20), notice);
    EXPECT_EQ(x.read_available(20), notice);
    EXPECT_EQ(n.read_available(20), notice);
    EXPECT_EQ(o.read_available(20), Bytes{});
    EXPECT_EQ(w.read_available(20), Bytes{});
    EXPECT_EQ(take_log(), operator_name() + " announced \"Restart at noon, back by 12:05.\" to 3 players.\n");
}

TEST_F(CommandsTest, KickDropsThroughTheNormalDropAfterTheOperatorsLine) {
    // A nickname, bare or quoted, an address and a MAC all have to find the same player.
    const std::string targets[] = {"Xena", "\"Xena\"", "127.0.0.4", "02:00:00:00:00:02", "02:00:00:00:00:02"};
    TestClient y = join(1, "Yara", ALPHA_CODE, client_mac(1), "Alpha");
    TestClient n = join(3, "Nia", ALPHA_CODE, client_mac(3), "Alpha");
    ControlClient c = operator_connect();
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        // The kick dropped Xena in the round before, so she joins afresh each time.
        TestClient x = join(2, "Xena", ALPHA_CODE, client_mac(2), "Alpha");
        // Takes the packets that her joining caused, so that the next read holds only her leaving.
        y.read_available(20);
        n.read_available(20);
        take_log();
        EXPECT_EQ(command(c, "kick " + target), "Kicked " + XENA + ".\n\n");
        EXPECT_EQ(y.read_available(20), peer_left(2));
        EXPECT_EQ(n.read_available(20), peer_left(2));
        EXPECT_TRUE(x.closed_by_peer());
        // The operator's line comes first, then the same lines as for a player who leaves
        // unprompted.
        EXPECT_EQ(take_log(), operator_name() + " kicked " + XENA + ".\n" + XENA + " left ABCD12345 group Alpha.\n" +
                                  XENA + " stopped playing ABCD12345.\n");
    }
}

TEST_F(CommandsTest, KickTakesAConnectionNotLoggedInByItsAddressAndSaysWhenNobodyMatches) {
    TestClient y = login(1, "Yara", ALPHA_CODE, client_mac(1));
    TestClient w = connect(5);
    take_log();
    ControlClient c = operator_connect();
    EXPECT_EQ(command(c, "kick Xena"), "error: no user is Xena\n\n");
    // Quotes make it a nickname. Bare, it would have matched the address from which Yara is
    // connected.
    EXPECT_EQ(command(c, "kick \"127.0.0.3\""), "error: no user is 127.0.0.3\n\n");
    // Without a login there is no nickname or MAC to go by, so the address is the one way to name
    // this connection, and the reply shows only that.
    EXPECT_EQ(command(c, "kick 127.0.0.7"), "Kicked 127.0.0.7.\n\n");
    EXPECT_TRUE(w.closed_by_peer());
    EXPECT_EQ(take_log(), operator_name() + " kicked 127.0.0.7.\nDropped Connection to 127.0.0.7.\n");
    EXPECT_NE(find_user("Yara"), nullptr);
}

TEST_F(CommandsTest, DrainRefusesNewConnectionsWhilePlayersGoOn) {
    TestClient y = join(1, "Yara", ALPHA_CODE, client_mac(1), "Alpha");
    ControlClient c = operator_connect();
    EXPECT_EQ(command(c, "drain on"), "Draining is on.\n\n");
    EXPECT_EQ(take_log(), operator_name() + " turned draining on.\n");
    // The system completes the connection, so the refusal shows as the hub closing it once it has
    // run a pass.
    TestClient late = TestClient::connect_from(client_address(2), port);
    pass();
    EXPECT_TRUE(late.closed_by_peer());
    // Unlike a ban, draining refuses without a log line.
    EXPECT_EQ(take_log(), "");
    EXPECT_EQ(registry.user_count, 1u);
    // A player already in can still chat and leave the group while draining is on.
    y.send(build_chat_request("still here"));
    y.send_opcode(OP_LEAVE);
    pass(2);
    EXPECT_EQ(take_log(), YARA + " left ABCD12345 group Alpha.\n");
    // Yara has left her group but not her game, so one user and one game remain.
    EXPECT_EQ(command(c, "show info"),
              "version: 1.0\nuptime: 0\nusers: 1\ngames: 1\npending: 0\ndraining: yes\nbans: 0\n\n");
    EXPECT_EQ(command(c, "drain off"), "Draining is off.\n\n");
    // The address refused above gets in as soon as draining is off.
    TestClient x = connect(2);
    EXPECT_EQ(take_log(), operator_name() + " turned draining off.\nNew Connection from 127.0.0.4.\n");
}

}  // namespace

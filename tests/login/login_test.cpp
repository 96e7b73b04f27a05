// Login in process: the checks of a LoginRequest with their exact lines,
// games shared and freed with their players, pings, and the opcodes the
// Logged-In state refuses.
#include "hub_fixture.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

using LoginTest = HubFixture;

// Nine characters, the number set_code copies; capitals and digits only, since the table below
// shows a lower-case letter, a hyphen, a zero byte and a high byte each refused.
const std::string CODE = "ABCD12345";

size_t game_count() {
    size_t n = 0;
    for (Game* g = registry.games; g; g = g->list_next) ++n;
    return n;
}

struct LoginCase {
    const char* name;
    // A plain function pointer, so a case's lambda can capture nothing and has to carry its own
    // values.
    void (*tweak)(LoginRequest&);  // applied to a valid packet from Alpha
    bool accepted;
    // Client n connects from 127.0.0.(n + 2) and has a MAC ending in n: the one-space nickname is
    // case 13, hence 0D and 127.0.0.15. A case put in the middle therefore shifts the expected
    // addresses of all that follow it.
    std::string log;               // exact lines; the case's index is its position + 1
};

// Copies exactly nine bytes, zeros included, and no terminator. A zero in front of digits needs
// the literal split, as in "ABCD\0" "2345": written in one piece, \023 would be read as a single
// octal escape.
void set_code(LoginRequest& p, const char* nine) { memcpy(p.product_code.bytes, nine, 9); }
void set_mac(LoginRequest& p, MacAddress mac) { p.mac = mac; }

// Refused values stand beside their nearest accepted neighbours: a MAC of all FF fails while one
// ending in FE passes, and all zero fails while a final 01 passes. An accepted case logs one line,
// a refused one logs two.
const LoginCase LOGIN_CASES[] = {
    {"valid", [](LoginRequest&) {}, true,
     "Alpha (MAC: 02:00:00:00:00:01 - IP: 127.0.0.3) started playing ABCD12345.\n"},
    {"lower-case letter in the code", [](LoginRequest& p) { set_code(p, "ABCd12345"); }, false,
     "Invalid Login Packet Contents from 127.0.0.4.\nDropped Connection to 127.0.0.4.\n"},
    {"zero byte inside the code", [](LoginRequest& p) { set_code(p, "ABCD\0" "2345"); }, false,
     "Invalid Login Packet Contents from 127.0.0.5.\nDropped Connection to 127.0.0.5.\n"},
    {"eight-character code", [](LoginRequest& p) { set_code(p, "ABCD1234\0"); }, false,
     "Invalid Login Packet Contents from 127.0.0.6.\nDropped Connection to 127.0.0.6.\n"},
    {"hyphen in the code", [](LoginRequest& p) { set_code(p, "ABCD-2345"); }, false,
     "Invalid Login Packet Contents from 127.0.0.7.\nDropped Connection to 127.0.0.7.\n"},
    {"high byte in the code", [](LoginRequest& p) { set_code(p, "ABCD1234\xC9"); }, false,
     "Invalid Login Packet Contents from 127.0.0.8.\nDropped Connection to 127.0.0.8.\n"},
    {"MAC all FF", [](LoginRequest& p) { set_mac(p, make_mac(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF)); }, false,
     "Invalid Login Packet Contents from 127.0.0.9.\nDropped Connection to 127.0.0.9.\n"},
    {"MAC all zero", [](LoginRequest& p) { set_mac(p, make_mac(0, 0, 0, 0, 0, 0)); }, false,
     "Invalid Login Packet Contents from 127.0.0.10.\nDropped Connection to 127.0.0.10.\n"},
    {"MAC FF:FF:FF:FF:FF:FE", [](LoginRequest& p) { set_mac(p, make_mac(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE)); },
     true, "Alpha (MAC: FF:FF:FF:FF:FF:FE - IP: 127.0.0.11) started playing ABCD12345.\n"},
    {"MAC 00:00:00:00:00:01", [](LoginRequest& p) { set_mac(p, make_mac(0, 0, 0, 0, 0, 1)); }, true,
     "Alpha (MAC: 00:00:00:00:00:01 - IP: 127.0.0.12) started playing ABCD12345.\n"},
    {"empty nickname", [](LoginRequest& p) { p.nickname = Nickname{}; }, false,
     "Invalid Login Packet Contents from 127.0.0.13.\nDropped Connection to 127.0.0.13.\n"},
    {"nickname starting with a zero byte", [](LoginRequest& p) { p.nickname = make_nickname(std::string("\0Ghost", 6)); },
     false, "Invalid Login Packet Contents from 127.0.0.14.\nDropped Connection to 127.0.0.14.\n"},
    {"nickname of one space", [](LoginRequest& p) { p.nickname = make_nickname(" "); }, true,
     "  (MAC: 02:00:00:00:00:0D - IP: 127.0.0.15) started playing ABCD12345.\n"},
    {"nickname of 128 bytes, no zero", [](LoginRequest& p) { memset(p.nickname.bytes, 'N', 128); }, true,
     std::string(128, 'N') + " (MAC: 02:00:00:00:00:0E - IP: 127.0.0.16) started playing ABCD12345.\n"},
};

TEST_F(LoginTest, TableOfLoginPackets) {
    // A listed code, so that no case adds a line of the catalogue's own.
    catalogue_exec("INSERT INTO productids(id, name) VALUES('ABCD12345', 'Star Rally');");
    std::vector<TestClient> clients;  // the accepted stay connected
    int index = 0;
    for (const LoginCase& k : LOGIN_CASES) {
        ++index;
        SCOPED_TRACE(k.name);
        // The reference points into the vector, and the next emplace_back may move the elements,
        // so c is good for this turn of the loop only.
        TestClient& c = clients.emplace_back(connect(index));
        // Taking the connection line here leaves only what the login itself writes for the
        // comparison with k.log.
        ASSERT_EQ(take_log(), "New Connection from " + client_address(index) + ".\n");
        LoginRequest packet = make_login(client_mac(index), "Alpha", CODE);
        k.tweak(packet);
        c.send(packet);
        pass();
        EXPECT_EQ(take_log(), k.log);
        User* u = user_at(index);
        if (k.accepted) {
            ASSERT_NE(u, nullptr);
            ASSERT_NE(u->game, nullptr);
            // Compared with the tweaked packet rather than with "Alpha", and over the whole field,
            // so bytes after the text count too.
            EXPECT_EQ(memcmp(u->nickname.bytes, packet.nickname.bytes, NICKNAME_SIZE), 0);
            EXPECT_EQ(memcmp(u->mac.bytes, packet.mac.bytes, 6), 0);
        } else {
            EXPECT_EQ(u, nullptr);
            EXPECT_TRUE(c.closed_by_peer());
        }
    }
    // The accepted five share one game; rejected packets never reached the catalogue.
    ASSERT_EQ(game_count(), 1u);
    // Cases 1, 9, 10, 13 and 14. The count holds only because their clients are still open in the
    // vector.
    EXPECT_EQ(registry.games->player_count, 5u);
    EXPECT_EQ(catalogue_query("SELECT id, name FROM productids;"),
              (std::vector<std::vector<std::string>>{{"ABCD12345", "Star Rally"}}));
}

// Follows one game from two players to none, then logs in with the same code again to see that it
// starts afresh.
TEST_F(LoginTest, PlayersOfOneCodeShareAGameThatTheLastDropFrees) {
    TestClient a = login(1, "Alpha", CODE, client_mac(1));
    TestClient b = login(2, "Bravo", CODE, client_mac(2));
    ASSERT_EQ(game_count(), 1u);
    // Kept to watch the count fall from 2 to 1. Once Bravo's close has been handled the game is
    // freed, so this pointer must not be read after that.
    Game* game = registry.games;
    EXPECT_EQ(game->player_count, 2u);
    EXPECT_EQ(user_at(1)->game, game);
    EXPECT_EQ(user_at(2)->game, game);

    // The second game becomes the head of the list, so the ABCD12345 game is later removed from
    // behind it and the head has to stay as it is.
    TestClient w = login(3, "Whisky", "WXYZ67890", client_mac(3));
    ASSERT_EQ(game_count(), 2u);
    EXPECT_EQ(memcmp(registry.games->product_code.bytes, "WXYZ67890", 9), 0) << "newest game first";

    // Bravo leaves a group behind it when it goes; nothing of it may outlive the game.
    b.send(build_join_request(make_group_name("Lobby")));
    pass();
    take_log();
    a.close();
    pass();
    EXPECT_EQ(take_log(), "Alpha (MAC: 02:00:00:00:00:01 - IP: 127.0.0.3) stopped playing ABCD12345.\n");
    EXPECT_EQ(game->player_count, 1u);
    b.close();
    pass();
    // The order matters: the user leaves the group first and the game second, while both can still
    // be named in the log.
    EXPECT_EQ(take_log(), "Bravo (MAC: 02:00:00:00:00:02 - IP: 127.0.0.4) left ABCD12345 group Lobby.\n"
                          "Bravo (MAC: 02:00:00:00:00:02 - IP: 127.0.0.4) stopped playing ABCD12345.\n");
    ASSERT_EQ(game_count(), 1u);
    EXPECT_EQ(memcmp(registry.games->product_code.bytes, "WXYZ67890", 9), 0);

    TestClient d = login(4, "Delta", CODE, client_mac(4));
    ASSERT_EQ(game_count(), 2u);
    Game* fresh = user_at(4)->game;
    EXPECT_EQ(fresh->player_count, 1u);
    EXPECT_EQ(fresh->group_count, 0);
    EXPECT_EQ(fresh->groups, nullptr);
    d.send_opcode(OP_SCAN);
    pass();
    // A group left over from the earlier game would put a scan entry ahead of this end byte.
    EXPECT_EQ(d.read_exact(1), Bytes{OP_SCAN_END});
    EXPECT_EQ(take_log(), "Delta (MAC: 02:00:00:00:00:04 - IP: 127.0.0.6) requested information on 0 ABCD12345 groups.\n");
}

// Three steps of 14 seconds make 42, far beyond the 15 that end a silent user below, so the user
// survives only if each ping restarts the count.
TEST_F(LoginTest, PingsKeepALoggedInUserAlive) {
    TestClient a = login(1, "Alpha", CODE, client_mac(1));
    for (int i = 0; i < 3; ++i) {
        advance_time(14);
        a.send_opcode(OP_PING);
        pass();
        ASSERT_NE(user_at(1), nullptr) << "ping " << i;
    }
    EXPECT_EQ(take_log(), "");
    EXPECT_EQ(a.read_available(20), Bytes{}) << "a ping has no reply";
    advance_time(15);
    pass();
    EXPECT_EQ(user_at(1), nullptr);
    EXPECT_EQ(take_log(), "Alpha (MAC: 02:00:00:00:00:01 - IP: 127.0.0.3) stopped playing ABCD12345.\n");
    // Alpha was the only player, so the timeout frees the game as a close would.
    EXPECT_EQ(registry.games, nullptr);
}

struct RefusedCase {
    uint8_t opcode;
    const char* line;
};

// Each turn logs in as client 1 again, which works because the refusal before it has already
// removed that user.
TEST_F(LoginTest, LoggedInStateRefusesASecondLoginAndUnknownOpcodes) {
    const RefusedCase cases[] = {
        {0x01, "Invalid Opcode 0x01 in Logged-In State from Alpha (MAC: 02:00:00:00:00:01 - IP: 127.0.0.3).\n"},
        {0x05, "Invalid Opcode 0x05 in Logged-In State from Alpha (MAC: 02:00:00:00:00:01 - IP: 127.0.0.3).\n"},
        {0x06, "Invalid Opcode 0x06 in Logged-In State from Alpha (MAC: 02:00:00:00:00:01 - IP: 127.0.0.3).\n"},
        {0x08, "Invalid Opcode 0x08 in Logged-In State from Alpha (MAC: 02:00:00:00:00:01 - IP: 127.0.0.3).\n"},
        {0xFF, "Invalid Opcode 0xFF in Logged-In State from Alpha (MAC: 02:00:00:00:00:01 - IP: 127.0.0.3).\n"},
    };
    for (const RefusedCase& k : cases) {
        // Cast to int so that the trace shows a number; a uint8_t would be printed as a character.
        SCOPED_TRACE(int(k.opcode));
        TestClient c = login(1, "Alpha", CODE, client_mac(1));
        // The login goes out as a whole packet with a code not yet listed: were it processed, it
        // would leave a catalogue row for the query at the end to find.
        if (k.opcode == OP_LOGIN)
            c.send(make_login(client_mac(1), "Again", "WXYZ67890"));
        else
            c.send_opcode(k.opcode);
        pass();
        // A user who is logged in ends with the "stopped playing" line, not with the "Dropped
        // Connection" line that a refused first login gets.
        EXPECT_EQ(take_log(), std::string(k.line) +
                                  "Alpha (MAC: 02:00:00:00:00:01 - IP: 127.0.0.3) stopped playing ABCD12345.\n");
        EXPECT_EQ(user_at(1), nullptr);
        EXPECT_TRUE(c.closed_by_peer());
    }
    EXPECT_EQ(registry.games, nullptr);
    // The refused second login never reached the catalogue.
    EXPECT_EQ(catalogue_query("SELECT id FROM productids WHERE id='WXYZ67890';").size(), 0u);
}

}  // namespace

// Chat relay: the exact relay packet, the count in the line, the silent
// lone sender, message lengths, and client text escaped in every group line.
#include "group_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;
using ChatTest = GroupTest;

TEST_F(ChatTest, ShortMessageReachesEveryOtherMemberAsOneExactRelay) {
    // Yara, Xena and Nia share Lobby, so Xena's one message has to produce two relays.
    auto [y, x, n] = lobby_of_three();
    request(x, build_chat_request("Hello"));
    Bytes expected = chat_relay("Hello", XENA_FIELD);
    // Pins the packet length apart from the builder that makes the expected bytes; a mismatch ends
    // the test before any comparison.
    ASSERT_EQ(expected.size(), 193u);
    EXPECT_EQ(received(y), expected);
    EXPECT_EQ(received(n), expected);
    // The sender gets no echo of its own message.
    EXPECT_EQ(received(x), Bytes{});
    EXPECT_EQ(take_log(), XENA + " sent \"Hello\" to 2 players in ABCD12345 group Lobby.\n");
}

TEST_F(ChatTest, CountInTheLineIsTheNumberOfOtherMembers) {
    TestClient y = member(1, "Lobby");
    request(y, build_chat_request("anyone?"));
    EXPECT_EQ(take_log(), "") << "alone: no line";
    // Talking to an empty group is no violation: Yara is still logged in afterwards.
    EXPECT_NE(find_user("Yara"), nullptr);

    TestClient x = member(2, "Lobby");
    // Xena's arrival sent Yara a packet, which would otherwise break the check below that Yara
    // receives nothing.
    drain({&y});
    request(y, build_chat_request("hi"));
    EXPECT_EQ(take_log(), YARA + " sent \"hi\" to 1 players in ABCD12345 group Lobby.\n");
    EXPECT_EQ(received(x), chat_relay("hi", YARA_FIELD));
    EXPECT_EQ(received(y), Bytes{});
}

struct MessageCase {
    const char* what;
    std::string request_text;  // bytes 1 to 64 of the ChatRequest
    std::string relayed;       // the text in the relay
    // Differs from the relayed text only where control bytes become \x escapes.
    std::string logged;        // the text between the quotes of the line
};

TEST_F(ChatTest, MessageTextAsRelayedAndLogged) {
    const std::string m63(63, 'm');
    // The row with an inner zero needs the s suffix, since a plain literal would end at "Hi" and
    // never test the bytes behind it.
    const MessageCase cases[] = {
        {"63 characters arrive whole, byte 64 is never read", m63 + "Z", m63, m63},
        {"64 characters are cut to 63", std::string(60, 'a') + "bcde", std::string(60, 'a') + "bcd",
         std::string(60, 'a') + "bcd"},
        {"bytes behind the zero stay behind", "Hi\0secret"s, "Hi", "Hi"},
        {"empty message", std::string(64, '\0'), "", ""},
        {"control bytes travel raw, logged escaped", "a\nb\r\x1B[0m\x7F", "a\nb\r\x1B[0m\x7F",
         "a\\x0Ab\\x0D\\x1B[0m\\x7F"},
        {"high bytes kept", "caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xFF"},
        {"format directives printed as text", "%s%n%x\"", "%s%n%x\"", "%s%n%x\""},
    };
    // Both clients serve all the cases, so each round must read its relay and log line completely
    // or the next one fails.
    TestClient y = member(1, "Lobby");
    TestClient x = member(2, "Lobby");
    drain({&y, &x});
    for (const MessageCase& k : cases) {
        SCOPED_TRACE(k.what);
        // One opcode byte plus 64 text bytes. The zero fill ends shorter texts: "Hi\0secret" takes
        // 9 bytes and leaves 55 zeros.
        Bytes packet(65, 0);
        packet[0] = OP_CHAT;
        memcpy(packet.data() + 1, k.request_text.data(), std::min<size_t>(64, k.request_text.size()));
        x.send_bytes(packet);
        pass();
        EXPECT_EQ(received(y), chat_relay(k.relayed, XENA_FIELD));
        EXPECT_EQ(take_log(), XENA + " sent \"" + k.logged + "\" to 1 players in ABCD12345 group Lobby.\n");
    }
}

TEST_F(ChatTest, CrosslinkedCodeWithAControlByteIsEscapedInEveryGroupLine) {
    // char(10) puts a newline inside the code, which printed raw would split each log line in two.
    catalogue_exec("INSERT INTO crosslinks VALUES('ABCD12345', 'AB' || char(10) || 'CD');");
    TestClient y = member(1, "Lobby");
    // Xena only logs in here, so that her join line lands in the log checked below.
    TestClient x = player(2);
    request(x, build_join_request(make_group_name("Lobby")));
    request(x, build_chat_request("hi"));
    // Yara stays in Lobby, so the scan still counts 1 group. The second leave finds Xena in no
    // group and ends her connection, which gives the last two lines.
    request(x, OP_LEAVE);
    request(x, OP_SCAN);
    request(x, OP_LEAVE);
    EXPECT_EQ(take_log(), XENA + " joined AB\\x0ACD group Lobby.\n" +
                              XENA + " sent \"hi\" to 1 players in AB\\x0ACD group Lobby.\n" +
                              XENA + " left AB\\x0ACD group Lobby.\n" +
                              XENA + " requested information on 1 AB\\x0ACD groups.\n" +
                              XENA + " attempted to leave AB\\x0ACD group without joining one first.\n" +
                              XENA + " stopped playing AB\\x0ACD.\n");
}

}  // namespace

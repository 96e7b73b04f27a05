// Joining: the introductions in their fixed order, the host notice, the
// name rules with their lines, and groups kept apart by game.
#include "group_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;
using JoinTest = GroupTest;

// The whole of what Yara has received is compared, so an introduction sent to a first joiner would
// fail here just as a missing notice would.
TEST_F(JoinTest, FirstJoinerGetsOnlyAHostNoticeNamingItself) {
    TestClient y = player(1);
    request(y, build_join_request(make_group_name("Lobby")));
    EXPECT_EQ(received(y), host_notice(client_mac(1)));
    EXPECT_EQ(take_log(), YARA + " joined ABCD12345 group Lobby.\n");
    // An ASSERT, because the next lines read through this pointer.
    ASSERT_NE(registry.games->groups, nullptr);
    EXPECT_EQ(registry.games->group_count, 1);
    EXPECT_EQ(registry.games->groups->player_count, 1u);
}

// Xena's join checks what each side receives. Nia's join is also traced, because reading two
// sockets cannot show which one the hub wrote to first. Yara joined first, so she is the host
// named throughout.
TEST_F(JoinTest, NewcomerAndMembersAreIntroducedInListOrderThenTheHostIsNamed) {
    TestClient y = member(1, "Lobby");
    TestClient x = player(2);
    request(x, build_join_request(make_group_name("Lobby")));
    // This compares all that is waiting on Yara's socket, so it relies on member() having read the
    // host notice of her own join.
    EXPECT_EQ(received(y), peer_info(XENA_FIELD, client_mac(2), 2));
    EXPECT_EQ(received(x), concat({peer_info(YARA_FIELD, client_mac(1), 1), host_notice(client_mac(1))}));
    // Discards Xena's join line, so that the log check at the end sees Nia's alone.
    take_log();

    // Nia logs in before the trace begins, which keeps the login's log line out of the expected
    // events.
    TestClient n = player(3);
    trace_begin();
    request(n, build_join_request(make_group_name("Lobby")));
    std::vector<TraceEvent> trace = trace_end();
    // Members from the head of the list (the newest, Xena, first): the packet
    // to the member, then the one to the newcomer; the host notice last.
    const Bytes about_nia = peer_info(NIA_FIELD, client_mac(3), 3);
    // Each event holds the bytes of one send call, so this pins the packet boundaries as well as
    // the order. A packet split over two calls would show up as two events and fail.
    EXPECT_EQ(trace, (std::vector<TraceEvent>{
                         sent("Xena", about_nia),
                         sent("Nia", peer_info(XENA_FIELD, client_mac(2), 2)),
                         sent("Yara", about_nia),
                         sent("Nia", peer_info(YARA_FIELD, client_mac(1), 1)),
                         sent("Nia", host_notice(client_mac(1))),
                         logged(NIA + " joined ABCD12345 group Lobby.\n"),
                     }));
    // The trace shows what was handed to send(); these reads show that the same bytes reached the
    // clients.
    EXPECT_EQ(received(x), about_nia);
    EXPECT_EQ(received(y), about_nia);
    EXPECT_EQ(received(n), concat({peer_info(XENA_FIELD, client_mac(2), 2), peer_info(YARA_FIELD, client_mac(1), 1),
                                   host_notice(client_mac(1))}));
    EXPECT_EQ(take_log(), NIA + " joined ABCD12345 group Lobby.\n");
    EXPECT_EQ(registry.games->groups->player_count, 3u);
}

// A case may give fewer than 8 bytes: join_request() fills the rest with zeros, so "AB-C" travels
// as four characters and four zero bytes.
struct NameCase {
    const char* what;
    std::string bytes;  // the 8 bytes of the JoinRequest
    bool valid;
    std::string shown;  // the name as the line prints it
};

// Each case logs Yara in afresh and has to end with no user registered, whether she closes the
// connection herself or the hub drops her for the name.
TEST_F(JoinTest, GroupNameRules) {
    // The s suffix keeps the bytes behind an embedded zero, where a plain literal would end at
    // "AB". "AB\x80" "C" is split because C is a hex digit and would otherwise be read as part of
    // the escape. In the shown names, "\\x1B" is four printed characters, not the byte itself.
    const NameCase cases[] = {
        {"eight letters, no zero byte", "ABCDEFGH", true, "ABCDEFGH"},
        {"empty", std::string(8, '\0'), true, ""},
        {"letters and digits", "Room42zZ", true, "Room42zZ"},
        {"high and odd bytes behind the zero", "AB\0\xE9- \x01?"s, true, "AB"},
        {"hyphen", "AB-C", false, "AB-C"},
        {"space", "AB C", false, "AB C"},
        {"byte 128 before the zero", "AB\x80" "C", false, "AB\x80" "C"},
        {"byte 255 first", "\xFF", false, "\xFF"},
        {"invalid eighth byte", "ABCDEFG-", false, "ABCDEFG-"},
        {"high eighth byte", "ABCDEFG\xC0", false, "ABCDEFG\xC0"},
        {"escape sequence, escaped in the line", "A\x1B[2J", false, "A\\x1B[2J"},
        {"line feed, escaped in the line", "A\nB", false, "A\\x0AB"},
        {"'/' just below the digits", "/", false, "/"},
        {"':' just above the digits", ":", false, ":"},
        {"'@' just below the capitals", "@", false, "@"},
        {"'[' just above the capitals", "[", false, "["},
        {"'`' just below the small letters", "`", false, "`"},
        {"'{' just above the small letters", "{", false, "{"},
    };
    for (const NameCase& k : cases) {
        SCOPED_TRACE(k.what);
        TestClient y = player(1);
        request(y, join_request(k.bytes));
        if (k.valid) {
            EXPECT_EQ(take_log(), YARA + " joined ABCD12345 group " + k.shown + ".\n");
            EXPECT_EQ(received(y), host_notice(client_mac(1)));
            User* u = find_user("Yara");
            ASSERT_NE(u, nullptr);
            ASSERT_NE(u->group, nullptr);
            // Compares all 8 bytes rather than the text, so the bytes behind the zero have to be
            // stored as well.
            EXPECT_EQ(std::string(u->group->name.bytes, 8), std::string(join_request(k.bytes).name.bytes, 8));
            // The hub notices the close during the pass and drops Yara. The lines this prints are
            // discarded, or the next case would find them in front of its own.
            y.close();
            pass();
            take_log();
        } else {
            // There is no "left" line between the two, since the refused join never put her in a
            // group.
            EXPECT_EQ(take_log(), YARA + " attempted to join invalid ABCD12345 group " + k.shown + ".\n" + YARA +
                                      " stopped playing ABCD12345.\n");
            EXPECT_TRUE(y.closed_by_peer());
            EXPECT_EQ(received(y), Bytes{});
        }
        EXPECT_EQ(registry.user_count, 0u);
    }
}

// Both requests carry the text "AB" but differ behind the zero. Xena must land in Yara's group,
// and a scan must still return the bytes Yara sent, not the zeros from Xena's request.
TEST_F(JoinTest, GroupKeepsAllEightBytesOfItsFirstJoinerAndIsFoundByText) {
    TestClient y = player(1);
    request(y, join_request("AB\0\xE9-x y"s));
    take_log();
    TestClient x = player(2);
    request(x, join_request("AB\0\0\0\0\0\0"s));
    EXPECT_EQ(take_log(), XENA + " joined ABCD12345 group AB.\n");
    EXPECT_EQ(received(x), concat({peer_info(YARA_FIELD, client_mac(1), 1), host_notice(client_mac(1))}));
    TestClient o = player(4);
    request(o, OP_SCAN);
    // The literal has all 8 bytes, so scan_entry() adds no padding and the comparison covers the
    // tail.
    EXPECT_EQ(received(o), concat({scan_entry("AB\0\xE9-x y"s, client_mac(1)), scan_end()}));
    EXPECT_EQ(take_log(), OMAR + " requested information on 1 ABCD12345 groups.\n");
}

// Xena gets a host notice naming herself and Yara hears nothing, which shows that "ABC" was not
// matched to "abc".
TEST_F(JoinTest, NamesDifferingInCaseAreTwoGroups) {
    TestClient y = member(1, "abc");
    TestClient x = player(2);
    request(x, build_join_request(make_group_name("ABC")));
    EXPECT_EQ(received(x), host_notice(client_mac(2)));
    EXPECT_EQ(received(y), Bytes{});
    EXPECT_EQ(take_log(), XENA + " joined ABCD12345 group ABC.\n");
    EXPECT_EQ(registry.games->group_count, 2);
    TestClient o = player(4);
    request(o, OP_SCAN);
    // The newer group is listed first, so "ABC" comes before "abc".
    EXPECT_EQ(received(o), concat({scan_entry("ABC", client_mac(2)), scan_entry("abc", client_mac(1)), scan_end()}));
}

// Wren and Yara use the same group name under different game codes. Joining, chatting and scanning
// are each checked for crossing from one game to the other.
TEST_F(JoinTest, GroupsOfDifferentGamesNeverMeet) {
    TestClient y = member(1, "Lobby");
    TestClient w = login(2, "Wren", "WXYZ67890", client_mac(2));
    request(w, build_join_request(make_group_name("Lobby")));
    EXPECT_EQ(received(w), host_notice(client_mac(2)));
    EXPECT_EQ(received(y), Bytes{});
    EXPECT_EQ(take_log(), "Wren (MAC: 02:00:00:00:00:02 - IP: 127.0.0.4) joined WXYZ67890 group Lobby.\n");

    // Wren is the only member of her group, so the message has no one to go to and prints no line.
    request(w, build_chat_request("anyone?"));
    EXPECT_EQ(received(y), Bytes{});
    EXPECT_EQ(take_log(), "") << "alone in its own game's Lobby";

    TestClient o = player(4);
    request(o, OP_SCAN);
    EXPECT_EQ(received(o), concat({scan_entry("Lobby", client_mac(1)), scan_end()}));
    // Two groups exist in the hub, but the count covers only those of Omar's game.
    EXPECT_EQ(take_log(), OMAR + " requested information on 1 ABCD12345 groups.\n");
}

}  // namespace

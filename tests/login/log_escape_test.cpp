// Client text in the operator's log: control bytes and DEL are written as
// \xNN so that no client can break a line, forge one or drive the terminal;
// every other byte, high bytes included, is kept.
#include "hub_fixture.h"

#include "hub/log.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

struct EscapeCase {
    std::string field;  // the field's bytes; the width is their number
    std::string text;   // what goes into the line
};

TEST(Escaped, ControlBytesAndDelBecomeHexEverythingElseStays) {
    const EscapeCase cases[] = {
        {"plain\0\0\0"s, "plain"},
        {"a\nb\0"s, "a\\x0Ab"},
        {"\r\t\x01\x1F\x7F"s, "\\x0D\\x09\\x01\\x1F\\x7F"},
        {"\x1B[2J"s, "\\x1B[2J"},
        {" ~!\"%s"s, " ~!\"%s"},
        {"Zo\xC3\xAB \x80\xFF"s, "Zo\xC3\xAB \x80\xFF"},
        {"ok\0\n\x1B"s, "ok"},          // the text ends at the first zero byte
        {"NINECHARS"s, "NINECHARS"},    // or at the end of the field
    };
    for (const auto& k : cases)
        EXPECT_EQ(escaped(k.field.data(), k.field.size()), k.text) << k.text;
}

using LogEscapeTest = HubFixture;

size_t line_feeds(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

TEST_F(LogEscapeTest, NicknameWithLineFeedAndEscapeStaysOnOneLine) {
    const std::string nick = "Evil\nNew Connection from 10.0.0.1.\x1B[2J";
    TestClient c = connect(1);
    take_log();
    c.send(make_login(client_mac(1), nick, "ABCD12345"));
    pass();
    std::string log = take_log();
    EXPECT_EQ(log, "Added Unknown Product ID ABCD12345 to Database.\n"
                   "Evil\\x0ANew Connection from 10.0.0.1.\\x1B[2J (MAC: 02:00:00:00:00:01 - IP: 127.0.0.3) "
                   "started playing ABCD12345.\n");
    EXPECT_EQ(line_feeds(log), 2u);
    c.send_opcode(0x09);
    pass();
    EXPECT_EQ(take_log(),
              "Invalid Opcode 0x09 in Logged-In State from Evil\\x0ANew Connection from 10.0.0.1.\\x1B[2J "
              "(MAC: 02:00:00:00:00:01 - IP: 127.0.0.3).\n"
              "Evil\\x0ANew Connection from 10.0.0.1.\\x1B[2J (MAC: 02:00:00:00:00:01 - IP: 127.0.0.3) "
              "stopped playing ABCD12345.\n");
}

TEST_F(LogEscapeTest, HighBytesOfANicknameAreKeptAndDelIsEscaped) {
    TestClient c = login(1, "Zo\xC3\xAB\x7F\xFF", "ABCD12345", client_mac(1));
    c.close();
    pass();
    EXPECT_EQ(take_log(), "Zo\xC3\xAB\\x7F\xFF (MAC: 02:00:00:00:00:01 - IP: 127.0.0.3) stopped playing ABCD12345.\n");
}

}  // namespace

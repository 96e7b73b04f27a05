// Wire layouts: every builder and reader against hand-laid bytes at their
// offsets, so that a field moved, resized or left unzeroed shows at once.
#include "protocol/packets.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the packet's object bytes, padding included. Comparing vectors covers length as well as
// content, so a padding byte inside a packet struct would fail its layout test.
template <typename Packet>
Bytes bytes_of(const Packet& packet) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&packet);
    return Bytes(p, p + sizeof packet);
}

// A nickname field whose text is "Nia" and whose bytes behind the zero are
// not zero: the hub forwards all 128 bytes as the client sent them.
Nickname nickname_with_tail() {
    Nickname n{};
    memcpy(n.bytes, "Nia", 3);
    // Starts at 4 so that byte 3 keeps the zero from the initializer and ends the text. The values
    // run from 0x84 up to 0xE3 at index 99, then restart at 0x80, so none of them is zero.
    for (size_t i = 4; i < NICKNAME_SIZE; ++i) n.bytes[i] = static_cast<char>(0x80 + (i % 100));
    return n;
}

// A failed ASSERT returns from this helper, not from the calling test, which is marked failed but
// goes on with these bytes unwritten. The check comes first because memcpy would otherwise write
// beyond the vector.
void put(Bytes& out, size_t offset, const void* data, size_t length) {
    ASSERT_LE(offset + length, out.size());
    memcpy(out.data() + offset, data, length);
}

const MacAddress MAC{{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};
const Ipv4Address IP{{127, 0, 3, 9}};

TEST(PeerInfoLayout, CarriesTheWholeNicknameFieldThenMacThenIp) {
    Nickname nick = nickname_with_tail();
    // 139 bytes are the opcode, 128 of nickname, 6 of MAC and 4 of IP.
    Bytes expected(139, 0);
    expected[0] = 0x02;
    put(expected, 1, nick.bytes, 128);
    put(expected, 129, MAC.bytes, 6);
    put(expected, 135, IP.bytes, 4);
    EXPECT_EQ(bytes_of(build_peer_info(nick, MAC, IP)), expected);
}

TEST(PeerLeftLayout, OpcodeThenIp) {
    EXPECT_EQ(bytes_of(build_peer_left(IP)), (Bytes{0x03, 127, 0, 3, 9}));
}

TEST(ScanEntryLayout, AllEightStoredNameBytesThenHostMac) {
    GroupName name{};
    memcpy(name.bytes, "AB\0\xE9-x y", 8);
    Bytes expected = {0x04, 'A', 'B', 0x00, 0xE9, '-', 'x', ' ', 'y',
                      0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(bytes_of(build_scan_entry(name, MAC)), expected);
}

TEST(ScanEndLayout, IsTheOpcodeAlone) {
    // The braces make a vector of one element with the value 5; parentheses would make five zero
    // bytes.
    EXPECT_EQ(bytes_of(build_scan_end()), Bytes{0x05});
}

TEST(HostNoticeLayout, OpcodeThenMac) {
    EXPECT_EQ(bytes_of(build_host_notice(MAC)), (Bytes{0x06, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
}

TEST(ChatRelayLayout, ShortMessageIsZeroFilledAndNicknameStartsAt65) {
    Nickname nick = nickname_with_tail();
    // 193 bytes are the opcode, 64 of text at 1 to 64, and 128 of nickname at 65 to 192.
    Bytes expected(193, 0);
    expected[0] = 0x07;
    put(expected, 1, "Hello", 5);
    put(expected, 65, nick.bytes, 128);
    Bytes got = bytes_of(build_chat_relay("Hello", &nick));
    ASSERT_EQ(got.size(), 193u);
    EXPECT_EQ(got, expected);
}

TEST(ChatRelayLayout, HubMessageHasAnAllZeroNicknameField) {
    Bytes expected(193, 0);
    expected[0] = 0x07;
    put(expected, 1, "SOLVANTRIX HUB IS SHUTTING DOWN!", 32);
    EXPECT_EQ(bytes_of(build_chat_relay("SOLVANTRIX HUB IS SHUTTING DOWN!", nullptr)), expected);
}

TEST(ChatRelayLayout, TextIsCutTo63CharactersAndStaysTerminated) {
    const std::string text63(63, 'm');
    // The O is the 64th character and would land on byte 64, the last of the text field, which has
    // to stay zero. Both texts must therefore give the same packet.
    const std::string text70 = text63 + "OVERRUN";
    Nickname nick{};
    memcpy(nick.bytes, "Kai", 3);
    Bytes expected(193, 0);
    expected[0] = 0x07;
    put(expected, 1, text63.data(), 63);
    put(expected, 65, nick.bytes, 128);
    EXPECT_EQ(bytes_of(build_chat_relay(text63.c_str(), &nick)), expected);
    EXPECT_EQ(bytes_of(build_chat_relay(text70.c_str(), &nick)), expected);
}

TEST(ChatRequestLayout, TextFrom1CutTo63WithByte64Zero) {
    Bytes expected(65, 0);
    expected[0] = 0x07;
    put(expected, 1, "hi", 2);
    EXPECT_EQ(bytes_of(build_chat_request("hi")), expected);
    const std::string long_text(80, 'z');
    Bytes cut(65, 0);
    cut[0] = 0x07;
    put(cut, 1, long_text.data(), 63);
    EXPECT_EQ(bytes_of(build_chat_request(long_text.c_str())), cut);
}

TEST(JoinRequestLayout, OpcodeThenEightNameBytes) {
    GroupName name{};
    memcpy(name.bytes, "Lobby\0\x01\x02", 8);
    EXPECT_EQ(bytes_of(build_join_request(name)), (Bytes{0x02, 'L', 'o', 'b', 'b', 'y', 0, 1, 2}));
}

TEST(LoginRequestLayout, MacAt1NicknameAt7CodeAt135) {
    Nickname nick = nickname_with_tail();
    ProductCode code{};
    memcpy(code.bytes, "ABCD12345", 9);
    // 144 bytes are 1 + 6 + 128 + 9. The code fills its 9 bytes with no zero behind it, so its end
    // is known by width alone.
    Bytes expected(144, 0);
    expected[0] = 0x01;
    put(expected, 1, MAC.bytes, 6);
    put(expected, 7, nick.bytes, 128);
    put(expected, 135, "ABCD12345", 9);
    EXPECT_EQ(bytes_of(build_login_request(MAC, nick, code)), expected);
}

TEST(Readers, LoginRequestFieldsComeFromTheirOffsets) {
    Bytes wire(144);
    // 7 shares no factor with 256, so all 144 values differ and a field read from a shifted offset
    // cannot match by chance: byte 1 is 8, byte 7 is 50.
    for (size_t i = 0; i < wire.size(); ++i) wire[i] = static_cast<uint8_t>(i * 7 + 1);
    LoginRequest p = read_packet<LoginRequest>(wire.data());
    EXPECT_EQ(p.opcode, wire[0]);
    EXPECT_EQ(memcmp(p.mac.bytes, &wire[1], 6), 0);
    EXPECT_EQ(memcmp(p.nickname.bytes, &wire[7], 128), 0);
    EXPECT_EQ(memcmp(p.product_code.bytes, &wire[135], 9), 0);
}

TEST(Readers, JoinAndChatRequestsCopyEveryByte) {
    Bytes join = {0x02, 'A', 'B', 0, 0xE9, '-', 'x', ' ', 'y'};
    JoinRequest j = read_packet<JoinRequest>(join.data());
    EXPECT_EQ(j.opcode, 0x02);
    EXPECT_EQ(memcmp(j.name.bytes, &join[1], 8), 0);

    Bytes chat(65);
    // The values run from 0x20 to 0x60, so the last text byte is not zero. The reader must copy it
    // as it came, and whoever uses the text has to bound it by 64 bytes.
    for (size_t i = 0; i < chat.size(); ++i) chat[i] = static_cast<uint8_t>(0x20 + i);
    ChatRequest c = read_packet<ChatRequest>(chat.data());
    EXPECT_EQ(c.opcode, chat[0]);
    EXPECT_EQ(memcmp(c.text, &chat[1], 64), 0);
}

TEST(ReplySize, EveryOpcodeTheHubSendsAndNoOther) {
    // Sizes are for the hub's direction. Opcodes 2 and 7 also open client requests, of 9 and 65
    // bytes, but here they must give 139 and 193. Zero marks an opcode that is not a reply, such
    // as login's 1.
    const std::pair<uint8_t, size_t> cases[] = {
        {0, 0}, {1, 0}, {2, 139}, {3, 5}, {4, 15}, {5, 1}, {6, 7}, {7, 193}, {8, 0}, {0xFF, 0},
    };
    for (auto [opcode, size] : cases) EXPECT_EQ(reply_size(opcode), size) << int(opcode);
}

}  // namespace

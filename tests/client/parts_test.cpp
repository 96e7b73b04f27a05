// The client's parts on their own: the command line, framing of the hub's
// stream, the line printed for each packet, and the cut of typed lines.
#include "client.h"
#include "test_client.h"

#include <algorithm>
#include <gtest/gtest.h>

// Builds the argv that main would get and returns the parser's complaint, empty when the words are
// accepted. words is taken by value because argv needs writable characters, and its pointers stay
// valid only while this copy lives.
static std::string parse(std::vector<std::string> words, ClientOptions& o) {
    std::vector<char*> argv;
    static char program[] = "solvantrix-client";
    argv.push_back(program);
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The closing null is not counted: the single word scan gives argc 2 with a three-entry array.
    return parse_options(static_cast<int>(argv.size() - 1), argv.data(), o);
}

// The reader the hub's bans use too (net/address_text.h).
TEST(ClientOptionsTest, MacAddressesAreSixHexadecimalBytesWithColons) {
    // Some refused texts, such as "02:00:7F:00:00:1 " and "020:0:7F:00:00:01", have the 17
    // characters of a good address, so a length check alone would not catch them. Accepted digits
    // may be in either case and are shown in capitals.
    const struct {
        const char* text;
        bool read;
        const char* shown;  // as the hub and the client print it
        uint8_t bytes[6];
    } cases[] = {
        {"02:00:7F:00:00:01", true, "02:00:7F:00:00:01", {0x02, 0x00, 0x7F, 0x00, 0x00, 0x01}},
        {"0a:bc:DE:f0:12:34", true, "0A:BC:DE:F0:12:34", {0x0A, 0xBC, 0xDE, 0xF0, 0x12, 0x34}},
        {"02-00-7F-00-00-01", false, "", {}},  {"02:00:7F:00:00", false, "", {}},
        {"02:00:7F:00:00:01:", false, "", {}}, {"02:00:7F:00:00:0G", false, "", {}},
        {"2:00:7F:00:00:01", false, "", {}},   {" 02:00:7F:00:00:01", false, "", {}},
        {"02:00:7F:00:00:1 ", false, "", {}},  {"020:0:7F:00:00:01", false, "", {}},
        {"", false, "", {}},
    };
    for (const auto& k : cases) {
        // Filled with 9s, so a reader that stored some bytes before refusing the text would show
        // up in the check of mac_text below.
        uint8_t mac[6] = {9, 9, 9, 9, 9, 9};
        ASSERT_EQ(parse_mac(k.text, mac), k.read) << k.text;
        EXPECT_EQ(mac_text(mac), k.read ? k.shown : "09:09:09:09:09:09") << k.text << ": a refused text leaves it alone";
        if (k.read) {
            EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6), std::vector<uint8_t>(k.bytes, k.bytes + 6)) << k.text;
        }
        ClientOptions options;
        // The same text goes through --mac, so that the option and parse_mac cannot drift apart.
        // No accepted row is all zeros or all FF, which the client refuses with another message.
        EXPECT_EQ(parse({"--mac", k.text, "scan"}, options),
                  k.read ? "" : std::string("bad MAC address '") + k.text + "': give six hex bytes as 02:00:7F:00:00:01")
            << "the client's --mac " << k.text;
    }
}

TEST(ClientOptionsTest, DefaultsFillEveryLoginField) {
    // Only the command is given, so every value below is a default. Without --mac, mac_given stays
    // false; the wire tests show the client then logging in with a MAC made from its source
    // address.
    ClientOptions o;
    ASSERT_EQ(parse({"scan"}, o), "");
    EXPECT_EQ(o.command, Command::Scan);
    EXPECT_EQ(o.address, "127.0.0.1");
    EXPECT_EQ(o.port, 27312);
    EXPECT_EQ(o.source, "");
    EXPECT_FALSE(o.mac_given);
    EXPECT_EQ(packet_bytes(o.nickname), packet_bytes(make_nickname("player")));
    EXPECT_EQ(packet_bytes(o.code), packet_bytes(make_code("ABCD12345")));
    EXPECT_EQ(o.timeout_seconds, 5.0);
    EXPECT_EQ(o.ping_seconds, 5.0);
}

TEST(ClientOptionsTest, EveryOptionInLongAndShortForm) {
    ClientOptions a, b;
    // Each option gets a value that differs from its default, so an ignored option would be seen.
    // 14 is also the largest ping interval accepted.
    ASSERT_EQ(parse({"--address", "localhost", "--port", "4000", "--source", "127.0.0.9", "--mac",
                     "0a:0B:0c:0D:0e:0F", "--nickname", "Zed", "--code", "WXYZ67890", "--timeout",
                     "0.5", "--ping", "14", "chat", "Lobby2"},
                    a),
              "");
    ASSERT_EQ(parse({"-a", "localhost", "-p", "4000", "-s", "127.0.0.9", "-m", "0a:0B:0c:0D:0e:0F", "-n",
                     "Zed", "-c", "WXYZ67890", "-t", "0.5", "-i", "14", "chat", "Lobby2"},
                    b),
              "");
    for (const ClientOptions* o : {&a, &b}) {
        EXPECT_EQ(o->command, Command::Chat);
        EXPECT_EQ(o->address, "localhost");
        EXPECT_EQ(o->port, 4000);
        EXPECT_EQ(o->source, "127.0.0.9");
        EXPECT_TRUE(o->mac_given);
        EXPECT_EQ(packet_bytes(o->mac), packet_bytes(make_mac(0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F)));
        EXPECT_EQ(packet_bytes(o->nickname), packet_bytes(make_nickname("Zed")));
        EXPECT_EQ(packet_bytes(o->code), packet_bytes(make_code("WXYZ67890")));
        EXPECT_EQ(packet_bytes(o->group), packet_bytes(make_group_name("Lobby2")));
        EXPECT_EQ(o->timeout_seconds, 0.5);
        EXPECT_EQ(o->ping_seconds, 14.0);
    }
}

TEST(ClientOptionsTest, HelpWinsOverEverythingAfterIt) {
    ClientOptions o;
    EXPECT_EQ(parse({"--help", "bogus"}, o), "");
    EXPECT_EQ(o.command, Command::Help);
    EXPECT_EQ(parse({"-h"}, o), "");
    EXPECT_EQ(o.command, Command::Help);
}

// The complaint is the parser's bare text; the program adds its own name in front and a hint at
// --help after it.
struct BadCommandLine {
    std::vector<std::string> words;
    const char* complaint;
};

TEST(ClientOptionsTest, BadCommandLinesAreExplained) {
    // Many rows sit just outside a limit: ports 0 and 65536, a group name of 9 letters, a nickname
    // of 129 bytes, a code of 8 characters, a ping interval of 15. An option after the command
    // word counts as an unexpected argument. nan needs its row because it compares false with
    // every number, so a check for values below or above the limits would let it pass.
    const BadCommandLine cases[] = {
        {{}, "no command given (scan, join GROUP or chat GROUP)"},
        {{"list"}, "unknown command 'list' (scan, join GROUP or chat GROUP)"},
        {{"join"}, "the join command needs a group name"},
        {{"chat"}, "the chat command needs a group name"},
        {{"join", "Red-1"}, "bad group name 'Red-1': give 1 to 8 letters and digits"},
        {{"join", "ABCDEFGHI"}, "bad group name 'ABCDEFGHI': give 1 to 8 letters and digits"},
        {{"join", ""}, "bad group name '': give 1 to 8 letters and digits"},
        {{"scan", "extra"}, "unexpected argument 'extra'"},
        {{"--bogus", "scan"}, "unknown option --bogus"},
        {{"-x", "scan"}, "unknown option -x"},
        {{"scan", "-p"}, "unexpected argument '-p'"},
        {{"-p"}, "option -p needs a value"},
        {{"--nickname"}, "option --nickname needs a value"},
        {{"-p", "0", "scan"}, "bad port '0': give a number from 1 to 65535"},
        {{"-p", "65536", "scan"}, "bad port '65536': give a number from 1 to 65535"},
        {{"-p", "27x", "scan"}, "bad port '27x': give a number from 1 to 65535"},
        {{"-s", "127.0.0", "scan"}, "bad source address '127.0.0': give an IPv4 address"},
        {{"-m", "02:00:00:00:00", "scan"}, "bad MAC address '02:00:00:00:00': give six hex bytes as 02:00:7F:00:00:01"},
        {{"-m", "02-00-00-00-00-01", "scan"}, "bad MAC address '02-00-00-00-00-01': give six hex bytes as 02:00:7F:00:00:01"},
        {{"-m", "0g:00:00:00:00:01", "scan"}, "bad MAC address '0g:00:00:00:00:01': give six hex bytes as 02:00:7F:00:00:01"},
        {{"-m", "00:00:00:00:00:00", "scan"}, "the hub refuses the MAC address 00:00:00:00:00:00"},
        {{"-m", "ff:FF:ff:FF:ff:FF", "scan"}, "the hub refuses the MAC address ff:FF:ff:FF:ff:FF"},
        {{"-n", "", "scan"}, "the nickname must be 1 to 128 bytes long"},
        {{"-n", std::string(129, 'n'), "scan"}, "the nickname must be 1 to 128 bytes long"},
        {{"-c", "ABCD1234", "scan"}, "bad product code 'ABCD1234': give 9 of A-Z and 0-9"},
        {{"-c", "abcd12345", "scan"}, "bad product code 'abcd12345': give 9 of A-Z and 0-9"},
        {{"-t", "0", "scan"}, "bad timeout '0': give seconds, more than 0"},
        {{"-t", "soon", "scan"}, "bad timeout 'soon': give seconds, more than 0"},
        {{"-i", "15", "scan"}, "bad ping interval '15': give seconds, more than 0 and at most 14"},
        {{"-i", "nan", "scan"}, "bad ping interval 'nan': give seconds, more than 0 and at most 14"},
    };
    for (const BadCommandLine& k : cases) {
        ClientOptions o;
        EXPECT_EQ(parse(k.words, o), k.complaint) << "words: " << ::testing::PrintToString(k.words);
    }
}

TEST(ClientOptionsTest, LongestNicknameAndFullGroupNameAreKeptWhole) {
    ClientOptions o;
    ASSERT_EQ(parse({"-n", std::string(128, 'q'), "join", "ABCDEFGH"}, o), "");
    // At full width there is no room for a closing zero: 128 bytes of nickname and 8 of group name
    // are all text. Code that treats these fields as C strings could read past them.
    EXPECT_EQ(packet_bytes(o.nickname), Bytes(128, 'q'));
    EXPECT_EQ(packet_bytes(o.group), Bytes({'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}));
}

TEST(ClientMacTest, DefaultMacCarriesTheLocalAddress) {
    // The address follows 02:00 byte by byte: 127 is 7F, 0 is 00, 3 is 03 and 250 is FA. The
    // leading 02 marks a locally administered address, which keeps clear of vendor-assigned ones.
    EXPECT_EQ(mac_text(mac_for_address(Ipv4Address{{127, 0, 3, 250}}).bytes), "02:00:7F:00:03:FA");
}

static std::vector<uint8_t> bytes_of(const Bytes& b) { return std::vector<uint8_t>(b.begin(), b.end()); }

struct PacketLine {
    Bytes packet;
    const char* line;
};

TEST(ClientDisplayTest, EveryHubPacketBecomesOneLine) {
    Nickname nick = make_nickname("Bob");
    MacAddress mac = make_mac(0x02, 0x00, 0x7F, 0x00, 0x00, 0xAB);
    Ipv4Address ip{{127, 0, 0, 171}};
    // The nickname passed to build_chat_relay decides the form: with one, the line starts with
    // chat and the name; with a null pointer it starts with hub.
    const PacketLine cases[] = {
        {packet_bytes(build_peer_info(nick, mac, ip)), "peer Bob (MAC: 02:00:7F:00:00:AB - IP: 127.0.0.171)"},
        {packet_bytes(build_peer_left(Ipv4Address{{127, 0, 0, 9}})), "left 127.0.0.9"},
        {packet_bytes(build_scan_entry(make_group_name("Lobby"), mac)), "group Lobby, host 02:00:7F:00:00:AB"},
        {packet_bytes(build_scan_end()), "end of scan"},
        {packet_bytes(build_host_notice(mac)), "host 02:00:7F:00:00:AB"},
        {packet_bytes(build_chat_relay("hello there", &nick)), "chat Bob: hello there"},
        {packet_bytes(build_chat_relay("SOLVANTRIX HUB IS SHUTTING DOWN!", nullptr)),
         "hub: SOLVANTRIX HUB IS SHUTTING DOWN!"},
        // Group names of eight characters carry no zero byte.
        {packet_bytes(build_scan_entry(make_group_name("ABCDEFGH"), mac)), "group ABCDEFGH, host 02:00:7F:00:00:AB"},
    };
    for (const PacketLine& k : cases) {
        PeerBook book;
        EXPECT_EQ(describe_packet(bytes_of(k.packet), book), k.line);
    }
}

TEST(ClientDisplayTest, ControlBytesFromOtherClientsAreEscaped) {
    PeerBook book;
    Nickname nick = make_nickname("Ev\ril\x1b");
    // Control bytes, the tab included, and 7F become a backslash, x and two capital hex digits,
    // while C3 A9, one UTF-8 letter, goes through unchanged.
    ChatRelay relay = build_chat_relay("a\x1b[2J\tb\x7f\xc3\xa9", &nick);
    EXPECT_EQ(describe_packet(bytes_of(packet_bytes(relay)), book), "chat Ev\\x0Dil\\x1B: a\\x1B[2J\\x09b\\x7F\xc3\xa9");
    PeerInfo peer = build_peer_info(make_nickname("X\ny"), make_mac(2, 0, 0, 0, 0, 1), Ipv4Address{{127, 0, 0, 2}});
    EXPECT_EQ(describe_packet(bytes_of(packet_bytes(peer)), book), "peer X\\x0Ay (MAC: 02:00:00:00:00:01 - IP: 127.0.0.2)");
    ScanEntry entry = build_scan_entry(make_group_name("a\x01"), make_mac(2, 0, 0, 0, 0, 1));
    EXPECT_EQ(describe_packet(bytes_of(packet_bytes(entry)), book), "group a\\x01, host 02:00:00:00:00:01");
}

TEST(ClientDisplayTest, FullWidthFieldsEndAtTheirWidth) {
    PeerBook book;
    Nickname nick;
    // Leaves no zero byte in the nickname, so the reader must stop after 128 bytes or it would run
    // on into what lies behind the field.
    memset(nick.bytes, 'n', sizeof nick.bytes);
    ChatRelay relay = build_chat_relay(std::string(63, 't').c_str(), &nick);
    EXPECT_EQ(describe_packet(bytes_of(packet_bytes(relay)), book),
              "chat " + std::string(128, 'n') + ": " + std::string(63, 't'));
}

TEST(ClientDisplayTest, LeftNamesTheMemberIntroducedEarlierOnce) {
    // One book serves the whole test: a peer info adds the member under its address, and a peer
    // left looks the name up and removes it.
    PeerBook book;
    Ipv4Address carol_ip{{127, 0, 0, 7}};
    describe_packet(bytes_of(packet_bytes(build_peer_info(make_nickname("Carol"), make_mac(2, 0, 0, 0, 0, 7), carol_ip))), book);
    describe_packet(bytes_of(packet_bytes(build_peer_info(make_nickname("Dan"), make_mac(2, 0, 0, 0, 0, 8),
                                                          Ipv4Address{{127, 0, 0, 8}}))),
                    book);
    EXPECT_EQ(describe_packet(bytes_of(packet_bytes(build_peer_left(carol_ip))), book), "left 127.0.0.7 (Carol)");
    // Carol is gone from the book; a second notice about her address names no one.
    EXPECT_EQ(describe_packet(bytes_of(packet_bytes(build_peer_left(carol_ip))), book), "left 127.0.0.7");
    EXPECT_EQ(describe_packet(bytes_of(packet_bytes(build_peer_left(Ipv4Address{{127, 0, 0, 8}}))), book),
              "left 127.0.0.8 (Dan)");
}

TEST(ClientStreamTest, PacketsAreCutByOpcodeWhateverTheSegments) {
    Bytes all = concat({packet_bytes(build_peer_info(make_nickname("A"), make_mac(2, 0, 0, 0, 0, 1),
                                                     Ipv4Address{{127, 0, 0, 2}})),
                        packet_bytes(build_host_notice(make_mac(2, 0, 0, 0, 0, 1))), Bytes{OP_SCAN_END},
                        packet_bytes(build_peer_left(Ipv4Address{{127, 0, 0, 2}}))});
    // Sizes of peer info, host notice, scan end and peer left, in the order sent: 152 bytes in
    // all.
    const std::vector<size_t> expected = {139, 7, 1, 5};
    // Pieces of 1 split every packet longer than a byte; 140 delivers the first packet with one
    // byte of the second; all.size() brings the four packets at once.
    for (size_t piece : {size_t{1}, size_t{6}, size_t{140}, all.size()}) {
        PacketStream stream;
        std::vector<size_t> sizes;
        std::vector<uint8_t> packet, joined;
        for (size_t at = 0; at < all.size(); at += piece) {
            stream_append(stream, all.data() + at, std::min(piece, all.size() - at));
            // One piece can complete several packets, so they are taken until none is whole. What
            // is left waits in the stream for the next piece.
            while (stream_take(stream, packet) == Take::Packet) {
                sizes.push_back(packet.size());
                joined.insert(joined.end(), packet.begin(), packet.end());
            }
        }
        EXPECT_EQ(sizes, expected) << "pieces of " << piece;
        EXPECT_EQ(joined, bytes_of(all));
        EXPECT_TRUE(stream.pending.empty());
    }
}

TEST(ClientStreamTest, OpcodesTheHubNeverSendsAreRefused) {
    for (uint8_t opcode : {uint8_t{0}, uint8_t{1}, uint8_t{8}, uint8_t{0xFF}}) {
        PacketStream stream;
        std::vector<uint8_t> packet;
        // A single byte must be enough for the refusal: packet length follows from the opcode, so
        // with an unknown one there is no length to wait for.
        stream_append(stream, &opcode, 1);
        EXPECT_EQ(stream_take(stream, packet), Take::BadOpcode) << int(opcode);
    }
}

struct TypedLine {
    std::string line;
    std::string text;
};

TEST(ClientChatTextTest, LinesAreCutToWhatTheHubRelays) {
    // The limit is 63 bytes, so 62 leave room for one more. With a three-byte character, 61 + 3 is
    // 64 and drops it whole, while 60 + 3 is 63 and keeps it, losing only the z. The row with a
    // zero byte passes its length of 5, as the string would otherwise end at the zero, and the
    // expected text stops there.
    const std::string s62(62, 's');
    const TypedLine cases[] = {
        {"hello", "hello"},
        {"hello\r", "hello"},
        {std::string(63, 'x'), std::string(63, 'x')},
        {std::string(64, 'x'), std::string(63, 'x')},
        {std::string(200, 'x') + "\r", std::string(63, 'x')},
        {std::string("ab\0cd", 5), "ab"},
        // "é" is two bytes: at 62 + 2 it would straddle the limit, so it goes.
        {s62 + "\xc3\xa9", s62},
        {s62 + "a\xc3\xa9", s62 + "a"},
        // A three-byte sequence that starts at byte 61 goes whole.
        {std::string(61, 's') + "\xe2\x82\xac" + "z", std::string(61, 's')},
        {std::string(60, 's') + "\xe2\x82\xac" + "z", std::string(60, 's') + "\xe2\x82\xac"},
        {"", ""},
    };
    for (const TypedLine& k : cases) EXPECT_EQ(chat_text_for_line(k.line), k.text) << k.line;
}

// Ports and addresses as the hub and the exporter read them: digits only,
// no leading zero (tests/net/address_text_test.cpp).
TEST(ClientOptionsTest, PortAndSourceAreReadAsTheHubReadsThem) {
    const struct {
        std::vector<std::string> words;
        bool read;
    } cases[] = {
        {{"--port", "27400", "scan"}, true},
        {{"--port", "027400", "scan"}, false},
        {{"--port", "+27400", "scan"}, false},
        {{"--port", "0", "scan"}, false},  // a hub listens on a port of its own
        {{"--source", "127.0.0.7", "scan"}, true},
        {{"--source", "127.0.0.07", "scan"}, false},
        {{"--source", "127.0.0.256", "scan"}, false},
    };
    for (const auto& k : cases) {
        ClientOptions o;
        // The failure message prints two words, so each row needs at least two.
        EXPECT_EQ(parse(k.words, o).empty(), k.read) << k.words[0] << " " << k.words[1];
    }
    // Ties the default to the shared constant, so a changed hub port cannot leave the client
    // behind.
    EXPECT_EQ(ClientOptions{}.port, HUB_PORT);
}

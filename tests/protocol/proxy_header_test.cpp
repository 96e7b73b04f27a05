// The PROXY header reader: complete headers of both versions and how many of
// their bytes they take, every shorter prefix answered "need more", and the
// reason for each header refused, decided at the first byte that shows it.
#include "protocol/proxy_header.h"
#include "proxy_headers.h"

#include <gtest/gtest.h>

#include <string>

// In hex these bytes are C6 33 64 07, which is how the version 1 case with c633:6407 spells the
// same address.
static const uint8_t CLIENT[4] = {198, 51, 100, 7};

// Makes header bytes readable in a failure message: printable ASCII stays as it is, and the rest,
// CR and LF among them, becomes an escape such as \x0D.
static std::string shown(const HeaderBytes& bytes) {
    std::string out;
    for (uint8_t b : bytes) {
        if (b >= 0x20 && b < 0x7F) {
            out += static_cast<char>(b);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", b);
            out += hex;
        }
    }
    return out;
}

static std::string ip_text(const Ipv4Address& ip) {
    return std::to_string(ip.bytes[0]) + "." + std::to_string(ip.bytes[1]) + "." + std::to_string(ip.bytes[2]) +
           "." + std::to_string(ip.bytes[3]);
}

// Builds the 16 bytes of an IPv4-mapped IPv6 address: ten zeros, two 0xFF bytes, then the four
// IPv4 bytes. The reader is expected to give back those last four as the source.
static HeaderBytes mapped(const uint8_t v4[4]) {
    HeaderBytes a(10, 0);
    a.push_back(0xFF);
    a.push_back(0xFF);
    a.insert(a.end(), v4, v4 + 4);
    return a;
}

// Type byte, 16-bit size with the high byte first, then size filler bytes, so the result is size +
// 3 bytes long. A size of 505 is written as 01 F9.
static HeaderBytes tlv(uint8_t type, size_t size) {
    HeaderBytes t{type, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    t.insert(t.end(), size, 0xAB);
    return t;
}

static HeaderBytes concat(HeaderBytes a, const HeaderBytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The source is null in the Local cases, and the test then leaves the address unchecked.
struct CompleteCase {
    const char* name;
    HeaderBytes header;
    ProxyCommand command;
    const char* source;  // for Proxy
};

static std::vector<CompleteCase> complete_cases() {
    HeaderBytes v6_source = mapped(CLIENT);
    // The longest version 1 line there is: 107 bytes with its CR LF.
    std::string longest = "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
                          "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n";
    // Positions matter: the length checks in the first test take index 5 as the longest version 1
    // line and the last entry as the largest version 2 header. Add new cases between those two.
    // The LOCAL cases with addresses show that a filled address block does not turn the result
    // into Proxy.
    return {
        {"v1 TCP4", proxy_v1_tcp4("198.51.100.7", 51234), ProxyCommand::Proxy, "198.51.100.7"},
        {"v1 TCP4 zero", proxy_v1_tcp4("0.0.0.0", 0), ProxyCommand::Proxy, "0.0.0.0"},
        {"v1 TCP6 mapped", text_bytes("PROXY TCP6 ::ffff:198.51.100.7 ::1 51234 27312\r\n"), ProxyCommand::Proxy,
         "198.51.100.7"},
        {"v1 TCP6 mapped in hex", text_bytes("PROXY TCP6 0:0:0:0:0:FFFF:c633:6407 2001:db8::1 1 2\r\n"),
         ProxyCommand::Proxy, "198.51.100.7"},
        {"v1 UNKNOWN", text_bytes("PROXY UNKNOWN\r\n"), ProxyCommand::Local, nullptr},
        {"v1 longest line", text_bytes(longest), ProxyCommand::Local, nullptr},
        {"v2 TCP4", proxy_v2_tcp4(CLIENT), ProxyCommand::Proxy, "198.51.100.7"},
        {"v2 TCP4 with TLVs", proxy_v2_tcp4(CLIENT, concat(tlv(0x01, 2), tlv(0x04, 40))), ProxyCommand::Proxy,
         "198.51.100.7"},
        {"v2 TCP6 mapped", proxy_v2_tcp6(v6_source.data()), ProxyCommand::Proxy, "198.51.100.7"},
        {"v2 LOCAL", proxy_v2_local(), ProxyCommand::Local, nullptr},
        {"v2 LOCAL with addresses", proxy_v2(0x20, 0x11, HeaderBytes(12, 9)), ProxyCommand::Local, nullptr},
        {"v2 LOCAL, IPv6 family", proxy_v2(0x20, 0x21, HeaderBytes(36, 9)), ProxyCommand::Local, nullptr},
        {"v2 at 536 bytes", proxy_v2_tcp4(CLIENT, tlv(0xEE, 520 - 12 - 3)), ProxyCommand::Proxy, "198.51.100.7"},
    };
}

TEST(ProxyHeaderTest, CompleteHeadersTakeExactlyTheirBytes) {
    for (const CompleteCase& k : complete_cases()) {
        // The client's first bytes follow in the same segment.
        HeaderBytes segment = concat(k.header, {0x01, 0x02, 0x00, 0x0D, 0x0A});
        // The five extra bytes end in CR LF on purpose. A reader that searched for the last line
        // end, or took the whole segment as header, would report a length past the header and
        // swallow the client's first bytes.
        ProxyHeader h = read_proxy_header(segment.data(), segment.size());
        // Stops here on any other status, since the checks below need a parsed header. A null
        // reason is replaced by an empty string because a null char pointer must not be streamed.
        ASSERT_EQ(h.status, ProxyHeaderStatus::Complete) << k.name << ": " << (h.reason ? h.reason : "");
        EXPECT_EQ(h.length, k.header.size()) << k.name;
        EXPECT_EQ(h.command, k.command) << k.name;
        if (k.source) {
            EXPECT_EQ(ip_text(h.source), k.source) << k.name;
        }
        // Exactly the header, nothing after it, is complete too.
        EXPECT_EQ(read_proxy_header(k.header.data(), k.header.size()).length, k.header.size()) << k.name;
    }
    // The longest line is 14 bytes of "PROXY UNKNOWN ", two addresses of 39, two ports of 5, three
    // separating spaces and CR LF: 107. The largest version 2 header is 16 fixed bytes plus 520:
    // 12 of addresses, 3 of TLV head and 505 of value.
    EXPECT_EQ(complete_cases()[5].header.size(), PROXY_V1_MAX_SIZE);
    EXPECT_EQ(complete_cases().back().header.size(), PROXY_V2_MAX_SIZE);
}

TEST(ProxyHeaderTest, EveryShorterPrefixNeedsMore) {
    for (const CompleteCase& k : complete_cases())
        for (size_t n = 0; n < k.header.size(); ++n) {
            // Starts from zero bytes, so empty input also has to ask for more rather than be
            // refused. For version 2 the prefixes cover both a cut in the 16 fixed bytes and a cut
            // in the block whose length they announce.
            ProxyHeader h = read_proxy_header(k.header.data(), n);
            EXPECT_EQ(h.status, ProxyHeaderStatus::NeedMore) << k.name << " after " << n << " bytes";
        }
}

// decided_at is a count, not an offset: a wrong byte at offset 7 is decided at 8. It must be at
// least 1, because the test also tries one byte fewer.
struct RefusedCase {
    const char* name;
    HeaderBytes bytes;
    size_t decided_at;  // the fewest bytes that show the fault
    const char* reason;
};

// Adds no line end of its own, so each case spells out its CR and LF, including the cases where
// one of them is missing.
static HeaderBytes v1_line(const std::string& text) { return text_bytes(text); }

static std::vector<RefusedCase> refused_cases() {
    const uint8_t v6[16] = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const uint8_t v6_ffff[16] = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 198, 51, 100, 7};
    HeaderBytes no_cr_lf = text_bytes("PROXY TCP4 198.51.100.7 192.0.2.1 1 2");
    no_cr_lf.resize(120, ' ');
    HeaderBytes cr_last = text_bytes("PROXY UNKNOWN");
    // Puts CR at byte 107 and LF at byte 108, one byte too long for a version 1 line. The answer
    // is due at byte 107 already, as the LF can no longer fit.
    cr_last.resize(106, 'x');
    cr_last.push_back('\r');
    cr_last.push_back('\n');
    // One TLV byte more than the largest accepted header: the block is 521 bytes and the total
    // 537.
    HeaderBytes too_long = proxy_v2_tcp4(CLIENT, tlv(0xEE, 520 - 12 - 3 + 1));
    HeaderBytes bad_signature = proxy_v2_local();
    // Changes only the case of the signature's Q, so the seven bytes before it still match and the
    // refusal cannot come before the eighth.
    bad_signature[7] = 'q';
    // A client that logs in without any header sends opcode 1 first, which starts neither header
    // version, so one byte is enough to refuse it.
    HeaderBytes login(144, 0);
    login[0] = 0x01;
    const char* NOT_A_HEADER = "not a PROXY header";
    const char* MALFORMED = "malformed version 1 header";
    // When a fault is decided depends on its kind. A wrong signature shows at its first wrong
    // byte. Faults in version 1 fields wait for CR LF: TCP5 is wrong at byte 10 but decided at 32.
    // In version 2, byte 13 settles version and command and byte 16 the length, so an oversized
    // block is refused without waiting for it. Family, protocol and address faults wait for the
    // announced block: 16 + 12 gives 28, and 16 + 36 gives 52.
    return {
        {"a login packet", login, 1, NOT_A_HEADER},
        {"an HTTP request", v1_line("GET / HTTP/1.0\r\n\r\n"), 1, NOT_A_HEADER},
        {"PROXZ", v1_line("PROXZ TCP4 1.2.3.4 1.2.3.5 1 2\r\n"), 5, NOT_A_HEADER},
        {"lower case", v1_line("proxy TCP4 1.2.3.4 1.2.3.5 1 2\r\n"), 1, NOT_A_HEADER},
        {"v2 signature off at byte 7", bad_signature, 8, NOT_A_HEADER},
        {"no CR LF in 107 bytes", no_cr_lf, 107, "no CR LF within 107 bytes"},
        {"CR at byte 107", cr_last, 107, "no CR LF within 107 bytes"},
        {"CR without LF", v1_line("PROXY TCP4 1.2.3.4 1.2.3.5 1 2\rX\n"), 32, MALFORMED},
        {"LF without CR", v1_line("PROXY TCP4 1.2.3.4 1.2.3.5 1 2\n\r\n"), 33, MALFORMED},
        {"nothing after PROXY", v1_line("PROXY \r\n"), 8, MALFORMED},
        {"TCP5", v1_line("PROXY TCP5 1.2.3.4 1.2.3.5 1 2\r\n"), 32, MALFORMED},
        {"UNKNOWNX", v1_line("PROXY UNKNOWNX\r\n"), 16, MALFORMED},
        {"a field missing", v1_line("PROXY TCP4 1.2.3.4 1.2.3.5 1\r\n"), 30, MALFORMED},
        {"a field too many", v1_line("PROXY TCP4 1.2.3.4 1.2.3.5 1 2 3\r\n"), 34, MALFORMED},
        {"two spaces", v1_line("PROXY TCP4  1.2.3.4 1.2.3.5 1 2\r\n"), 33, MALFORMED},
        {"address byte 256", v1_line("PROXY TCP4 1.2.3.256 1.2.3.5 1 2\r\n"), 34, MALFORMED},
        {"three address bytes", v1_line("PROXY TCP4 1.2.3 1.2.3.5 1 2\r\n"), 30, MALFORMED},
        {"port 65536", v1_line("PROXY TCP4 1.2.3.4 1.2.3.5 65536 2\r\n"), 36, MALFORMED},
        {"port not a number", v1_line("PROXY TCP4 1.2.3.4 1.2.3.5 -1 2\r\n"), 33, MALFORMED},
        {"TCP4 with an IPv6 address", v1_line("PROXY TCP4 ::ffff:1.2.3.4 1.2.3.5 1 2\r\n"), 39, MALFORMED},
        {"IPv6 with two gaps", v1_line("PROXY TCP6 2001::db8::1 ::1 1 2\r\n"), 33, MALFORMED},
        {"IPv6 with a single leading colon", v1_line("PROXY TCP6 :1::2 ::1 1 2\r\n"), 26, MALFORMED},
        {"IPv6 with a single trailing colon", v1_line("PROXY TCP6 ::1 1:2:3:4:5:6:7:8: 1 2\r\n"), 37, MALFORMED},
        {"IPv6 group of 5 digits", v1_line("PROXY TCP6 ::ffff:c6336:407 ::1 1 2\r\n"), 37, MALFORMED},
        {"v1 IPv6 source", v1_line("PROXY TCP6 2001:db8::1 2001:db8::2 51234 27312\r\n"), 48, "IPv6 source"},
        {"v1 IPv6 loopback", v1_line("PROXY TCP6 ::1 ::1 1 2\r\n"), 24, "IPv6 source"},
        {"v1 ffff in the wrong place", v1_line("PROXY TCP6 2001:db8::ffff:198.51.100.7 ::1 1 2\r\n"), 48,
         "IPv6 source"},
        {"v1 IPv4-compatible, not mapped", v1_line("PROXY TCP6 ::198.51.100.7 ::1 1 2\r\n"), 35, "IPv6 source"},
        {"v2 length past 536", too_long, 16, "version 2 length past 536 bytes"},
        {"v2 length 65535", proxy_v2(0x21, 0x11, HeaderBytes(65535, 0)), 16, "version 2 length past 536 bytes"},
        {"v2 version 1", proxy_v2(0x11, 0x11, HeaderBytes(12, 0)), 13, "unknown version 2 version"},
        {"v2 version 3", proxy_v2(0x31, 0x11, HeaderBytes(12, 0)), 13, "unknown version 2 version"},
        {"v2 command 2", proxy_v2(0x22, 0x11, HeaderBytes(12, 0)), 13, "unknown version 2 command"},
        {"v2 IPv6 source", proxy_v2_tcp6(v6), 52, "IPv6 source"},
        {"v2 ffff in the wrong place", proxy_v2_tcp6(v6_ffff), 52, "IPv6 source"},
        {"v2 UNIX source", proxy_v2(0x21, 0x31, HeaderBytes(216, 0)), 232, "UNIX source"},
        {"v2 unspecified family", proxy_v2(0x21, 0x00, {}), 16, "unknown address family"},
        {"v2 family 4", proxy_v2(0x21, 0x41, HeaderBytes(12, 0)), 28, "unknown address family"},
        {"v2 UDP over IPv4", proxy_v2(0x21, 0x12, HeaderBytes(12, 0)), 28, "not a TCP connection"},
        {"v2 IPv4 block of 11 bytes", proxy_v2(0x21, 0x11, HeaderBytes(11, 0)), 27,
         "version 2 address block too short"},
        {"v2 IPv6 block of 35 bytes", proxy_v2(0x21, 0x21, HeaderBytes(35, 0)), 51,
         "version 2 address block too short"},
    };
}

TEST(ProxyHeaderTest, RefusedHeadersSayWhyAsSoonAsTheyCan) {
    for (const RefusedCase& k : refused_cases()) {
        ProxyHeader whole = read_proxy_header(k.bytes.data(), k.bytes.size());
        ASSERT_EQ(whole.status, ProxyHeaderStatus::Refused) << k.name << ": " << shown(k.bytes);
        // Compares the characters, not the pointers, so the wording of each reason is part of what
        // is tested.
        EXPECT_STREQ(whole.reason, k.reason) << k.name;
        ProxyHeader at = read_proxy_header(k.bytes.data(), k.decided_at);
        EXPECT_EQ(at.status, ProxyHeaderStatus::Refused) << k.name << " at " << k.decided_at;
        // Together with the call above this pins the decision to one exact byte count: refused at
        // decided_at, still undecided one byte earlier. A reader that refuses too early or waits
        // too long fails one of the two.
        ProxyHeader before = read_proxy_header(k.bytes.data(), k.decided_at - 1);
        EXPECT_EQ(before.status, ProxyHeaderStatus::NeedMore) << k.name << " at " << k.decided_at - 1;
    }
}

// Nothing past the largest header decides anything: a reader that looked
// further would read game bytes as header bytes.
TEST(ProxyHeaderTest, NeverLooksPastTheLargestHeader) {
    HeaderBytes v1 = text_bytes("PROXY TCP4 198.51.100.7 192.0.2.1 1 2");
    v1.resize(PROXY_HEADER_MAX_SIZE, ' ');
    // The line end lies beyond the largest header, so a reader that searched the whole buffer
    // would find it and could not give this reason.
    v1.insert(v1.end(), {'\r', '\n'});
    EXPECT_STREQ(read_proxy_header(v1.data(), v1.size()).reason, "no CR LF within 107 bytes");
    HeaderBytes v2 = proxy_v2_tcp4(CLIENT);
    // The header is 16 fixed bytes and 12 of addresses. Its own length field has to end it at 28,
    // whatever the 0xFF bytes behind it hold.
    v2.resize(2000, 0xFF);
    ProxyHeader h = read_proxy_header(v2.data(), v2.size());
    EXPECT_EQ(h.status, ProxyHeaderStatus::Complete);
    EXPECT_EQ(h.length, 28u);
}

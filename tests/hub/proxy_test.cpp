// Connections from trusted proxies in process: pending until the PROXY
// header is complete, then admitted under the header's source address; the
// health checks and bad headers closed with at most one line, and no other
// user disturbed.
#include "hub_fixture.h"
#include "files.h"
#include "proxy_headers.h"

#include "hub/pending.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

static const std::string CODE = "ABCD12345";
// The trusted proxies are 127.0.9.0/24; direct clients come from 127.0.0.x.
static const char PROXY[] = "127.0.9.1";
static const char OTHER_PROXY[] = "127.0.9.2";

class ProxyTest : public HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        if (HasFatalFailure()) return;
        pending_set_trusted_proxies({{{127, 0, 9, 0}, 24}});
        catalogue_exec("INSERT INTO productids(id, name) VALUES ('" + CODE + "', 'Test Game')");
        take_log();
        page_gone();
    }

    // Connects from a proxy address and waits (bounded) for the hub to hold
    // the connection as pending.
    TestClient connect_proxy(const char* proxy = PROXY) {
        TestClient c = TestClient::connect_from(proxy, port);
        EXPECT_TRUE(c.connected()) << "cannot connect from " << proxy;
        uint32_t before = pending.count;
        pass();
        for (int i = 0; i < 200 && pending.count == before && c.connected(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            pass();
        }
        return c;
    }

    // Removes the page, so that a rewrite shows as the file being there.
    void page_gone() { std::filesystem::remove("www/status.xml"); }
    bool page_written() const { return std::filesystem::exists("www/status.xml"); }

    // The passes a byte sent on loopback may need to be seen (normally one).
    void pass_until(const std::function<bool()>& done) {
        pass();
        for (int i = 0; i < 200 && !done(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            pass();
        }
    }

    // The HELD pending connections, one of them a header cut off from
    // 127.0.9.1, are still held 4 s on, silently, and closed 1 s later with
    // that header's one line.
    void expect_closed_after_five_seconds(uint32_t held) {
        advance_time(4);
        pass();
        EXPECT_EQ(pending.count, held);
        EXPECT_EQ(take_log(), "");
        advance_time(1);
        pass();
        EXPECT_EQ(pending.count, 0u);
        EXPECT_EQ(take_log(), "Refused PROXY header from 127.0.9.1: no complete header within 5 s.\n");
    }
};

static std::string ip_text(const Ipv4Address& ip) {
    return std::to_string(ip.bytes[0]) + "." + std::to_string(ip.bytes[1]) + "." + std::to_string(ip.bytes[2]) +
           "." + std::to_string(ip.bytes[3]);
}

static Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

static Bytes login_bytes(const std::string& nickname, int index) {
    return packet_bytes(make_login(client_mac(index), nickname, CODE));
}

struct HeaderCase {
    const char* name;
    Bytes header;
};

static std::vector<HeaderCase> header_cases() {
    const uint8_t source[4] = {198, 51, 100, 7};
    Bytes mapped(10, 0);
    mapped.insert(mapped.end(), {0xFF, 0xFF, 198, 51, 100, 7});
    Bytes tlvs = {0x01, 0x00, 0x02, 'h', '2', 0x04, 0x00, 0x03, 0x00, 0x00, 0x00};
    return {
        {"v1 TCP4", proxy_v1_tcp4("198.51.100.7")},
        {"v1 TCP6, IPv4-mapped", text_bytes("PROXY TCP6 ::ffff:198.51.100.7 ::1 40000 27312\r\n")},
        {"v2 TCP4", proxy_v2_tcp4(source)},
        {"v2 TCP4 with TLVs", proxy_v2_tcp4(source, tlvs)},
        {"v2 TCP6, IPv4-mapped", proxy_v2_tcp6(mapped.data())},
    };
}

static const char ADMITTED[] = "New Connection from 198.51.100.7.\n"
                               "Proxied (MAC: 02:00:00:00:00:07 - IP: 198.51.100.7) started playing ABCD12345.\n";
static const char DROPPED[] = "Proxied (MAC: 02:00:00:00:00:07 - IP: 198.51.100.7) stopped playing ABCD12345.\n";

// The header and the client's login arrive in one segment: the hub takes the
// header's bytes only, and the login that follows is the user's first packet,
// handled in the very pass that admits it.
TEST_F(ProxyTest, HeaderAndLoginInOneSegmentAdmitTheHeadersSource) {
    for (const HeaderCase& k : header_cases()) {
        TestClient c = connect_proxy();
        EXPECT_EQ(pending.count, 1u) << k.name;
        c.send_bytes(cat(k.header, login_bytes("Proxied", 7)));
        pass_until([] { return registry.user_count > 0 && registry.users->game; });
        EXPECT_EQ(pending.count, 0u) << k.name;
        EXPECT_EQ(take_log(), ADMITTED) << k.name;
        ASSERT_EQ(registry.user_count, 1u) << k.name;
        EXPECT_EQ(ip_text(registry.users->ip), "198.51.100.7") << k.name;
        EXPECT_EQ(registry.users->inbox_fill, 0u) << k.name;
        EXPECT_TRUE(page_written()) << k.name;
        c.close();
        pass_until([] { return registry.user_count == 0; });
        EXPECT_EQ(take_log(), DROPPED) << k.name;
        page_gone();
    }
}

// Byte by byte: pending all along, with nothing logged, no page and no user,
// until the last header byte; then admitted, and the login still whole.
TEST_F(ProxyTest, HeaderArrivingByteByByteStaysPendingUntilComplete) {
    for (const HeaderCase& k : header_cases()) {
        TestClient c = connect_proxy();
        for (size_t i = 0; i + 1 < k.header.size(); ++i) {
            c.send_bytes(&k.header[i], 1);
            pass();
            ASSERT_EQ(pending.count, 1u) << k.name << " after byte " << i;
            ASSERT_EQ(registry.user_count, 0u) << k.name << " after byte " << i;
        }
        EXPECT_EQ(take_log(), "") << k.name;
        EXPECT_FALSE(page_written()) << k.name;
        c.send_bytes(cat({k.header.back()}, login_bytes("Proxied", 7)));
        pass_until([] { return registry.user_count > 0 && registry.users->game; });
        EXPECT_EQ(take_log(), ADMITTED) << k.name;
        c.close();
        pass_until([] { return registry.user_count == 0; });
        EXPECT_EQ(take_log(), DROPPED) << k.name;
        page_gone();
    }
}

// Two players behind one proxy are two users, each introduced to the other
// with the address the proxy reported, beside a direct client.
TEST_F(ProxyTest, PlayersBehindOneProxyMeetUnderTheirOwnAddresses) {
    TestClient direct = join(1, "Direct", CODE, client_mac(1), "Arena");
    const uint8_t first[4] = {198, 51, 100, 7};
    TestClient a = connect_proxy();
    a.send_bytes(cat(proxy_v2_tcp4(first), login_bytes("Alpha", 2)));
    TestClient b = connect_proxy();
    b.send_bytes(cat(proxy_v1_tcp4("203.0.113.9"), login_bytes("Bravo", 3)));
    pass_until([] { return registry.user_count == 3 && find_user("Alpha") && find_user("Bravo"); });
    ASSERT_EQ(registry.user_count, 3u) << take_log();
    take_log();
    a.send(build_join_request(make_group_name("Arena")));
    pass();
    b.send(build_join_request(make_group_name("Arena")));
    pass();
    Bytes to_a = a.read_available(50);
    // Alpha: Direct's PeerInfo and the host notice, then Bravo's PeerInfo.
    ASSERT_EQ(to_a.size(), 139u + 7u + 139u);
    EXPECT_EQ(Bytes(to_a.begin() + 135, to_a.begin() + 139), (Bytes{127, 0, 0, 3}));
    EXPECT_EQ(Bytes(to_a.end() - 4, to_a.end()), (Bytes{203, 0, 113, 9}));
    Bytes to_b = b.read_available(50);
    ASSERT_EQ(to_b.size(), 139u * 2 + 7u);
    EXPECT_EQ(Bytes(to_b.begin() + 135, to_b.begin() + 139), (Bytes{198, 51, 100, 7}));
    Bytes to_direct = direct.read_available(50);
    ASSERT_EQ(to_direct.size(), 139u * 2);
    EXPECT_EQ(Bytes(to_direct.begin() + 135, to_direct.begin() + 139), (Bytes{198, 51, 100, 7}));
    EXPECT_EQ(Bytes(to_direct.end() - 4, to_direct.end()), (Bytes{203, 0, 113, 9}));
    EXPECT_EQ(take_log(), "Alpha (MAC: 02:00:00:00:00:02 - IP: 198.51.100.7) joined ABCD12345 group Arena.\n"
                          "Bravo (MAC: 02:00:00:00:00:03 - IP: 203.0.113.9) joined ABCD12345 group Arena.\n");
    std::string page = read_file("www/status.xml");
    EXPECT_NE(page.find("<solvantrix usercount=\"3\">"), std::string::npos) << page;
    EXPECT_NE(page.find("<user>Bravo</user>"), std::string::npos) << page;
}

// The one-connection-per-address rule counts the header's address, through
// any proxy and against direct clients alike; the refusal stays silent.
TEST_F(ProxyTest, OneConnectionPerAddressCountsTheHeadersAddress) {
    TestClient direct = connect(1);  // 127.0.0.3
    TestClient first = connect_proxy();
    first.send_bytes(proxy_v1_tcp4("198.51.100.7"));
    pass_until([] { return registry.user_count == 2; });
    EXPECT_EQ(take_log(), "New Connection from 127.0.0.3.\nNew Connection from 198.51.100.7.\n");
    struct Case {
        const char* proxy;
        Bytes header;
    };
    const Case cases[] = {
        {PROXY, proxy_v1_tcp4("198.51.100.7", 40001)},
        {OTHER_PROXY, proxy_v1_tcp4("198.51.100.7", 40002)},
        {PROXY, proxy_v1_tcp4(client_address(1))},
    };
    for (const Case& k : cases) {
        TestClient again = connect_proxy(k.proxy);
        again.send_bytes(k.header);
        pass_until([] { return pending.count == 0; });
        EXPECT_TRUE(again.closed_by_peer()) << k.proxy;
        EXPECT_EQ(take_log(), "");
        EXPECT_EQ(registry.user_count, 2u);
        EXPECT_EQ(pending.count, 0u);
    }
}

// A proxy's checks: LOCAL, UNKNOWN, or a connect that closes before a whole
// header. Each is closed with no line and no page rewrite.
TEST_F(ProxyTest, HealthChecksLeaveNoLineAndNoPage) {
    TestClient direct = login(1, "Direct", CODE, client_mac(1));
    page_gone();
    struct Case {
        const char* name;
        Bytes bytes;
        bool close_after;  // the proxy closes its end after sending
    };
    const Case cases[] = {
        {"v2 LOCAL", proxy_v2_local(), false},
        {"v2 LOCAL, then closed", proxy_v2_local(), true},
        {"v1 UNKNOWN", text_bytes("PROXY UNKNOWN\r\n"), false},
        {"v1 UNKNOWN with addresses", text_bytes("PROXY UNKNOWN ::1 ::1 1 2\r\n"), true},
        {"connect and close", {}, true},
        {"half a header, then closed", text_bytes("PROXY TCP4 198.51"), true},
    };
    for (const Case& k : cases) {
        TestClient check = connect_proxy();
        ASSERT_EQ(pending.count, 1u) << k.name;
        if (!k.bytes.empty()) check.send_bytes(k.bytes);
        if (k.close_after) check.close();
        pass_until([] { return pending.count == 0; });
        EXPECT_EQ(pending.count, 0u) << k.name;
        if (!k.close_after) {
            EXPECT_TRUE(check.closed_by_peer()) << k.name;
        }
        EXPECT_EQ(take_log(), "") << k.name;
        EXPECT_FALSE(page_written()) << k.name;
        EXPECT_EQ(registry.user_count, 1u) << k.name;
    }
}

// Bad headers: one line naming the proxy and the reason, the connection
// closed, no user admitted on a guess, and the user already there untouched.
TEST_F(ProxyTest, BadHeadersAreRefusedWithOneLine) {
    TestClient direct = login(1, "Direct", CODE, client_mac(1));
    page_gone();
    Bytes too_long = proxy_v2(0x21, 0x11, Bytes(521, 0));
    Bytes no_cr_lf = text_bytes("PROXY TCP4 198.51.100.7 192.0.2.1 40000 27312");
    no_cr_lf.resize(107, ' ');
    const uint8_t v6[16] = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    struct Case {
        Bytes bytes;
        const char* line;
    };
    const Case cases[] = {
        {login_bytes("Sneaky", 5), "Refused PROXY header from 127.0.9.1: not a PROXY header.\n"},
        {too_long, "Refused PROXY header from 127.0.9.1: version 2 length past 536 bytes.\n"},
        {no_cr_lf, "Refused PROXY header from 127.0.9.1: no CR LF within 107 bytes.\n"},
        {text_bytes("PROXY TCP6 2001:db8::1 ::1 40000 27312\r\n"), "Refused PROXY header from 127.0.9.1: IPv6 source.\n"},
        {proxy_v2_tcp6(v6), "Refused PROXY header from 127.0.9.1: IPv6 source.\n"},
        {proxy_v2(0x21, 0x31, Bytes(216, 0)), "Refused PROXY header from 127.0.9.1: UNIX source.\n"},
        {proxy_v2(0x21, 0x00, {}), "Refused PROXY header from 127.0.9.1: unknown address family.\n"},
        {text_bytes("PROXY TCP4 198.51.100.300 192.0.2.1 1 2\r\n"),
         "Refused PROXY header from 127.0.9.1: malformed version 1 header.\n"},
    };
    for (const Case& k : cases) {
        TestClient bad = connect_proxy();
        bad.send_bytes(k.bytes);
        pass_until([] { return pending.count == 0; });
        EXPECT_EQ(take_log(), k.line);
        EXPECT_TRUE(bad.closed_by_peer()) << k.line;
        EXPECT_FALSE(page_written()) << k.line;
        EXPECT_EQ(registry.user_count, 1u) << k.line;
    }
    direct.send_opcode(OP_SCAN);
    pass();
    EXPECT_EQ(direct.read_exact(1), Bytes{OP_SCAN_END});
}

// A header cut off, then silence: pending for 4 s, closed with a line at 5 s.
// A connection that never sent a byte goes at 5 s too, without a line.
TEST_F(ProxyTest, PendingConnectionsGetFiveSeconds) {
    TestClient cut = connect_proxy();
    cut.send_bytes(text_bytes("PROXY TCP4 198.51.100.7 192.0."));
    TestClient silent = connect_proxy(OTHER_PROXY);
    pass();
    expect_closed_after_five_seconds(2);
    EXPECT_TRUE(cut.closed_by_peer());
    EXPECT_TRUE(silent.closed_by_peer());
    EXPECT_FALSE(page_written());
    EXPECT_EQ(registry.user_count, 0u);
}

// The calendar clock set back by an hour or on by a day neither stretches nor cuts
// short the 5 s: only time that passed counts.
TEST_F(ProxyTest, PendingTimeoutIgnoresTheCalendarClock) {
    TestClient cut = connect_proxy();
    cut.send_bytes(text_bytes("PROXY TCP4 198.51.100.7 192.0."));
    pass();
    set_time(1000000 + 86400);
    pass();
    EXPECT_EQ(pending.count, 1u);
    set_time(1000000 - 3600);
    expect_closed_after_five_seconds(1);
    EXPECT_TRUE(cut.closed_by_peer());
}

// 2,000 trusted connections that never send: 1024 are held, the rest closed
// at once, all without a line; 5 s later none is left, and the user who was
// there all along still gets served.
TEST_F(ProxyTest, AtMost1024PendingConnections) {
    TestClient direct = login(1, "Direct", CODE, client_mac(1));
    page_gone();
    std::vector<TestClient> flood;
    flood.reserve(2000);
    // In batches below the listen backlog, each accepted before the next.
    for (int batch = 0; batch < 20; ++batch) {
        for (int i = 0; i < 100; ++i) {
            std::string source = "127.0.9." + std::to_string(1 + (batch * 100 + i) % 250);
            flood.push_back(TestClient::connect_from(source, port));
            ASSERT_TRUE(flood.back().connected()) << "connection " << flood.size();
        }
        pass_until([&] { return pending.count == std::min(1024u, 100u * (batch + 1)); });
    }
    pass_until([] { return false; });
    EXPECT_EQ(pending.count, MAX_PENDING);
    size_t closed = 0;
    for (TestClient& c : flood)
        if (c.closed_by_peer(0)) ++closed;
    EXPECT_EQ(closed, 2000u - MAX_PENDING);
    EXPECT_EQ(registry.user_count, 1u);
    advance_time(5);
    pass();
    EXPECT_EQ(pending.count, 0u);
    EXPECT_EQ(take_log(), "");
    EXPECT_FALSE(page_written());
    direct.send_opcode(OP_SCAN);
    pass();
    EXPECT_EQ(direct.read_exact(1), Bytes{OP_SCAN_END});
}

// A client that is not a trusted proxy cannot choose its address: its header
// is only a bad first opcode.
TEST_F(ProxyTest, HeaderFromAnUntrustedClientIsABadOpcode) {
    const uint8_t source[4] = {198, 51, 100, 7};
    struct Case {
        Bytes header;
        const char* line;
    };
    const Case cases[] = {
        {proxy_v1_tcp4("198.51.100.7"), "Invalid Opcode 0x50 in Waiting State from 127.0.0.3.\n"},
        {proxy_v2_tcp4(source), "Invalid Opcode 0x0D in Waiting State from 127.0.0.3.\n"},
    };
    for (const Case& k : cases) {
        TestClient c = connect(1);
        EXPECT_EQ(take_log(), "New Connection from 127.0.0.3.\n");
        c.send_bytes(k.header);
        pass();
        EXPECT_EQ(take_log(), std::string(k.line) + "Dropped Connection to 127.0.0.3.\n");
        EXPECT_EQ(pending.count, 0u);
    }
}

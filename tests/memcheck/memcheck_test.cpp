// The real hub under valgrind's memcheck through a session that touches
// every kind of record and every way of ending a user: no memory error, no
// leak, and the log of the session byte for byte.
// A binary built with AddressSanitizer cannot run under valgrind, so in a
// sanitizer build this test only says so; `make memcheck` builds a plain
// hub and runs it.
#include "hub_process.h"
#include "test_client.h"

#include <csignal>
#include <gtest/gtest.h>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define SOLVANTRIX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SOLVANTRIX_ASAN 1
#endif
#endif

namespace {

// Valgrind makes everything some twenty times slower.
constexpr int SLOW_MS = 60000;

std::string tag(const std::string& nick, int last_mac_byte, const std::string& ip) {
    char mac[8];
    snprintf(mac, sizeof mac, "%02X", last_mac_byte);
    return nick + " (MAC: 02:00:00:00:00:" + mac + " - IP: " + ip + ")";
}

}  // namespace

TEST(Memcheck, SessionUnderValgrindHasNoErrorsAndNoLeaks) {
#ifdef SOLVANTRIX_ASAN
    GTEST_SKIP() << "sanitizer build: run `make memcheck` for the valgrind check";
#endif
    HubProcess hub;
    hub.launcher = {"valgrind", "--leak-check=full", "--show-leak-kinds=all",
                    "--errors-for-leak-kinds=definite,indirect,possible", "--error-exitcode=99",
                    "--track-origins=yes", "--log-file=valgrind.log"};
    hub.start_timeout_ms = SLOW_MS;
    ASSERT_EQ(hub.start(), "");

    const std::string ann = tag("Ann", 1, "127.0.0.3");
    const std::string bob = tag("Bob", 2, "127.0.0.4");
    const std::string cid = tag("Cid", 3, "127.0.0.5");
    std::string expected = hub.start_line();
    auto step = [&](const std::string& lines) {
        expected += lines;
        ASSERT_TRUE(hub.wait_for_log(expected, SLOW_MS)) << "log so far:\n" << hub.log();
    };

    TestClient a = TestClient::connect_from("127.0.0.3", hub.port);
    step("New Connection from 127.0.0.3.\n");
    a.send(make_login(make_mac(2, 0, 0, 0, 0, 1), "Ann", "ABCD12345"));
    step("Added Unknown Product ID ABCD12345 to Database.\n" + ann + " started playing ABCD12345.\n");
    TestClient b = TestClient::connect_from("127.0.0.4", hub.port);
    step("New Connection from 127.0.0.4.\n");
    b.send(make_login(make_mac(2, 0, 0, 0, 0, 2), "Bob", "ABCD12345"));
    step(bob + " started playing ABCD12345.\n");
    TestClient c = TestClient::connect_from("127.0.0.5", hub.port);
    step("New Connection from 127.0.0.5.\n");
    c.send(make_login(make_mac(2, 0, 0, 0, 0, 3), "Cid", "EFGH67890"));
    step("Added Unknown Product ID EFGH67890 to Database.\n" + cid + " started playing EFGH67890.\n");

    a.send(build_join_request(make_group_name("alpha")));
    step(ann + " joined ABCD12345 group alpha.\n");
    b.send_opcode(OP_SCAN);
    step(bob + " requested information on 1 ABCD12345 groups.\n");
    b.send(build_join_request(make_group_name("alpha")));
    step(bob + " joined ABCD12345 group alpha.\n");
    a.send(build_chat_request("hello under valgrind"));
    step(ann + " sent \"hello under valgrind\" to 1 players in ABCD12345 group alpha.\n");
    b.send_opcode(OP_LEAVE);
    step(bob + " left ABCD12345 group alpha.\n");
    b.send(build_join_request(make_group_name("beta")));
    step(bob + " joined ABCD12345 group beta.\n");
    c.send(build_join_request(make_group_name("gamma")));
    step(cid + " joined EFGH67890 group gamma.\n");

    // The ways a user ends: a violation, a bad login, a reset in a group, a
    // plain close, and half a packet left when the hub stops.
    TestClient bad = TestClient::connect_from("127.0.0.6", hub.port);
    step("New Connection from 127.0.0.6.\n");
    bad.send_opcode(0x09);
    step("Invalid Opcode 0x09 in Waiting State from 127.0.0.6.\nDropped Connection to 127.0.0.6.\n");
    TestClient bad_login = TestClient::connect_from("127.0.0.7", hub.port);
    step("New Connection from 127.0.0.7.\n");
    bad_login.send(make_login(make_mac(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF), "Eve", "ABCD12345"));
    step("Invalid Login Packet Contents from 127.0.0.7.\nDropped Connection to 127.0.0.7.\n");
    c.reset();
    step(cid + " left EFGH67890 group gamma.\n" + cid + " stopped playing EFGH67890.\n");
    TestClient half = TestClient::connect_from("127.0.0.8", hub.port);
    step("New Connection from 127.0.0.8.\n");
    Bytes login = packet_bytes(make_login(make_mac(2, 0, 0, 0, 0, 8), "Half", "ABCD12345"));
    half.send_bytes(login.data(), 100);

    // Ann and Bob are in groups when the hub stops: both hear the notice.
    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait_exit(SLOW_MS), 0) << "valgrind found errors or leaks:\n" << hub.read_file("valgrind.log");
    expected += "Shutting down... please wait.\n"
                "Dropped Connection to 127.0.0.8.\n" +
                bob + " left ABCD12345 group beta.\n" + bob + " stopped playing ABCD12345.\n" + ann +
                " left ABCD12345 group alpha.\n" + ann + " stopped playing ABCD12345.\n"
                "Shutdown complete.\n";
    EXPECT_EQ(hub.log(), expected);
    // What Ann and Bob received over the whole session, in order.
    const MacAddress ann_mac = make_mac(2, 0, 0, 0, 0, 1), bob_mac = make_mac(2, 0, 0, 0, 0, 2);
    const Ipv4Address ann_ip{{127, 0, 0, 3}}, bob_ip{{127, 0, 0, 4}};
    Bytes notice = packet_bytes(build_chat_relay("SOLVANTRIX HUB IS SHUTTING DOWN!", nullptr));
    Nickname ann_nick = make_nickname("Ann");
    Bytes to_ann = concat({packet_bytes(build_host_notice(ann_mac)),
                           packet_bytes(build_peer_info(make_nickname("Bob"), bob_mac, bob_ip)),
                           packet_bytes(build_peer_left(bob_ip)), notice});
    Bytes to_bob = concat({packet_bytes(build_scan_entry(make_group_name("alpha"), ann_mac)),
                           packet_bytes(build_scan_end()), packet_bytes(build_peer_info(ann_nick, ann_mac, ann_ip)),
                           packet_bytes(build_host_notice(ann_mac)),
                           packet_bytes(build_chat_relay("hello under valgrind", &ann_nick)),
                           packet_bytes(build_host_notice(bob_mac)), notice});
    EXPECT_EQ(a.read_exact(to_ann.size() + 1, 5000), to_ann);
    EXPECT_EQ(b.read_exact(to_bob.size() + 1, 5000), to_bob);

    std::string report = hub.read_file("valgrind.log");
    EXPECT_NE(report.find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos) << report;
    EXPECT_NE(report.find("All heap blocks were freed -- no leaks are possible"), std::string::npos) << report;
}

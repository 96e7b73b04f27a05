// The real hub behind Debian's HAProxy (version 2 and version 1 headers) and
// nginx's stream module, each with the shipped configuration: players from
// different addresses meet in one group, and what each receives, the log
// and the page name their real addresses, not the proxy's.
#include "hub_process.h"
#include "http_client.h"
#include "players.h"
#include "proxies.h"

#include <gtest/gtest.h>
#include <ostream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

enum class Proxy { HaproxyV2, HaproxyV1, Nginx };

const char* proxy_name(Proxy p) {
    switch (p) {
    case Proxy::HaproxyV2: return "HaproxySendProxyV2";
    case Proxy::HaproxyV1: return "HaproxySendProxy";
    case Proxy::Nginx: return "NginxStreamProxyProtocol";
    }
    return "";
}

void PrintTo(Proxy p, std::ostream* out) { *out << proxy_name(p); }

// The hub on an ephemeral loopback port, trusting the proxy on this
// machine (which connects from 127.0.0.1).
std::string start_trusting_hub(HubProcess& hub) {
    hub.args = {"--listen", "127.0.0.1:0", "--proxy-protocol-from", "127.0.0.1/32"};
    return hub.start_listening();
}

std::string start_proxy(Proxy kind, ProxyProcess& proxy, unsigned short hub_port) {
    const auto front = static_cast<unsigned short>(free_loopback_port());
    if (kind == Proxy::Nginx) return start_nginx(proxy, shipped_nginx_config(front, hub_port), front);
    return start_haproxy(proxy, shipped_haproxy_config(front, hub_port, kind == Proxy::HaproxyV1), front);
}

std::string start_line(const HubProcess& hub) {
    return "Listening for Connections on TCP Port " + std::to_string(hub.port) + ".\n";
}

::testing::AssertionResult connect_through(ExpectedLog& log, Player& p, const ProxyProcess& proxy) {
    p.client = TestClient::connect_from(p.ip, proxy.port);
    if (!p.client.connected()) return ::testing::AssertionFailure() << "cannot connect from " << p.ip;
    return log.now("New Connection from " + p.ip + ".\n");
}

class BehindProxy : public ::testing::TestWithParam<Proxy> {};

TEST_P(BehindProxy, PlayersMeetUnderTheirOwnAddresses) {
    HubProcess hub;
    ASSERT_EQ(start_trusting_hub(hub), "");
    ProxyProcess proxy;
    ASSERT_EQ(start_proxy(GetParam(), proxy, hub.port), "");
    // HAProxy's health checks run meanwhile, one a second, and add no line.
    ExpectedLog log{hub, start_line(hub)};
    Player alice = make_player(1, "Alice");
    Player bob = make_player(2, "Bob");

    ASSERT_TRUE(connect_through(log, alice, proxy)) << proxy.output();
    ASSERT_TRUE(login(log, alice, true));
    ASSERT_TRUE(join(log, alice));
    ASSERT_TRUE(receives(alice, host_notice(alice)));
    ASSERT_TRUE(connect_through(log, bob, proxy));
    ASSERT_TRUE(login(log, bob, false));
    ASSERT_TRUE(join(log, bob));
    ASSERT_TRUE(receives(alice, peer_info(bob)));
    ASSERT_TRUE(receives(bob, concat({peer_info(alice), host_notice(alice)})));
    const std::string page =
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<?xml-stylesheet type=\"text/xsl\" href=\"status.xsl\"?>\n"
              "<solvantrix usercount=\"2\">\n"
              "\t<game name=\"ABCD12345\" usercount=\"2\">\n"
              "\t\t<group name=\"LOBBY1\" usercount=\"2\">\n"
              "\t\t\t<user>Bob</user>\n"
              "\t\t\t<user>Alice</user>\n"
              "\t\t</group>\n"
              "\t</game>\n"
              "</solvantrix>";
    EXPECT_EQ(page_once(hub, page), page);

    // Alice's address already has a user: a second connection from it is
    // closed at once and silently, as it is without a proxy.
    TestClient again = TestClient::connect_from(alice.ip, proxy.port);
    ASSERT_TRUE(again.connected());
    EXPECT_TRUE(again.closed_by_peer(3000));
    ASSERT_TRUE(log.now(""));

    // A player who reaches the hub itself, from an address it does not
    // trust, is a direct client, and meets the proxied ones as they are.
    Player carol = make_player(3, "Carol");
    carol.client = TestClient::connect_from(carol.ip, hub.port);
    ASSERT_TRUE(log.now("New Connection from " + carol.ip + ".\n"));
    ASSERT_TRUE(login(log, carol, false));
    ASSERT_TRUE(join(log, carol));
    ASSERT_TRUE(receives(bob, peer_info(carol)));
    ASSERT_TRUE(receives(alice, peer_info(carol)));
    ASSERT_TRUE(receives(carol, concat({peer_info(bob), peer_info(alice), host_notice(alice)})));

    ASSERT_TRUE(leave(log, bob));
    ASSERT_TRUE(receives(carol, peer_left(bob)));
    ASSERT_TRUE(receives(alice, peer_left(bob)));
    hub.stop();
    EXPECT_EQ(hub.wait_exit(), 0);
    EXPECT_EQ(hub.log(), log.text + "Shutting down... please wait.\n" +
                             carol.tag() + " left ABCD12345 group LOBBY1.\n" +
                             carol.tag() + " stopped playing ABCD12345.\n" +
                             bob.tag() + " stopped playing ABCD12345.\n" +
                             alice.tag() + " left ABCD12345 group LOBBY1.\n" +
                             alice.tag() + " stopped playing ABCD12345.\n" + "Shutdown complete.\n");
    EXPECT_TRUE(receives_then_closed(carol, shutdown_notice()));
    EXPECT_TRUE(receives_then_closed(alice, concat({shutdown_notice(), peer_left(carol)})));
    EXPECT_TRUE(receives_then_closed(bob, {}));
}

INSTANTIATE_TEST_SUITE_P(Proxies, BehindProxy,
                         ::testing::Values(Proxy::HaproxyV2, Proxy::HaproxyV1, Proxy::Nginx),
                         [](const ::testing::TestParamInfo<Proxy>& p) { return proxy_name(p.param); });

// One field of a server's line in HAProxy's "show stat" (CSV with a
// heading line that names the fields).
std::string stat_field(const std::string& stats, const std::string& server, const std::string& field) {
    std::istringstream lines(stats);
    std::string heading, line;
    std::getline(lines, heading);
    auto split = [](const std::string& text) {
        std::vector<std::string> out;
        std::string cell;
        std::istringstream in(text);
        while (std::getline(in, cell, ',')) out.push_back(cell);
        return out;
    };
    std::vector<std::string> names = split(heading.substr(heading.find('#') == 0 ? 2 : 0));
    while (std::getline(lines, line)) {
        std::vector<std::string> cells = split(line);
        if (cells.size() < 2 || cells[1] != server) continue;
        for (size_t i = 0; i < names.size() && i < cells.size(); ++i)
            if (names[i] == field) return cells[i];
    }
    return "";
}

struct timespec page_time(const HubProcess& hub) {
    struct stat st {};
    stat((hub.dir + "/www/status.xml").c_str(), &st);
    return st.st_mtim;
}

// HAProxy's checks of both kinds, a second apart for 30 s, at one hub: a
// version 2 LOCAL header, and under version 1 a "PROXY UNKNOWN" line. The
// hub closes each without a log line and without rewriting its page.
TEST(ProxyHealthChecks, LeaveNoLineForThirtySeconds) {
    HubProcess hub;
    ASSERT_EQ(start_trusting_hub(hub), "");
    // The page the loop writes before its first pass, complete.
    const std::string empty_page = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                   "<?xml-stylesheet type=\"text/xsl\" href=\"status.xsl\"?>\n"
                                   "<solvantrix usercount=\"0\">\n"
                                   "</solvantrix>";
    ASSERT_EQ(page_once(hub, empty_page), empty_page);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const struct timespec written = page_time(hub);
    ProxyProcess version2, version1;
    ASSERT_EQ(start_proxy(Proxy::HaproxyV2, version2, hub.port), "");
    ASSERT_EQ(start_proxy(Proxy::HaproxyV1, version1, hub.port), "");
    std::this_thread::sleep_for(std::chrono::seconds(30));

    for (const ProxyProcess* proxy : {&version2, &version1}) {
        const std::string stats = haproxy_command(*proxy, "show stat");
        EXPECT_EQ(stat_field(stats, "hub", "status"), "UP") << stats;
        EXPECT_EQ(stat_field(stats, "hub", "chkfail"), "0") << stats;
        EXPECT_EQ(stat_field(stats, "hub", "check_status"), proxy == &version2 ? "L4OK" : "L7OK") << stats;
    }
    EXPECT_EQ(hub.log(), start_line(hub));
    const struct timespec now = page_time(hub);
    EXPECT_TRUE(now.tv_sec == written.tv_sec && now.tv_nsec == written.tv_nsec) << "the page was rewritten";
    hub.stop();
    EXPECT_EQ(hub.wait_exit(), 0);
    EXPECT_EQ(hub.log(), start_line(hub) + "Shutting down... please wait.\nShutdown complete.\n");
}

}  // namespace

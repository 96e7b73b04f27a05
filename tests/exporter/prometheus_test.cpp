// The whole chain as an operator runs it: the real hub with clients in two
// games and three groups, the exporter reading its page, and Debian's
// Prometheus scraping the exporter every second. The counts that Prometheus
// stores follow the clients as they come and go, and the page's age grows
// once the hub has stopped. promtool checks the exporter's output, whose
// game label is a hostile display name.
#include "child_process.h"
#include "http_client.h"

#include "files.h"
#include "hub_process.h"
#include "test_client.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <thread>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Prometheus from Debian's package, on a free loopback port, with its
// configuration and storage in dir, scraping one target every second.
struct PrometheusServer {
    ChildProcess process;
    unsigned port = 0;

    std::string start(const std::string& dir, unsigned exporter_port) {
        port = free_loopback_port();
        write_file(dir + "/prometheus.yml",
                   "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
                   "scrape_configs:\n  - job_name: solvantrix-hub\n    sample_limit: 2000\n    static_configs:\n"
                   "      - targets: ['127.0.0.1:" + std::to_string(exporter_port) + "']\n");
        if (!process.start({SOLVANTRIX_PROMETHEUS_BINARY, "--config.file=" + dir + "/prometheus.yml",
                            "--storage.tsdb.path=" + dir + "/data",
                            "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                           dir, dir + "/prometheus.log"))
            return "cannot fork";
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (http_get(port, "/-/ready", 1000).status != 200) {
            if (Clock::now() > deadline) return "Prometheus did not get ready:\n" + process.output();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return "";
    }

    // The value of an instant query with one result, "" when it has none,
    // "N results" for more than one, or the error.
    std::string value(const std::string& expr) const {
        HttpResponse r = http_get(port, "/api/v1/query?query=" + url_encode(expr), 5000);
        if (r.status != 200 || r.body.find("\"status\":\"success\"") == std::string::npos)
            return "error " + std::to_string(r.status) + ": " + r.error + r.body;
        const std::string key = "\"value\":[";
        size_t at = r.body.find(key), count = 0;
        for (size_t i = at; i != std::string::npos; i = r.body.find(key, i + 1)) ++count;
        if (count == 0) return "";
        if (count > 1) return std::to_string(count) + " results";
        size_t open = r.body.find(",\"", at);
        size_t close = r.body.find('"', open + 2);
        return r.body.substr(open + 2, close - open - 2);
    }
};

// One client of the real hub; waiting ones never finish their login.
struct Client {
    TestClient conn;
    bool logged_in = false;
};

struct Expectation {
    std::string expr;
    std::string value;  // "" for no result
};

class PrometheusChain : public ::testing::Test {
protected:
    HubProcess hub;
    ExporterProcess exporter;
    PrometheusServer prometheus;
    std::string prometheus_dir;
    std::vector<Client> clients;
    Clock::time_point last_ping = Clock::now();

    void TearDown() override {
        prometheus.process.stop();
        exporter.process.stop();
        if (!prometheus_dir.empty() && !getenv("SOLVANTRIX_KEEP_TEST_DIRS")) fs::remove_all(prometheus_dir);
    }

    // Client n comes from 127.0.0.(20+n); it logs in to code and joins group
    // unless they are empty.
    Client& add_client(int n, const std::string& code, const std::string& group) {
        Client& c = clients.emplace_back();
        c.conn = TestClient::connect_from("127.0.0." + std::to_string(20 + n), hub.port);
        if (code.empty()) {
            c.conn.send_opcode(OP_LOGIN);  // the first byte of a login that never comes
            return c;
        }
        c.conn.send(make_login(make_mac(2, 0, 0, 0, 1, static_cast<uint8_t>(n)),
                               "player \"" + std::to_string(n) + "\" <&>", code));
        c.logged_in = true;
        if (!group.empty()) c.conn.send(JoinRequest{OP_JOIN, make_group_name(group)});
        return c;
    }

    // The hub drops a client after 15 s of silence.
    void keep_alive() {
        if (Clock::now() - last_ping < std::chrono::seconds(3)) return;
        last_ping = Clock::now();
        for (Client& c : clients) {
            if (!c.conn.connected()) continue;
            if (c.logged_in) c.conn.send_opcode(OP_PING);
            else c.conn.send_opcode(0);  // one more byte of the unfinished login
        }
    }

    // Waits (bounded) until every expression has its value in Prometheus;
    // returns the ones that do not, with what Prometheus has instead.
    std::string wait_for(const std::vector<Expectation>& wanted, int timeout_ms = 20000) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            keep_alive();
            std::string wrong;
            for (const Expectation& e : wanted) {
                std::string got = prometheus.value(e.expr);
                if (got != e.value) wrong += e.expr + " is \"" + got + "\", not \"" + e.value + "\"\n";
            }
            if (wrong.empty() || Clock::now() > deadline) return wrong;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }
};

static std::string sql(const std::string& path, const std::string& statement) {
    sqlite3* db = nullptr;
    std::string error;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        error = sqlite3_errmsg(db);
    sqlite3_close(db);
    return error;
}

// The display name as the catalogue holds it: quotes, a backslash, a line
// feed and a byte that is not UTF-8 (the hub writes U+FFFD for it).
static const std::string HOSTILE_NAME = "Star \"Rally\" \\ 1\n\xFF";
// The same as a PromQL string (whose parser takes U+FFFD only as an escape).
static const std::string HOSTILE_LABEL = "\"Star \\\"Rally\\\" \\\\ 1\\n\\uFFFD\"";

static std::string players_of(const std::string& game) { return "solvantrix_hub_game_players{game=" + game + "}"; }
static std::string groups_of(const std::string& game) { return "solvantrix_hub_game_groups{game=" + game + "}"; }
static std::string groupless_of(const std::string& game) {
    return "solvantrix_hub_game_groupless_players{game=" + game + "}";
}
static std::string members_of(const std::string& game, const std::string& group) {
    return "solvantrix_hub_group_players{game=" + game + ",group=\"" + group + "\"}";
}

// promtool's complaints about a scrape body, empty when it has none.
static std::string promtool_check(const std::string& dir, const std::string& body) {
    write_file(dir + "/scrape.txt", body);
    std::string command = std::string("'") + SOLVANTRIX_PROMTOOL_BINARY + "' check metrics <'" + dir +
                          "/scrape.txt' >'" + dir + "/promtool.log' 2>&1";
    int status = system(command.c_str());
    std::string said = read_file(dir + "/promtool.log");
    return status == 0 && said.empty() ? "" : "status " + std::to_string(status) + ": " + said;
}

TEST_F(PrometheusChain, CountsFollowTheClientsAndPageAgeGrowsAfterTheHubStops) {
    ASSERT_EQ(hub.start(), "");
    ASSERT_EQ(sql(hub.dir + "/database.db", "INSERT INTO productids(id, name) VALUES('ABCD12345', '" +
                                                HOSTILE_NAME + "'), ('WXYZ67890', 'Moon Base');"),
              "");
    ASSERT_EQ(exporter.start(hub.dir), "");
    prometheus_dir = make_scratch_dir("prometheus");
    ASSERT_NE(prometheus_dir, "");
    ASSERT_EQ(prometheus.start(prometheus_dir, exporter.port), "");
    ASSERT_EQ(wait_for({{"solvantrix_hub_up", "1"}, {"solvantrix_hub_users", "0"}}), "");

    // Star Rally: LOBBY1 of 3, LOBBY2 of 2, one player in no group; Moon
    // Base: ARENA of 2; one client that has not logged in.
    const std::string star = HOSTILE_LABEL, moon = "\"Moon Base\"";
    for (int n = 1; n <= 3; ++n) add_client(n, "ABCD12345", "LOBBY1");
    for (int n = 4; n <= 5; ++n) add_client(n, "ABCD12345", "LOBBY2");
    add_client(6, "ABCD12345", "");
    for (int n = 7; n <= 8; ++n) add_client(n, "WXYZ67890", "ARENA");
    add_client(9, "", "");
    for (Client& c : clients) ASSERT_TRUE(c.conn.connected());
    EXPECT_EQ(wait_for({
                  {"solvantrix_hub_users", "9"},
                  {"solvantrix_hub_waiting_users", "1"},
                  {players_of(star), "6"},
                  {groups_of(star), "2"},
                  {groupless_of(star), "1"},
                  {members_of(star, "LOBBY1"), "3"},
                  {members_of(star, "LOBBY2"), "2"},
                  {players_of(moon), "2"},
                  {groups_of(moon), "1"},
                  {groupless_of(moon), "0"},
                  {members_of(moon, "ARENA"), "2"},
                  {"count(solvantrix_hub_group_players)", "3"},
                  {"count(solvantrix_hub_game_players)", "2"},
                  {"solvantrix_hub_up", "1"},
              }),
              "");

    // The scrape itself: the hostile name escaped as the format requires, and
    // promtool has nothing to say about it. A copy with the line feed left
    // raw shows that promtool does object to a broken one.
    std::string body = http_get(exporter.port, "/metrics").body;
    EXPECT_NE(body.find("\nsolvantrix_hub_game_players{game=\"Star \\\"Rally\\\" \\\\ 1\\n\xEF\xBF\xBD\"} 6\n"),
              std::string::npos)
        << body;
    EXPECT_EQ(promtool_check(prometheus_dir, body), "");
    std::string broken = body;
    broken.replace(broken.find("1\\n\xEF"), 3, "1\n");
    EXPECT_NE(promtool_check(prometheus_dir, broken), "");

    // LOBBY2 empties by disconnection, one LOBBY1 member leaves its group,
    // the waiting client goes.
    clients[3].conn.close();
    clients[4].conn.close();
    clients[0].conn.send_opcode(OP_LEAVE);
    clients[8].conn.close();
    EXPECT_EQ(wait_for({
                  {"solvantrix_hub_users", "6"},
                  {"solvantrix_hub_waiting_users", "0"},
                  {players_of(star), "4"},
                  {groups_of(star), "1"},
                  {groupless_of(star), "2"},
                  {members_of(star, "LOBBY1"), "2"},
                  {members_of(star, "LOBBY2"), ""},
                  {players_of(moon), "2"},
                  {"count(solvantrix_hub_group_players)", "2"},
              }),
              "");

    // The hub stops: its last page has no users and no games, and from then
    // on the page only grows older.
    hub.signal(SIGTERM);
    ASSERT_EQ(hub.wait_exit(), 0);
    EXPECT_EQ(wait_for({{"solvantrix_hub_up", "1"},
                        {"solvantrix_hub_users", "0"},
                        {"count(solvantrix_hub_game_players)", ""},
                        {"count(solvantrix_hub_group_players)", ""}}),
              "");
    auto age = [&] { return atof(prometheus.value("solvantrix_hub_status_page_age_seconds").c_str()); };
    double first = age();
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (age() < first + 3 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_GE(age(), first + 3);
    // Scraped every second, it grows by a second a second.
    double slope = atof(prometheus.value("deriv(solvantrix_hub_status_page_age_seconds[4s])").c_str());
    EXPECT_GT(slope, 0.5);
    EXPECT_LT(slope, 1.5);
    EXPECT_EQ(prometheus.value("solvantrix_hub_up"), "1");
}

// The dashboard as an operator uses it, in headless Chromium driven over its
// DevTools pipe (dashboard_checks.py): over pages that the real hub wrote
// for a few hostile nicknames and for a full hub of 1024 clients, and over
// pages no hub can write (10,000 groups). Screenshots and measurements stay
// in tests/browser/artefacts/.
#include "browser_support.h"
#include "files.h"
#include "hub_process.h"
#include "test_client.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <sqlite3.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string CHECKS = SOURCE_DIR + "/tests/browser/dashboard_checks.py";
const std::string PAGE_SERVER = SOURCE_DIR + "/tests/browser/page_server.py";

struct GameSpec {
    std::string code;
    std::string name;
    std::string group_prefix;
    int players;
    int groups;  // of 8 players each; the rest are in no group
};

// One client of the population.
struct Member {
    std::string nickname;
    std::string code;
    std::string group;  // empty: in no group
};

// Client i comes from 127.30.(i / 250).(i % 250 + 1), apart from the other
// tests' addresses.
std::string member_address(size_t i) {
    return "127.30." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

std::string name_games(HubProcess& hub, const std::vector<GameSpec>& games) {
    sqlite3* db = nullptr;
    if (sqlite3_open((hub.dir + "/database.db").c_str(), &db) != SQLITE_OK) return "cannot open the catalogue";
    // The running hub reads the catalogue at every page it writes: wait for
    // its lock, as an operator's sqlite3 with .timeout does.
    sqlite3_busy_timeout(db, 5000);
    std::string error;
    for (const auto& g : games) {
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO productids(id, name) VALUES(?, ?);", -1, &insert, nullptr);
        sqlite3_bind_text(insert, 1, g.code.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, g.name.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE) error = "cannot name " + g.code;
        sqlite3_finalize(insert);
    }
    sqlite3_close(db);
    return error;
}

// Every client pings, so that none reaches the idle timeout while the rest log in.
void ping_all(std::vector<TestClient>& clients) {
    for (auto& c : clients) c.send_opcode(OP_PING);
}

size_t occurrences(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(piece, at)) != std::string::npos; at += piece.size()) ++n;
    return n;
}

// Waits (bounded, pinging) until the page holds every piece of text, none
// of the absent ones, and this many members of groups.
std::string wait_for_page(HubProcess& hub, std::vector<TestClient>& clients, const std::vector<std::string>& pieces,
                          const std::vector<std::string>& absent, size_t members) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto next_ping = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    std::string page;
    for (;;) {
        page = hub.read_file("www/status.xml");
        bool done = !page.empty() && page.back() == '>';
        for (const auto& p : pieces) done = done && page.find(p) != std::string::npos;
        for (const auto& p : absent) done = done && page.find(p) == std::string::npos;
        done = done && occurrences(page, "<user>") == members;
        if (done) return "";
        if (std::chrono::steady_clock::now() > deadline) return "the page never showed the population:\n" + page;
        if (std::chrono::steady_clock::now() > next_ping) {
            ping_all(clients);
            next_ping = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Connects, logs in and joins every member from its own address. After each
// batch, well inside the listen backlog of 128, it waits for the hub to
// have taken the batch's last connection: a connect to a full backlog waits
// for the kernel's retries, seconds in which the others get no ping.
std::string enter_all(const HubProcess& hub, const std::vector<Member>& members, std::vector<TestClient>& clients) {
    constexpr size_t BATCH = 64;
    auto next_ping = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    for (size_t i = 0; i < members.size(); ++i) {
        const Member& m = members[i];
        if (i % BATCH == 0 && i > 0 &&
            !hub.wait_for_log("New Connection from " + member_address(i - 1) + ".\n", 10000))
            return "the hub did not take the connection from " + member_address(i - 1);
        TestClient c = TestClient::connect_from(member_address(i), hub.port);
        if (!c.connected()) return "cannot connect from " + member_address(i);
        MacAddress mac = make_mac(0x02, 0, 0x30, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i & 0xff), 1);
        Bytes both = packet_bytes(make_login(mac, m.nickname, m.code));
        if (!m.group.empty()) both = concat({both, packet_bytes(build_join_request(make_group_name(m.group)))});
        c.send_bytes(both);
        clients.push_back(std::move(c));
        if (std::chrono::steady_clock::now() > next_ping) {
            ping_all(clients);
            next_ping = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        }
    }
    return "";
}

std::string game_line(const std::string& name, int players) {
    return "\t<game name=\"" + name + "\" usercount=\"" + std::to_string(players) + "\">\n";
}

std::string root_line(size_t users) { return "<solvantrix usercount=\"" + std::to_string(users) + "\">\n"; }

// The served folder: the shipped files and the page as the hub wrote it.
void snapshot(HubProcess& hub, const std::string& www, const std::string& as) {
    fs::create_directories(www);
    for (const char* f : {"index.html", "status.xsl"})
        fs::copy_file(hub.dir + "/www/" + f, www + "/" + f, fs::copy_options::overwrite_existing);
    write_file(www + "/" + as, hub.read_file("www/status.xml"));
}

// What dashboard_checks.py reported: the names of the checks that passed
// ("ok   NAME"), in order, and each failed one ("FAIL NAME" and the lines
// of detail after it) as one text.
struct CheckReport {
    std::vector<std::string> passed;
    std::vector<std::string> failed;
};

CheckReport read_checks(const std::string& report) {
    CheckReport r;
    size_t at = 0;
    while (at < report.size()) {
        size_t end = report.find('\n', at);
        if (end == std::string::npos) end = report.size();
        const std::string line = report.substr(at, end - at);
        at = end + 1;
        if (line.rfind("ok   ", 0) == 0) r.passed.push_back(line.substr(5));
        else if (line.rfind("FAIL ", 0) == 0) r.failed.push_back(line.substr(5));
        else if (line.rfind("  ", 0) == 0 && !r.failed.empty()) r.failed.back() += "\n" + line;
    }
    return r;
}

// Runs one scenario of dashboard_checks.py over www: each failed check is a
// failure of its own, named; with expected, the checks that passed must be
// exactly those, in that order, so that a check that no longer runs fails
// too. Its measurements go to standard output.
void run_checks(const std::string& scenario, const std::string& dir, const std::string& www,
                const std::vector<std::string>& expected = {}) {
    WebServer server;
    ASSERT_EQ(server.start({"python3", "-u", PAGE_SERVER, www}, dir + "/server.log"), "");
    const std::string report = dir + "/checks.txt";
    int status = run_process({"python3", "-u", CHECKS, scenario, server.url("index.html"), www, dir}, report,
                             dir + "/checks.err", 280000);
    const CheckReport r = read_checks(read_file(report));
    for (const std::string& failed : r.failed) ADD_FAILURE() << "check failed: " << failed;
    EXPECT_EQ(status, r.failed.empty() ? 0 : 1) << read_file(report) << read_file(dir + "/checks.err");
    if (!expected.empty()) {
        EXPECT_EQ(r.passed, expected);
    }
    std::cout << read_file(dir + "/measurements.txt");
}

// The names of the checks of the corrupt stored values, as the script
// shortens them (Python's repr of the first 20 characters).
std::vector<std::string> corrupt_storage_checks() {
    std::string replacement_characters;
    for (int i = 0; i < 20; ++i) replacement_characters += "\ufffd";
    const std::vector<std::string> values = {"'{'", "'null'", "'[]'", "'42'", "'\"text\"'", "'{\"v\":1,\"slots\":\"x\"}'",
                                             "'{\"v\":1,\"slots\":[{\"m\"'", "'{\"a\":\"yes\"}'",
                                             "'" + replacement_characters + "'"};
    std::vector<std::string> names;
    for (const std::string& v : values) {
        names.push_back("bad: stored " + v + ": the page shows");
        names.push_back("bad: stored " + v + ": replaced");
    }
    return names;
}

// Nicknames that must show as the text they are, and be found by it; the
// checks type what finds each (dashboard_checks.py, HOSTILE).
const std::vector<Member> HOSTILE_MEMBERS = {
    {"\"quoted\" 'too'", "ABCD12345", "red"},
    {"<b>bold</b> & <img src=x onerror=alert(1)>", "ABCD12345", "red"},
    {"\u202e" "evil\u202c right-to-left \u200f", "EFGH67890", "blue"},
    {"broken \ufffd char", "ABCD12345", "green"},
    // Bytes that are not UTF-8: the hub writes U+FFFD for them.
    {"bytes \xff\xfe end", "ABCD12345", "green"},
};

TEST(BrowserChecks, HostileNamesShowAsTextAndAreFound) {
    SKIP_IF_USER_NAMESPACE_REFUSED();
    const std::string dir = fresh_dir("small");
    HubProcess hub;
    ASSERT_EQ(hub.start(), "");
    ASSERT_EQ(name_games(hub, {{"ABCD12345", "Star Rally", "", 0, 0}, {"EFGH67890", "Harbor Tactics", "", 0, 0}}), "");
    std::vector<TestClient> clients;
    ASSERT_EQ(enter_all(hub, HOSTILE_MEMBERS, clients), "");
    ASSERT_EQ(wait_for_page(hub, clients,
                            {root_line(5), game_line("Star Rally", 4), game_line("Harbor Tactics", 1),
                             "<user>&lt;b&gt;bold&lt;/b&gt; &amp; &lt;img src=x onerror=alert(1)&gt;</user>",
                             "<user>bytes \ufffd\ufffd end</user>"},
                            {}, 5),
              "");
    snapshot(hub, dir + "/www", "status.xml");
    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait_exit(), 0);
    run_checks("small", dir, dir + "/www");
}

// 1024 clients in three games, in groups of 8 and some in no group: 125 groups.
const std::vector<GameSpec> BUSY_GAMES = {
    {"ABCD12345", "Star Rally", "SR", 512, 62},
    {"EFGH67890", "Harbor Tactics", "HT", 320, 40},
    {"JKLM24680", "Moonfield", "MF", 192, 23},
};

std::vector<Member> busy_members() {
    std::vector<Member> members;
    for (const auto& g : BUSY_GAMES) {
        for (int i = 0; i < g.players; ++i) {
            char nick[32], group[16];
            snprintf(nick, sizeof nick, "player%04zu", members.size());
            snprintf(group, sizeof group, "%s%02d", g.group_prefix.c_str(), i / 8 + 1);
            members.push_back({nick, g.code, i < g.groups * 8 ? group : ""});
        }
    }
    members[700].nickname = "Marisol";
    return members;
}

TEST(BrowserChecks, AFullHubOverviewFirstFindAPlayerFoldAndRefresh) {
    SKIP_IF_USER_NAMESPACE_REFUSED();
    const std::string dir = fresh_dir("busy");
    const std::string www = dir + "/www";
    raise_test_file_limit();
    HubProcess hub;
    ASSERT_EQ(hub.start(), "");
    ASSERT_EQ(name_games(hub, BUSY_GAMES), "");
    const std::vector<Member> members = busy_members();
    ASSERT_EQ(members.size(), 1024u);
    ASSERT_FALSE(members[700].group.empty());
    std::vector<TestClient> clients;
    ASSERT_EQ(enter_all(hub, members, clients), "");
    ASSERT_EQ(wait_for_page(hub, clients,
                            {root_line(1024), game_line("Star Rally", 512), game_line("Harbor Tactics", 320),
                             game_line("Moonfield", 192), "<group name=\"SR62\" usercount=\"8\">",
                             "<group name=\"HT40\" usercount=\"8\">", "<group name=\"MF23\" usercount=\"8\">",
                             "<user>Marisol</user>"},
                            {}, 1000),
              "");
    // 125 groups and two Groupless lines.
    EXPECT_EQ(occurrences(hub.read_file("www/status.xml"), "<group name=\""), 127u);
    snapshot(hub, www, "status.xml");

    // The next page: group SR05 breaks up and one player in no group quits.
    for (int i = 32; i < 40; ++i) clients[static_cast<size_t>(i)].send_opcode(OP_LEAVE);
    clients[511].close();
    ASSERT_EQ(wait_for_page(hub, clients,
                            {root_line(1023), game_line("Star Rally", 511),
                             "<group name=\"Groupless\" usercount=\"23\" />"},
                            {"<group name=\"SR05\""}, 992),
              "");
    snapshot(hub, www, "status-next.xml");
    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait_exit(), 0);
    clients.clear();
    run_checks("busy", dir, www);
}

// A fleet.json beside the dashboard: the hubs' pages as one, each game with
// its hub, find across hubs, and a hub that cannot be fetched said plainly.
TEST(BrowserChecks, AFleetOfHubsOneNotAnswering) {
    SKIP_IF_USER_NAMESPACE_REFUSED();
    const std::string dir = fresh_dir("fleet");
    copy_shipped_files(dir + "/www");
    run_checks("fleet", dir, dir + "/www",
               {"fleet: summary with a hub down", "fleet: each hub, the one down plainly",
                "fleet: overview with the hub of each game", "fleet: find across hubs: count",
                "fleet: find across hubs: the member", "fleet: all up: summary", "fleet: all up: hubs",
                "fleet: all up: overview", "fleet: ?fleet=: hubs", "fleet: ?fleet= that cannot be read",
                "fleet: ?fleet= not from its own server: another server", "fleet: ?fleet= not from its own server: data:",
                "fleet: ?fleet= not from its own server: javascript:", "fleet: hubs not over http",
                "fleet: none answering"});
}

TEST(BrowserChecks, HugePagesCorruptStorageAndADayOfTrend) {
    SKIP_IF_USER_NAMESPACE_REFUSED();
    const std::string dir = fresh_dir("bad");
    copy_shipped_files(dir + "/www");
    std::vector<std::string> expected = {
        "bad: 10,000 groups: the overview",
        "bad: 10,000 groups: starts folded",
        "bad: 10,000 groups: read as XML reads it",
        "bad: 10,000 groups: opened, with the rest said",
        "bad: 10,000 groups: the last one found",
        "bad: near the hub's layout: the hub's layout",
        "bad: near the hub's layout: Windows line ends",
        "bad: near the hub's layout: a character reference",
        "bad: near the hub's layout: a line feed at the end",
        "bad: near the hub's layout: attributes the other way round",
        "bad: near the hub's layout: a user outside a group",
        "bad: near the hub's layout: an empty group named Groupless",
        "bad: near the hub's layout: cut",
    };
    for (const std::string& name : corrupt_storage_checks()) expected.push_back(name);
    for (const char* name : {"bad: trend: the ring keeps its size", "bad: trend: one slot a minute, the last day only",
                             "bad: trend: stored in under 256 KiB", "bad: trend: the refresh sampled on the injected clock",
                             "bad: trend: labelled with times", "bad: trend: one point a minute",
                             "bad: trend: a minute's samples averaged",
                             "bad: folding a game named __proto__, after a refresh",
                             "bad: folding a game named __proto__, after a reload",
                             "bad: folding a game named __proto__, stored", "bad: trend: games named like object properties",
                             "bad: trend: stored with those names", "bad: trend: those names after a reload"})
        expected.push_back(name);
    run_checks("bad", dir, dir + "/www", expected);
}

}  // namespace

// The shipped dashboard (index.html) and stylesheet (status.xsl) in a real
// browser: headless Chromium loads them from a static server on loopback,
// over a status.xml that the real hub wrote, and the test reads back the
// table that the browser built. Dumps and screenshots stay in the build
// directory (tests/browser/artefacts/) for a look by eye.
#include "browser_support.h"
#include "files.h"
#include "hub_process.h"
#include "test_client.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sqlite3.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string HEAD =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<?xml-stylesheet type=\"text/xsl\" href=\"status.xsl\"?>\n";

std::string tag(int i, const std::string& nickname) {
    char text[64];
    snprintf(text, sizeof text, " (MAC: 02:00:00:00:00:%02X - IP: 127.0.0.%d)", i, 10 + i);
    return nickname + text;
}

// A client of the real hub, logged in and possibly in a group.
struct Player {
    int index;
    std::string nickname;
    std::string code;
    std::string group;  // empty: stays in no group
};

const std::string EXPECTED_PAGE = HEAD +
    "<solvantrix usercount=\"7\">\n"
    "\t<game name=\"WXYZ67890\" usercount=\"2\">\n"
    "\t\t<group name=\"Explorer\" usercount=\"1\">\n"
    "\t\t\t<user>Dave</user>\n"
    "\t\t</group>\n"
    "\t\t<group name=\"Groupless\" usercount=\"1\" />\n"
    "\t</game>\n"
    "\t<game name=\"Star Rally &lt;Deluxe&gt;\" usercount=\"4\">\n"
    "\t\t<group name=\"blue\" usercount=\"1\">\n"
    "\t\t\t<user>&lt;b&gt;Eve&lt;/b&gt;</user>\n"
    "\t\t</group>\n"
    "\t\t<group name=\"red\" usercount=\"2\">\n"
    "\t\t\t<user>Bob</user>\n"
    "\t\t\t<user>Alice</user>\n"
    "\t\t</group>\n"
    "\t\t<group name=\"Groupless\" usercount=\"1\" />\n"
    "\t</game>\n"
    "</solvantrix>";

// What both views show of that page. A nickname that looks like markup is
// shown as the text it is.
const std::string EXPECTED_SUMMARY = "summary: Users connected: 7 \u00b7 Playing: 6 \u00b7 Games: 2 \u00b7 Not logged in: 1\n";
const std::string EXPECTED_TABLE =
    "Game | Players | Group | In group | Members\n"
    "WXYZ67890 | 2 | Explorer | 1 | Dave [host]\n"
    "No group | 1 | \u2014\n"
    "Star Rally <Deluxe> | 4 | blue | 1 | <b>Eve</b> [host]\n"
    "red | 2 | Bob, Alice [host]\n"
    "No group | 1 | \u2014\n";

const std::string EMPTY_SUMMARY = "summary: Users connected: 0 \u00b7 Playing: 0 \u00b7 Games: 0 \u00b7 Not logged in: 0\n";
const std::string EMPTY_TABLE = "Game | Players | Group | In group | Members\nNo games in play.\n";

// The state line of a dashboard that shows a page: only its time varies.
const std::regex SHOWN_STATE("state: Updated at [^;]+; refreshing every 5 seconds\\.\n");

// Splits the view into its state line and the rest.
std::pair<std::string, std::string> split_state(const std::string& view) {
    size_t at = view.find("state: ");
    if (at == std::string::npos) return {"", view};
    size_t end = view.find('\n', at);
    return {view.substr(at, end + 1 - at), view.substr(0, at) + view.substr(end + 1)};
}

TEST(Browser, DashboardAndStylesheetShowTheRealHubsPage) {
    SKIP_IF_USER_NAMESPACE_REFUSED();
    const std::string dir = fresh_dir("real");
    HubProcess hub;
    ASSERT_EQ(hub.start(), "");
    // The working directory got the shipped files next to the page.
    ASSERT_TRUE(fs::exists(hub.dir + "/www/index.html"));
    ASSERT_TRUE(fs::exists(hub.dir + "/www/status.xsl"));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((hub.dir + "/database.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO productids VALUES('ABCD12345', 'Star Rally <Deluxe>');", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);

    const Player players[] = {
        {1, "Alice", "ABCD12345", "red"},  {2, "Bob", "ABCD12345", "red"},
        {3, "Carol", "ABCD12345", ""},     {4, "Dave", "WXYZ67890", "Explorer"},
        {5, "<b>Eve</b>", "ABCD12345", "blue"}, {6, "Fay", "WXYZ67890", ""},
    };
    std::vector<TestClient> clients;
    for (const auto& p : players) {
        TestClient c = TestClient::connect_from("127.0.0." + std::to_string(10 + p.index), hub.port);
        ASSERT_TRUE(c.connected());
        MacAddress mac = make_mac(0x02, 0, 0, 0, 0, static_cast<uint8_t>(p.index));
        c.send(make_login(mac, p.nickname, p.code));
        ASSERT_TRUE(hub.wait_for_log(tag(p.index, p.nickname) + " started playing " + p.code + ".\n")) << hub.log();
        if (!p.group.empty()) {
            c.send(build_join_request(make_group_name(p.group)));
            ASSERT_TRUE(hub.wait_for_log(tag(p.index, p.nickname) + " joined " + p.code + " group " + p.group + ".\n"))
                << hub.log();
        }
        clients.push_back(std::move(c));
    }
    TestClient waiting = TestClient::connect_from("127.0.0.30", hub.port);
    ASSERT_TRUE(waiting.connected());
    ASSERT_TRUE(hub.wait_for_log("New Connection from 127.0.0.30.\n"));
    // The page is replaced whole, so it is either the old or the new one.
    std::string page;
    for (int i = 0; i < 500 && (page = hub.read_file("www/status.xml")) != EXPECTED_PAGE; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(page, EXPECTED_PAGE);

    // What the web server serves: the page as it is now, with the shipped files.
    const std::string www = dir + "/www";
    fs::copy(hub.dir + "/www", www);
    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait_exit(), 0);
    const std::string last_page = hub.read_file("www/status.xml");
    EXPECT_EQ(last_page, HEAD + "<solvantrix usercount=\"0\">\n</solvantrix>");
    fs::copy(hub.dir + "/www", dir + "/after-shutdown");

    WebServer server;
    ASSERT_EQ(static_server(server, dir), "");

    ASSERT_EQ(chromium(server.url("www/index.html"), dir, "dashboard", false), "");
    auto [state, rest] = split_state(view_text(dir + "/dashboard.html"));
    EXPECT_TRUE(std::regex_match(state, SHOWN_STATE)) << state;
    EXPECT_EQ(rest, EXPECTED_SUMMARY + EXPECTED_TABLE);
    ASSERT_EQ(chromium(server.url("www/index.html"), dir, "dashboard", true), "");

    ASSERT_EQ(chromium(server.url("www/status.xml"), dir, "stylesheet", false), "");
    EXPECT_EQ(view_text(dir + "/stylesheet.html"), EXPECTED_SUMMARY + EXPECTED_TABLE);
    ASSERT_EQ(chromium(server.url("www/status.xml"), dir, "stylesheet", true), "");

    // The last page, once every user was gone.
    ASSERT_EQ(chromium(server.url("after-shutdown/index.html"), dir, "dashboard-empty", false), "");
    auto [empty_state, empty_rest] = split_state(view_text(dir + "/dashboard-empty.html"));
    EXPECT_TRUE(std::regex_match(empty_state, SHOWN_STATE)) << empty_state;
    EXPECT_EQ(empty_rest, EMPTY_SUMMARY + EMPTY_TABLE);
    ASSERT_EQ(chromium(server.url("after-shutdown/status.xml"), dir, "stylesheet-empty", false), "");
    EXPECT_EQ(view_text(dir + "/stylesheet-empty.html"), EMPTY_SUMMARY + EMPTY_TABLE);
}

struct BadPageCase {
    const char* name;
    const char* content;  // null: no status.xml at all
    const char* state;
};

TEST(Browser, DashboardSaysWhyItHasNothingToShow) {
    SKIP_IF_USER_NAMESPACE_REFUSED();
    const std::string dir = fresh_dir("degraded");
    const BadPageCase cases[] = {
        {"missing", nullptr, "state: Cannot fetch status.xml (HTTP 404 File not found).\n"},
        {"empty", "", "state: status.xml is empty (the hub may not have written it yet).\n"},
        {"cut", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<solvantrix usercount=\"1\">\n\t<game name=\"AB",
         "state: status.xml is not well-formed XML.\n"},
        {"foreign", "<html><body>It works!</body></html>", "state: status.xml is not a hub status page.\n"},
    };
    for (const auto& k : cases) {
        copy_shipped_files(dir + "/" + k.name);
        if (k.content) write_file(dir + "/" + k.name + "/status.xml", k.content);
    }
    WebServer server;
    ASSERT_EQ(static_server(server, dir), "");
    for (const auto& k : cases) {
        ASSERT_EQ(chromium(server.url(std::string(k.name) + "/index.html"), dir, k.name, false), "");
        EXPECT_EQ(view_text(dir + "/" + k.name + ".html"), std::string("summary: \n") + k.state) << k.name;
    }
    ASSERT_EQ(chromium(server.url("missing/index.html"), dir, "missing", true), "");
}

TEST(Browser, DashboardRefreshesAndKeepsTheLastPageWhenItGoesAway) {
    SKIP_IF_USER_NAMESPACE_REFUSED();
    const std::string dir = fresh_dir("vanishing");
    const std::string www = dir + "/www";
    copy_shipped_files(www);
    write_file(www + "/status.xml", EXPECTED_PAGE);
    WebServer server;
    ASSERT_EQ(server.start({"python3", "-u", SOURCE_DIR + "/tests/browser/vanishing_server.py", www},
                           dir + "/server.log"),
              "");
    // Twelve seconds of page time: the first fetch and two refreshes.
    ASSERT_EQ(chromium(server.url("index.html"), dir, "vanishing", false, 12000), "");
    auto [state, rest] = split_state(view_text(dir + "/vanishing.html"));
    EXPECT_TRUE(std::regex_match(
        state, std::regex("state: Cannot fetch status\\.xml \\(HTTP 503 Service Unavailable\\)\\. "
                          "Showing the page of [^.]+\\.\n")))
        << state;
    EXPECT_EQ(rest, EXPECTED_SUMMARY + EXPECTED_TABLE);
    EXPECT_NE(read_file(dir + "/vanishing.html").find("<table class=\"status stale\">"), std::string::npos);
    ASSERT_EQ(chromium(server.url("index.html"), dir, "vanishing", true, 12000), "");
}

}  // namespace

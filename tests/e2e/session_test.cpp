// The real hub binary through one whole session: the start line and the
// empty page as written (in the platform's line ends), then login, a
// crosslinked login, join, scan, chat and leave with their exact packets
// and lines, and the page byte for byte while the group exists.
#include "files.h"
#include "hub_process.h"
#include "players.h"

#include <chrono>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <thread>


// Every line end of the expected text in the target's form.
static std::string as_written(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += hub_target().line_end;
        else out += c;
    }
    return out;
}

static void add_crosslink(const HubProcess& hub, const std::string& from, const std::string& to) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((hub.dir + "/database.db").c_str(), &db), SQLITE_OK);
    // The hub reads the catalogue as it starts (its bans, its first page):
    // an editor beside a running hub waits for its lock, as sqlite3's
    // .timeout does.
    sqlite3_busy_timeout(db, 5000);
    std::string sql = "INSERT INTO crosslinks(id_from, id_to) VALUES('" + from + "', '" + to + "');";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// The first page follows the first line (the loop writes it as it starts).
static std::string first_page(const HubProcess& hub) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string page;
    while ((page = ::read_file(hub.dir + "/www/status.xml")).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return page;
}

TEST(Session, StartLineAndEmptyPageAreWrittenInThePlatformsLineEnds) {
    HubProcess hub;
    ASSERT_EQ(hub.start(), "");
    EXPECT_EQ(hub.raw_log(), as_written(hub.start_line()));
    EXPECT_EQ(first_page(hub),
              as_written("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                         "<?xml-stylesheet type=\"text/xsl\" href=\"status.xsl\"?>\n"
                         "<solvantrix usercount=\"0\">\n"
                         "</solvantrix>"));
    hub.stop();
    EXPECT_EQ(hub.wait_exit(), 0);
    EXPECT_EQ(hub.raw_log(), as_written(hub.start_line() + "Shutting down... please wait.\nShutdown complete.\n"));
}

TEST(Session, LoginJoinScanChatAndLeaveWithTheirPacketsLinesAndPage) {
    HubProcess hub;
    ASSERT_EQ(hub.start(), "");
    add_crosslink(hub, "XLNK00001", CODE);
    ExpectedLog log{hub, hub.start_line()};
    Player ann = make_player(1, "Ann<&\"'");
    Player bea = make_player(2, "Bea");
    Player cy = make_player(3, "Cy");
    Player dee = make_player(4, "Dee");

    ASSERT_TRUE(enter(log, ann, true));
    ASSERT_TRUE(join(log, ann));
    ASSERT_TRUE(receives(ann, host_notice(ann)));
    ASSERT_TRUE(enter(log, bea, false));
    ASSERT_TRUE(join(log, bea));
    ASSERT_TRUE(receives(ann, peer_info(bea)));
    ASSERT_TRUE(receives(bea, concat({peer_info(ann), host_notice(ann)})));

    // A code crosslinked to the game's code plays in that game.
    ASSERT_TRUE(connect(log, dee));
    dee.client.send(make_login(dee.mac, dee.nickname, "XLNK00001"));
    ASSERT_TRUE(log.now("Crosslinked XLNK00001 to " + CODE + ".\n" + dee.tag() + " started playing " + CODE + ".\n"));

    ASSERT_TRUE(enter(log, cy, false));
    cy.client.send_opcode(OP_SCAN);
    ASSERT_TRUE(receives(cy, concat({scan_entry(GROUP, ann), scan_end()})));
    ASSERT_TRUE(log.now(cy.tag() + " requested information on 1 " + CODE + " groups.\n"));

    ann.client.send(build_chat_request("good game, all"));
    ASSERT_TRUE(receives(bea, chat_relay("good game, all", &ann)));
    ASSERT_TRUE(log.now(ann.tag() + " sent \"good game, all\" to 1 players in " + CODE + " group " + GROUP + ".\n"));

    EXPECT_EQ(hub.read_file("www/status.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<?xml-stylesheet type=\"text/xsl\" href=\"status.xsl\"?>\n"
              "<solvantrix usercount=\"4\">\n"
              "\t<game name=\"ABCD12345\" usercount=\"4\">\n"
              "\t\t<group name=\"LOBBY1\" usercount=\"2\">\n"
              "\t\t\t<user>Bea</user>\n"
              "\t\t\t<user>Ann&lt;&amp;&quot;'</user>\n"
              "\t\t</group>\n"
              "\t\t<group name=\"Groupless\" usercount=\"2\" />\n"
              "\t</game>\n"
              "</solvantrix>");

    ASSERT_TRUE(leave(log, bea));
    ASSERT_TRUE(receives(ann, peer_left(bea)));
    hub.stop();
    EXPECT_EQ(hub.wait_exit(), 0);
    EXPECT_EQ(hub.log(), log.text + "Shutting down... please wait.\n" + cy.tag() + " stopped playing " + CODE +
                             ".\n" + dee.tag() + " stopped playing " + CODE + ".\n" + bea.tag() +
                             " stopped playing " + CODE + ".\n" + ann.tag() + " left " + CODE + " group " + GROUP +
                             ".\n" + ann.tag() + " stopped playing " + CODE + ".\nShutdown complete.\n");
    EXPECT_TRUE(receives_then_closed(ann, shutdown_notice()));
    EXPECT_EQ(hub.read_file("www/status.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<?xml-stylesheet type=\"text/xsl\" href=\"status.xsl\"?>\n"
              "<solvantrix usercount=\"0\">\n"
              "</solvantrix>");
}

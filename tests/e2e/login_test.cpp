// The real hub binary: login against a real catalogue file, the idle limit
// in real time, and the opcodes that a logged-in user may not send.
#include "hub_process.h"
#include "players.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <vector>

static const std::string STOP_LINE = "Shutting down... please wait.\n";
static const std::string LAST_LINE = "Shutdown complete.\n";

// Rows of productids in the hub's catalogue, as "id=name".
static std::vector<std::string> product_rows(const HubProcess& hub) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((hub.dir + "/database.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT id, name FROM productids ORDER BY rowid;", -1, &stmt, nullptr) ==
            SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                auto text = [&](int column) {
                    const unsigned char* v = sqlite3_column_text(stmt, column);
                    return v ? std::string(reinterpret_cast<const char*>(v)) : std::string("NULL");
                };
                rows.push_back(text(0) + "=" + text(1));
            }
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return rows;
}

// With the shipped catalogue, the first login of an unknown code registers it
// (name equal to id) and the second does not; without any catalogue file the
// logins go on all the same. Closing the connection ends the game.
TEST(Login, RealCatalogueRegistersAnUnknownCodeOnceAndCloseStopsPlaying) {
    for (bool prepared : {true, false}) {
        SCOPED_TRACE(prepared ? "prepared working directory" : "no database.db, no www/");
        HubProcess hub;
        ASSERT_EQ(hub.start(prepared), "");
        ExpectedLog log{hub, hub.start_line()};
        Player first = make_player(1, "First");
        Player second = make_player(2, "Second");
        ASSERT_TRUE(enter(log, first, prepared));
        ASSERT_TRUE(enter(log, second, false));
        if (prepared) {
            EXPECT_EQ(product_rows(hub), std::vector<std::string>{"ABCD12345=ABCD12345"});
        } else {
            EXPECT_EQ(product_rows(hub), std::vector<std::string>{});
        }
        first.client.close();
        ASSERT_TRUE(log.now(first.tag() + " stopped playing ABCD12345.\n"));
        second.client.close();
        ASSERT_TRUE(log.now(second.tag() + " stopped playing ABCD12345.\n"));
        // A fresh game for the same code: known now, so nothing is added.
        Player third = make_player(3, "Third");
        ASSERT_TRUE(enter(log, third, false));
        hub.signal(SIGINT);
        EXPECT_EQ(hub.wait_exit(), 0);
        EXPECT_EQ(hub.log(), log.text + STOP_LINE + third.tag() + " stopped playing ABCD12345.\n" + LAST_LINE);
        EXPECT_TRUE(receives_then_closed(third, {}));
    }
}

// A logged-in client that pings every two seconds outlives the idle limit in
// real time, while one that stays silent after its login is dropped at it
// (whole seconds: after 14 to 15 seconds, plus at most a pass).
TEST(Login, PingsKeepALoggedInClientPastTheIdleLimit) {
    HubProcess hub;
    ASSERT_EQ(hub.start(), "");
    ExpectedLog log{hub, hub.start_line()};
    Player pinger = make_player(1, "Pinger");
    Player silent = make_player(2, "Silent");
    ASSERT_TRUE(enter(log, pinger, true));
    ASSERT_TRUE(connect(log, silent));
    auto silent_login = std::chrono::steady_clock::now();
    ASSERT_TRUE(login(log, silent, false));

    const std::string pinger_stopped = pinger.tag() + " stopped playing ABCD12345.\n";
    const std::string silent_stopped = silent.tag() + " stopped playing ABCD12345.\n";
    auto seconds_since = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    };
    double silent_dropped_after = -1;
    for (int ping = 0; ping < 12 && seconds_since(silent_login) < 17.0; ++ping) {
        pinger.client.send_opcode(OP_PING);
        // At most two seconds to the next ping, spent watching the log.
        if (silent_dropped_after < 0) {
            if (hub.wait_for_log(silent_stopped, 2000)) silent_dropped_after = seconds_since(silent_login);
        } else {
            ASSERT_FALSE(hub.wait_for_log(pinger_stopped, 2000)) << "after " << seconds_since(silent_login) << " s";
        }
    }
    ASSERT_GE(seconds_since(silent_login), 17.0);
    EXPECT_GE(silent_dropped_after, 14.0);
    EXPECT_LE(silent_dropped_after, 16.5);
    ASSERT_TRUE(log.now(silent_stopped));
    EXPECT_TRUE(receives_then_closed(silent, {}));

    // Still served: a scan is answered.
    pinger.client.send_opcode(OP_SCAN);
    ASSERT_TRUE(receives(pinger, scan_end()));
    ASSERT_TRUE(log.now(pinger.tag() + " requested information on 0 ABCD12345 groups.\n"));
    pinger.client.close();
    ASSERT_TRUE(log.now(pinger_stopped));
}

// Opcodes the Logged-In state does not allow, a second login among them:
// the line, the drop and the closed connection.
TEST(Login, LoggedInStateRefusesOpcodesWithItsLine) {
    struct Case {
        const char* name;
        Bytes sent;
        const char* opcode_text;
    };
    const Case cases[] = {
        {"scan end", {0x05}, "0x05"},
        {"host notice", {0x06}, "0x06"},
        {"second login", packet_bytes(make_login(make_mac(0x02, 0, 0, 0, 0, 0x7F), "Again", CODE)), "0x01"},
    };
    HubProcess hub;
    ASSERT_EQ(hub.start(), "");
    ExpectedLog log{hub, hub.start_line()};
    int n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Player p = make_player(n, "Player" + std::to_string(n));
        ASSERT_TRUE(enter(log, p, n == 1));
        ++n;
        p.client.send_bytes(c.sent);
        ASSERT_TRUE(log.now(std::string("Invalid Opcode ") + c.opcode_text + " in Logged-In State from " + p.tag() +
                            ".\n" + p.tag() + " stopped playing ABCD12345.\n"));
        EXPECT_TRUE(p.client.closed_by_peer());
    }
    hub.stop();
    EXPECT_EQ(hub.wait_exit(), 0);
    EXPECT_EQ(hub.log(), log.text + STOP_LINE + LAST_LINE);
}

// Four real hubs on one machine, each on its own port and in its own
// working directory: each says its own port, reads its own catalogue and
// writes its own page, and one client address may be in all four at once.
#include "hub_process.h"
#include "http_client.h"
#include "players.h"
#include "proxies.h"

#include <array>
#include <climits>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

namespace {

// Gives the catalogue in dir a display name for the players' game.
bool name_game(const std::string& dir, const std::string& name) {
    sqlite3* db = nullptr;
    bool done = sqlite3_open((dir + "/database.db").c_str(), &db) == SQLITE_OK;
    const std::string sql = "INSERT INTO productids(id, name) VALUES('" + CODE + "', '" + name + "');";
    done = done && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return done;
}

// The descriptors of process pid, each as "N -> what it names".
std::vector<std::string> descriptors_of(pid_t pid) {
    std::vector<std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* entry = readdir(d)) {
        if (entry->d_name[0] == '.') continue;
        char target[PATH_MAX];
        ssize_t n = readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        out.push_back(std::string(entry->d_name) + " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0));
    }
    closedir(d);
    return out;
}

// Several hubs started from one test each get their log as standard output
// and nothing else of the test's: a log file left open in one hub would
// keep the file busy after the test and count against its 1024 players.
TEST(SeveralHubs, EachHubHoldsItsLogOnlyAsStandardOutput) {
    HubProcess hub;
    hub.args = {"--listen", "127.0.0.1:0"};
    ASSERT_EQ(hub.start_listening(), "");
    std::vector<std::string> log_holders;
    for (const std::string& fd : descriptors_of(hub.pid))
        if (fd.size() > hub.log_path.size() &&
            fd.compare(fd.size() - hub.log_path.size(), hub.log_path.size(), hub.log_path) == 0)
            log_holders.push_back(fd);
    EXPECT_EQ(log_holders, std::vector<std::string>{"1 -> " + hub.log_path});
    hub.stop();
    EXPECT_EQ(hub.wait_exit(), 0);
}

TEST(SeveralHubs, FourSideBySideEachWithItsOwnPortPageAndCatalogue) {
    constexpr int HUBS = 4;
    std::array<HubProcess, HUBS> hubs;
    std::array<Player, HUBS> players;
    for (int i = 0; i < HUBS; ++i) {
        const unsigned port = free_loopback_port();
        hubs[i].args = {"--listen", "127.0.0.1:" + std::to_string(port)};
        ASSERT_EQ(hubs[i].start_listening(), "");
        EXPECT_EQ(hubs[i].log(), "Listening for Connections on TCP Port " + std::to_string(port) + ".\n");
        ASSERT_TRUE(name_game(hubs[i].dir, "Rally " + std::to_string(i + 1)));
        // The same address and MAC everywhere: only the nickname differs.
        players[i] = make_player(1, "Driver" + std::to_string(i + 1));
    }
    for (int i = 0; i < HUBS; ++i) {
        ExpectedLog log{hubs[i], hubs[i].log()};
        Player& p = players[i];
        p.client = TestClient::connect_from(p.ip, hubs[i].port);
        ASSERT_TRUE(log.now("New Connection from " + p.ip + ".\n"));
        ASSERT_TRUE(login(log, p, false));
        ASSERT_TRUE(join(log, p));
        ASSERT_TRUE(receives(p, host_notice(p)));
    }
    for (int i = 0; i < HUBS; ++i) {
        const std::string page =
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<?xml-stylesheet type=\"text/xsl\" href=\"status.xsl\"?>\n"
                  "<solvantrix usercount=\"1\">\n"
                  "\t<game name=\"Rally " + std::to_string(i + 1) + "\" usercount=\"1\">\n"
                  "\t\t<group name=\"LOBBY1\" usercount=\"1\">\n"
                  "\t\t\t<user>Driver" + std::to_string(i + 1) + "</user>\n"
                  "\t\t</group>\n"
                  "\t</game>\n"
                  "</solvantrix>";
        EXPECT_EQ(page_once(hubs[i], page), page) << "hub " << i + 1;
        hubs[i].stop();
    }
    for (int i = 0; i < HUBS; ++i) {
        EXPECT_EQ(hubs[i].wait_exit(), 0);
        const std::string tag = players[i].tag();
        EXPECT_EQ(hubs[i].log(), "Listening for Connections on TCP Port " + std::to_string(hubs[i].port) + ".\n" +
                                     "New Connection from 127.0.0.11.\n" + tag + " started playing ABCD12345.\n" +
                                     tag + " joined ABCD12345 group LOBBY1.\n" +
                                     "Shutting down... please wait.\n" + tag + " left ABCD12345 group LOBBY1.\n" +
                                     tag + " stopped playing ABCD12345.\nShutdown complete.\n")
            << "hub " << i + 1;
    }
}

}  // namespace

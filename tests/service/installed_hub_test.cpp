// The installed hub as the service runs it: the installed first-run step
// prepares an empty state directory, the hub starts there with no
// arguments, a client logs in, SIGTERM stops it with status 0, and the step
// run again before the next start leaves the used directory as it is.
#include "hub/hub.h"
#include "hub_process.h"
#include "installed_tree.h"
#include "test_client.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

// The installed binary in a directory of our choosing, with no arguments,
// so on port 27312: only in a network namespace of the test's own.
struct InstalledHub {
    pid_t pid = -1;
    std::string log_path;

    ~InstalledHub() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // Returns an error message, empty once the hub listens.
    std::string start(const std::string& binary, const std::string& dir, const std::string& log) {
        std::string failed = own_network_namespace();
        if (!failed.empty()) return failed;
        log_path = log;
        ChildOptions o;
        o.dir = dir;
        o.output_file = log_path;
        pid = start_child({binary}, o);
        if (!wait_for_log("Listening for Connections on TCP Port 27312.\n"))
            return "the installed hub did not start; its output:\n" + read_file(log_path);
        return "";
    }

    bool wait_for_log(const std::string& text) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (read_file(log_path).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Exit status, or -1 for a death by signal or no exit within 10 seconds.
    int wait_exit() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

static std::string product_rows(const std::string& db_path) {
    sqlite3* db = nullptr;
    std::string rows;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT id || '=' || name FROM productids;", -1, &stmt, nullptr) == SQLITE_OK)
            while (sqlite3_step(stmt) == SQLITE_ROW)
                rows += std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) + ";";
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return rows;
}

TEST(InstalledHub, PreparedStateDirectoryServesALoginAndSigtermStopsIt) {
    SKIP_IF_USER_NAMESPACE_REFUSED();
    const InstalledTree& tree = installed_tree();
    ASSERT_EQ(tree.error, "");
    std::string base = make_temp_dir("service");
    std::string state = base + "/solvantrix-hub";
    fs::create_directory(state);  // as StateDirectory= hands it over: empty

    // ExecStartPre=: no arguments but the share directory, which the service
    // gets built in and this DESTDIR installation has to name.
    ProgramResult first = run_program({tree.prepare(), "--share", tree.share()}, state);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.out.substr(0, first.out.find('\n') + 1),
              "Created database.db from " + tree.share() + "/catalogue.sql.\n");

    InstalledHub hub;
    ASSERT_EQ(hub.start(tree.hub(), state, base + "/journal"), "");
    TestClient client = TestClient::connect_from("127.0.0.21", HUB_PORT);
    ASSERT_TRUE(client.connected());
    LoginRequest login = make_login(make_mac(0x02, 0, 0, 0, 0, 0x15), "Operator", "ABCD12345");
    ASSERT_EQ(sizeof login, 144u);
    client.send(login);
    const std::string tag = "Operator (MAC: 02:00:00:00:00:15 - IP: 127.0.0.21)";
    ASSERT_TRUE(hub.wait_for_log(tag + " started playing ABCD12345.\n")) << read_file(hub.log_path);
    // The hub works in the prepared directory: its catalogue and www/.
    EXPECT_EQ(product_rows(state + "/database.db"), "ABCD12345=ABCD12345;");
    EXPECT_EQ(mode_of(state + "/www/status.xml"), 0644);

    kill(hub.pid, SIGTERM);
    EXPECT_EQ(hub.wait_exit(), 0);
    EXPECT_EQ(read_file(hub.log_path), "Listening for Connections on TCP Port 27312.\n"
                                       "New Connection from 127.0.0.21.\n"
                                       "Added Unknown Product ID ABCD12345 to Database.\n" +
                                           tag + " started playing ABCD12345.\n" +
                                           "Shutting down... please wait.\n" + tag +
                                           " stopped playing ABCD12345.\n"
                                           "Shutdown complete.\n");
    EXPECT_TRUE(client.closed_by_peer());

    // The next start's ExecStartPre= finds everything in place.
    std::string page = read_file(state + "/www/status.xml");
    ProgramResult again = run_program({tree.prepare(), "--share", tree.share()}, state);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(product_rows(state + "/database.db"), "ABCD12345=ABCD12345;");
    EXPECT_EQ(read_file(state + "/www/status.xml"), page);
}

// The real hub with --control and solvantrix-hub-ctl: the client's output and
// exit status, the socket's life with the process, a path that is taken,
// and a hub without --control that opens nothing more than before.
#include "files.h"
#include "hub_process.h"
#include "test_client.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

struct CtlRun {
    int status;
    std::string out, err;
};

// Runs solvantrix-hub-ctl in dir with the words (each quoted for the shell)
// and the given standard input.
CtlRun run_ctl(const std::string& dir, const std::vector<std::string>& words, const std::string& input = "") {
    write_file(dir + "/ctl.in", input);
    std::string line = "cd '" + dir + "' && '" SOLVANTRIX_CTL_BINARY "'";
    for (const std::string& w : words) line += " '" + w + "'";
    line += " <ctl.in >ctl.out 2>ctl.err";
    int status = std::system(line.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(dir + "/ctl.out"), read_file(dir + "/ctl.err")};
}

// The sockets among a process's open descriptors.
int socket_count(pid_t pid) {
    int count = 0;
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fd_dir)) {
        std::error_code error;
        std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.rfind("socket:", 0) == 0) ++count;
    }
    return count;
}

TEST(Ctl, RunsACommandFromItsCommandLineOrEachLineOfItsInput) {
    HubProcess hub;
    hub.args = {"--listen", "127.0.0.1:0", "--control", "control.sock"};
    ASSERT_EQ(hub.start_listening(), "");
    ASSERT_TRUE(hub.wait_for_log("Control Socket at control.sock.\n"));
    CtlRun info = run_ctl(hub.dir, {"--socket", "control.sock", "show", "info"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out.substr(0, info.out.find("uptime")), "version: 1.0\n");
    EXPECT_NE(info.out.find("\nusers: 0\ngames: 0\npending: 0\ndraining: no\nbans: 0\n"), std::string::npos) << info.out;
    EXPECT_EQ(info.err, "");
    CtlRun script = run_ctl(hub.dir, {"--socket=control.sock"}, "drain on\n\nshow games\ndrain off\nkick Nobody\nshow info\n");
    // It stops at the first error.
    EXPECT_EQ(script.status, 1);
    EXPECT_EQ(script.out, "Draining is on.\n# game\tplayers\tgroups\nDraining is off.\n");
    EXPECT_EQ(script.err, "solvantrix-hub-ctl: no user is Nobody\n");
    CtlRun bad = run_ctl(hub.dir, {"--socket", "control.sock", "drain", "maybe"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "solvantrix-hub-ctl: drain takes on or off\n");
    // A player is still served while operators come and go.
    TestClient player = TestClient::connect_from("127.0.0.5", hub.port);
    ASSERT_TRUE(player.connected());
    ASSERT_TRUE(hub.wait_for_log("New Connection from 127.0.0.5.\n"));
    hub.stop();
    EXPECT_EQ(hub.wait_exit(), 0);
    EXPECT_EQ(hub.log(), "Listening for Connections on TCP Port " + std::to_string(hub.port) +
                             ".\nControl Socket at control.sock.\nOperator uid " + std::to_string(geteuid()) +
                             " turned draining on.\nOperator uid " + std::to_string(geteuid()) + " turned draining off.\nNew Connection from 127.0.0.5.\nShutting down... please wait.\n"
                             "Dropped Connection to 127.0.0.5.\nShutdown complete.\n");
    struct stat entry {};
    EXPECT_NE(lstat((hub.dir + "/control.sock").c_str(), &entry), 0) << "the socket outlived the hub";
    CtlRun gone = run_ctl(hub.dir, {"--socket", "control.sock", "show", "info"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.err, "solvantrix-hub-ctl: cannot connect to 'control.sock': No such file or directory\n");
}

// The moderation guide's socat line, with the test's socket for the
// packaged path.
TEST(Ctl, TheGuidesSocatRecipeGetsTheReply) {
    std::istringstream guide(read_file(SOLVANTRIX_SOURCE_DIR "/docs/moderation.md"));
    std::string recipe;
    for (std::string line; std::getline(guide, line);)
        if (line.rfind("    echo \"show info\" | socat ", 0) == 0) recipe = line.substr(4);
    ASSERT_NE(recipe, "") << "docs/moderation.md has no socat line";
    const std::string packaged = "/run/solvantrix-hub/control.sock";
    ASSERT_NE(recipe.find(packaged), std::string::npos) << recipe;
    HubProcess hub;
    hub.args = {"--listen", "127.0.0.1:0", "--control", "control.sock"};
    ASSERT_EQ(hub.start_listening(), "");
    ASSERT_TRUE(hub.wait_for_log("Control Socket at control.sock.\n"));
    recipe.replace(recipe.find(packaged), packaged.size(), hub.dir + "/control.sock");
    std::string command = "cd '" + hub.dir + "' && " + recipe + " >socat.out 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << read_file(hub.dir + "/socat.out");
    std::string out = read_file(hub.dir + "/socat.out");
    EXPECT_EQ(out.substr(0, out.find("uptime")), "version: 1.0\n");
    EXPECT_EQ(out.substr(out.find("\nusers")), "\nusers: 0\ngames: 0\npending: 0\ndraining: no\nbans: 0\n\n");
    hub.stop();
    EXPECT_EQ(hub.wait_exit(), 0);
}

TEST(Ctl, AHubWhoseControlPathIsTakenDoesNotStart) {
    HubProcess hub;
    hub.capture_errors = true;
    hub.args = {"--listen", "127.0.0.1:0", "--control", "database.db"};
    std::string started = hub.start_listening();
    EXPECT_NE(started, "");
    EXPECT_EQ(hub.wait_exit(), 1);
    EXPECT_EQ(hub.raw_errors(), "solvantrix-hub: --control: 'database.db' exists and is not a socket\n");
    EXPECT_EQ(hub.log(), "");
}

// A listening socket at path, as a service manager makes one: mode 0600
// here, so that a socket the hub made anew would show as another mode.
int manager_socket(const std::string& path) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.data(), path.size());
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 4) != 0 ||
        chmod(path.c_str(), 0600) != 0)
        return -1;
    return s;
}

// A service manager hands the hub the socket it made, on descriptor 3 with
// LISTEN_PID and LISTEN_FDS: the hub serves it as it is and leaves it at its
// path when it ends. Variables meant for another process are not taken, and
// the manager's live socket then stops the start as any live socket does.
TEST(Ctl, TakesTheSocketItsServiceManagerHandsOver) {
    struct Case {
        std::string listen_pid;  // as the shell that becomes the hub gives it
        bool taken;
    };
    const Case cases[] = {{"$$", true}, {"1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listen_pid);
        std::string dir = make_temp_directory("solvantrix-handed");
        ASSERT_NE(dir, "");
        std::string path = dir + "/control.sock";
        int made = manager_socket(path);
        ASSERT_GE(made, 0) << strerror(errno);
        struct stat before {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        int handed = fcntl(made, F_DUPFD, 20);  // without close-on-exec, for the shell to put on 3
        ASSERT_GE(handed, 20);
        HubProcess hub;
        hub.capture_errors = true;
        hub.launcher = {"/bin/bash", "-c",
                        "export LISTEN_PID=" + c.listen_pid + " LISTEN_FDS=1; exec \"$0\" \"$@\" 3<&" +
                            std::to_string(handed) + " " + std::to_string(handed) + "<&-"};
        hub.args = {"--listen", "127.0.0.1:0", "--control", path};
        std::string started = hub.start_listening();
        close(handed);
        if (c.taken) {
            ASSERT_EQ(started, "");
            ASSERT_TRUE(hub.wait_for_log("Control Socket at " + path + ".\n"));
            CtlRun info = run_ctl(dir, {"--socket", path, "drain", "on"});
            EXPECT_EQ(info.status, 0) << info.err;
            EXPECT_EQ(info.out, "Draining is on.\n");
            hub.stop();
            EXPECT_EQ(hub.wait_exit(), 0);
            EXPECT_EQ(hub.log(), hub.start_line() + "Control Socket at " + path + ".\nOperator uid " +
                                     std::to_string(geteuid()) + " turned draining on.\n"
                                     "Shutting down... please wait.\nShutdown complete.\n");
            EXPECT_EQ(hub.raw_errors(), "");
        } else {
            EXPECT_NE(started, "");
            EXPECT_EQ(hub.wait_exit(), 1);
            EXPECT_EQ(hub.raw_errors(), "solvantrix-hub: --control: '" + path + "' is the socket of a running program\n");
        }
        // The manager's socket is still there, still the same one.
        struct stat after {};
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode & 07777, 0600u);
        close(made);
        std::filesystem::remove_all(dir);
    }
}

TEST(Ctl, AHubWithoutControlHoldsOnlyItsListenerAndItsPlayers) {
    HubProcess hub;
    hub.args = {"--listen", "127.0.0.1:0"};
    ASSERT_EQ(hub.start_listening(), "");
    EXPECT_EQ(socket_count(hub.pid), 1);
    TestClient player = TestClient::connect_from("127.0.0.5", hub.port);
    ASSERT_TRUE(hub.wait_for_log("New Connection from 127.0.0.5.\n"));
    EXPECT_EQ(socket_count(hub.pid), 2);
    hub.stop();
    EXPECT_EQ(hub.wait_exit(), 0);
}

}  // namespace

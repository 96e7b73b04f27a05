// The control socket itself: where and how it is made, who may connect, and
// what it does with input that is not a good command. In every case of bad
// input the hub goes on serving its players.
#include "control_client.h"

#include "files.h"
#include "wire.h"

#include "hub/control.h"
#include <filesystem>
#include "platform/control.h"

#include <cerrno>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {


const std::string CODE = "ABCD12345";

class ControlSocketTest : public ControlFixture {
protected:
    // A player's scan is answered: the hub still serves players.
    void expect_player_served(TestClient& player) {
        player.send_opcode(OP_SCAN);
        pass();
        EXPECT_EQ(player.read_available(20), scan_end());
    }
};

TEST_F(ControlSocketTest, SocketIsMadeWithModeSixSixtyAndRemovedAtShutdown) {
    struct stat entry {};
    ASSERT_EQ(lstat(socket_path.c_str(), &entry), 0);
    EXPECT_TRUE(S_ISSOCK(entry.st_mode));
    EXPECT_EQ(entry.st_mode & 07777, 0660u);
    ControlClient c = operator_connect();
    control_shutdown();
    EXPECT_NE(lstat(socket_path.c_str(), &entry), 0);
    EXPECT_TRUE(c.closed_by_peer());
}

TEST(ControlSocketPath, RefusesAnythingButAStaleSocket) {
    std::string dir = make_temp_directory("solvantrix-control");
    ASSERT_NE(dir, "");
    std::string file = dir + "/file", directory = dir + "/directory", live = dir + "/live", stale = dir + "/stale";
    write_file(file, "operator notes\n");
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    std::string problem;
    Socket live_socket = control_listen(live, problem);
    ASSERT_NE(live_socket, INVALID_SOCKET_HANDLE) << problem;
    Socket stale_socket = control_listen(stale, problem);
    ASSERT_NE(stale_socket, INVALID_SOCKET_HANDLE) << problem;
    net_close(stale_socket);  // closed but left on disk, as by a hub that was killed
    const std::pair<std::string, std::string> refused[] = {
        {file, "'" + file + "' exists and is not a socket"},
        {directory, "'" + directory + "' exists and is not a socket"},
        {live, "'" + live + "' is the socket of a running program"},
        {dir + "/" + std::string(120, 'x'), "'" + dir + "/" + std::string(120, 'x') +
                                                "' is empty or longer than 107 bytes"},
        {dir + "/missing/control.sock", "cannot bind '" + dir + "/missing/control.sock': No such file or directory"},
    };
    for (const auto& [path, expected] : refused) {
        SCOPED_TRACE(path);
        problem.clear();
        EXPECT_EQ(control_listen(path, problem), INVALID_SOCKET_HANDLE);
        EXPECT_EQ(problem, expected);
    }
    EXPECT_EQ(read_file(file), "operator notes\n");
    problem.clear();
    Socket replaced = control_listen(stale, problem);
    EXPECT_NE(replaced, INVALID_SOCKET_HANDLE) << problem;
    control_close(replaced, stale);
    control_close(live_socket, live);
    std::filesystem::remove_all(dir);
}

// Connects from a child process running as nobody (uid and gid 65534), with
// the supplementary groups given; returns 0 or the connect's errno.
int connect_as_nobody(const std::string& path, const std::vector<gid_t>& groups) {
    pid_t child = fork();
    if (child == 0) {
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(200);
        ControlClient c = ControlClient::connect_to(path);
        _exit(c.fd >= 0 ? 0 : errno);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

TEST_F(ControlSocketTest, OnlyTheOwnerAndTheGroupMayConnect) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    const gid_t OPERATORS = 54321;  // a group no user on the machine has
    ASSERT_EQ(chown(socket_path.c_str(), 0, OPERATORS), 0);
    EXPECT_EQ(connect_as_nobody(socket_path, {}), EACCES);
    EXPECT_EQ(connect_as_nobody(socket_path, {65534}), EACCES);
    EXPECT_EQ(connect_as_nobody(socket_path, {OPERATORS}), 0);
}

TEST_F(ControlSocketTest, BadLinesGetOneErrorLineAndTheConnectionStaysOpen) {
    TestClient player = login(1, "Yara", CODE, client_mac(1));
    ControlClient c = operator_connect();
    const std::pair<std::string, std::string> cases[] = {
        {std::string(1025, 'a'), "error: line longer than 1024 bytes\n\n"},
        {std::string(5000, 'b'), "error: line longer than 1024 bytes\n\n"},
        {std::string("show\0info", 9), "error: the line holds a byte that is not text\n\n"},
        {"\x01\x02\x03\xFF", "error: the line holds a byte that is not text\n\n"},
        {"show info\x1B[2J", "error: the line holds a byte that is not text\n\n"},
        {"launch missiles", "error: unknown command 'launch' (try help)\n\n"},
        {"\xC3\xA9t\xC3\xA9", "error: unknown command '\xC3\xA9t\xC3\xA9' (try help)\n\n"},
    };
    for (const auto& [line, reply] : cases) {
        SCOPED_TRACE(line.substr(0, 20));
        EXPECT_EQ(command(c, line), reply);
        expect_player_served(player);
        take_log();
    }
    // A line of exactly 1024 bytes is a line; its CR LF end is taken as well.
    EXPECT_EQ(command(c, "announce " + std::string(1014, 'x') + "\r"),
              "error: an announcement has at most 63 bytes, this one 1014\n\n");
    EXPECT_EQ(command(c, "drain off"), "Draining is off.\n\n");
    EXPECT_EQ(take_log(), "Operator uid " + std::to_string(geteuid()) + " turned draining off.\n");
}

TEST_F(ControlSocketTest, SeveralCommandsInOneReadAreAnsweredInOrder) {
    ControlClient c = operator_connect();
    EXPECT_EQ(command(c, "drain on\n\ndrain off\nshow games"),
              "Draining is on.\n\nDraining is off.\n\n# game\tplayers\tgroups\n\n");
}

TEST_F(ControlSocketTest, HalfALineThenSilenceIsClosedAfterSixtySeconds) {
    TestClient player = login(1, "Yara", CODE, client_mac(1));
    ControlClient c = operator_connect();
    c.send_text("show in");
    pass();
    // The player keeps itself alive meanwhile.
    for (int second = 0; second < 59; second += 10) {
        advance_time(second + 10 <= 59 ? 10 : 59 - second);
        expect_player_served(player);
    }
    EXPECT_FALSE(c.closed_by_peer());
    take_log();
    advance_time(1);
    pass();
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_EQ(take_log(), "");
    // Its slot is free again.
    ControlClient next = operator_connect();
    EXPECT_EQ(command(next, "drain off"), "Draining is off.\n\n");
}

TEST_F(ControlSocketTest, AFifthConnectionGetsOneLineAndIsClosed) {
    TestClient player = login(1, "Yara", CODE, client_mac(1));
    std::vector<ControlClient> four;
    for (int i = 0; i < 4; ++i) four.push_back(operator_connect());
    ControlClient fifth = operator_connect();
    EXPECT_EQ(fifth.read_now(), "error: too many control connections (at most 4)\n\n");
    EXPECT_TRUE(fifth.closed_by_peer());
    for (ControlClient& c : four) EXPECT_EQ(command(c, "drain off"), "Draining is off.\n\n");
    expect_player_served(player);
    four[2].close();
    pass();
    ControlClient again = operator_connect();
    EXPECT_EQ(command(again, "drain off"), "Draining is off.\n\n");
}

TEST_F(ControlSocketTest, AReaderThatNeverReadsIsClosedOnceItsRepliesReachTheCap) {
    TestClient player = login(1, "Yara", CODE, client_mac(1));
    ControlClient c = operator_connect();
    int buffer = 4096;
    setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // Each pass reads up to 1 KiB of commands: 204 "help" lines, whose
    // replies are about 66 KB. The cap is 1 MiB, plus what the socket holds.
    std::string lines;
    for (int i = 0; i < 204; ++i) lines += "help\n";
    bool closed = false;
    int passes = 0;
    for (; passes < 400 && !closed; ++passes) {
        // Once the hub has closed its end, a send fails with EPIPE.
        closed = send(c.fd, lines.data(), lines.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EPIPE;
        pass();
    }
    EXPECT_TRUE(closed);
    EXPECT_GT(passes, 10) << "closed before its replies could reach the cap";
    expect_player_served(player);
}

}  // namespace

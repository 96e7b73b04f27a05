// The real binary's command line: exit statuses, the one line on standard
// error, nothing on standard output for a failure, and the start line with
// the port actually bound.
#include "files.h"
#include "hub_process.h"
#include "test_client.h"

#include "hub/options.h"

#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A hub run in a fresh directory with www/ (no catalogue needed).
struct CommandLineRun {
    HubProcess hub;

    // Everything is set on hub before spawn(), so the child starts with its own directory,
    // arguments and error capture already in place.
    explicit CommandLineRun(std::vector<std::string> args) {
        hub.dir = make_temp_directory("solvantrix-cli");
        std::filesystem::create_directory(hub.dir + "/www");
        hub.args = std::move(args);
        hub.capture_errors = true;
        hub.spawn();
    }
    // www/ is created empty for each run, so a status.xml found there can only have come from that
    // hub.
    bool page_written() const { return std::filesystem::exists(hub.dir + "/www/status.xml"); }
};

// A loopback socket listening on a port the system chose: that port is taken.
struct TakenPort {
    // The socket has to stay open for as long as the port must be refused to others.
    int fd = -1;
    // Stays 0 if any step of the constructor fails; the tests assert on that before they use the
    // port.
    uint16_t port = 0;
    TakenPort() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so sin_port is 0, which asks the system for any free port.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        // The chain stops at the first failure. getsockname() must come last: it overwrites sa
        // with the address really bound, and before bind() there is no port to read.
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 1) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            return;
        port = ntohs(sa.sin_port);
    }
    // In the tests this object is declared before the run, so it is destroyed after it and the
    // port stays taken throughout.
    ~TakenPort() { close(fd); }
};

TEST(CommandLineTest, TakenPortExitsOneWithTheReasonOnStandardError) {
    TakenPort taken;
    ASSERT_NE(taken.port, 0);
    std::string where = "127.0.0.1:" + std::to_string(taken.port);
    CommandLineRun run({"--listen", where});
    EXPECT_EQ(run.hub.wait_exit(), 1);
    // The whole of standard error is compared, so a second line would fail the test as well.
    EXPECT_EQ(run.hub.raw_errors(), "solvantrix-hub: cannot listen on " + where + ": Address already in use\n");
    EXPECT_EQ(run.hub.raw_log(), "");
    EXPECT_FALSE(run.page_written());
}

TEST(CommandLineTest, EphemeralPortIsTheOnePrintedAndServed) {
    CommandLineRun run({"--listen", "127.0.0.1:0"});
    // The full stop and newline end the start line. Waiting for them keeps the number below from
    // being read while only some of its digits have arrived.
    ASSERT_TRUE(run.hub.wait_for_log(".\n")) << run.hub.log();
    std::string log = run.hub.log();
    const std::string prefix = "Listening for Connections on TCP Port ";
    // rfind() with position 0 can match only at the very start, so this is a "begins with" test.
    ASSERT_EQ(log.rfind(prefix, 0), 0u) << log;
    // stoi() stops at the full stop after the digits.
    int port = std::stoi(log.substr(prefix.size()));
    ASSERT_GT(port, 0);
    // Rebuilding the line from the parsed number shows that nothing else was printed.
    ASSERT_EQ(log, prefix + std::to_string(port) + ".\n");
    TestClient c = TestClient::connect_from("127.0.0.9", static_cast<uint16_t>(port));
    ASSERT_TRUE(c.connected());
    // The signal must wait for this line; otherwise the hub could shut down before it has taken
    // the connection, and the full log below would not match.
    EXPECT_TRUE(run.hub.wait_for_log("New Connection from 127.0.0.9.\n")) << run.hub.log();
    run.hub.signal(SIGTERM);
    EXPECT_EQ(run.hub.wait_exit(), 0);
    EXPECT_EQ(run.hub.log(), prefix + std::to_string(port) +
                                 ".\nNew Connection from 127.0.0.9.\nShutting down... please wait.\n"
                                 "Dropped Connection to 127.0.0.9.\nShutdown complete.\n");
    EXPECT_EQ(run.hub.raw_errors(), "");
}

struct BadCommandLineCase {
    std::vector<std::string> args;
    const char* line;
};

TEST(CommandLineTest, BadCommandLineExitsTwoBeforeListeningOrWriting) {
    // The port is taken, so a hub that tried to listen would exit 1.
    TakenPort taken;
    ASSERT_NE(taken.port, 0);
    std::string where = "127.0.0.1:" + std::to_string(taken.port);
    const BadCommandLineCase cases[] = {
        {{"--listen", where, "--bogus"}, "solvantrix-hub: unknown option '--bogus' (see --help)\n"},
        {{"--listen", where, "--proxy-protocol-from", "10.0.0.0/40"},
         "solvantrix-hub: --proxy-protocol-from: '10.0.0.0/40' is not an IPv4 network such as 10.0.0.0/8 "
         "or an IPv4 address\n"},
        {{"--listen", "0.0.0.0:99999"},
         "solvantrix-hub: --listen: '0.0.0.0:99999' is not ADDRESS:PORT, an IPv4 address and a port from 0 "
         "to 65535 (e.g. 0.0.0.0:27312)\n"},
        {{"--listen"}, "solvantrix-hub: --listen needs a value (see --help)\n"},
    };
    // Each case gets a fresh directory, so page_written() speaks for that case alone. The line is
    // passed as the message because the loop gives no other sign of which case failed.
    for (const BadCommandLineCase& k : cases) {
        CommandLineRun run(k.args);
        EXPECT_EQ(run.hub.wait_exit(), 2) << k.line;
        EXPECT_EQ(run.hub.raw_errors(), k.line);
        EXPECT_EQ(run.hub.raw_log(), "") << k.line;
        EXPECT_FALSE(run.page_written()) << k.line;
    }
}

TEST(CommandLineTest, HelpAndVersionPrintOnStandardOutputAndExitZero) {
    struct Case {
        const char* flag;
        std::string out;
    };
    // The expected texts come from the functions in hub/options.h, so this checks the stream and
    // the exit status, not the wording.
    const Case cases[] = {{"--help", usage_text()}, {"--version", version_line()}};
    for (const Case& k : cases) {
        CommandLineRun run({k.flag});
        EXPECT_EQ(run.hub.wait_exit(), 0) << k.flag;
        EXPECT_EQ(run.hub.raw_log(), k.out) << k.flag;
        EXPECT_EQ(run.hub.raw_errors(), "") << k.flag;
        EXPECT_FALSE(run.page_written()) << k.flag;
    }
}

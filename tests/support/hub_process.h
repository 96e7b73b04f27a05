// The real hub binary, started in a fresh temporary working directory on
// an ephemeral loopback port, with its standard output collected. The same tests run the
// Linux build or the Windows build under Wine: the environment names the
// binary, the command it runs under and the line end it writes.
#pragma once

#include <gtest/gtest.h>
#include <string>
#include <sys/types.h>
#include <vector>

// The hub program under test. By default the Linux build beside the tests;
// with SOLVANTRIX_TEST_TARGET=windows, the program SOLVANTRIX_TEST_HUB run
// under SOLVANTRIX_TEST_LAUNCHER (e.g. Wine's loader), which writes CR LF
// and, like any Windows program, has no SIGTERM: Wine ends it at once.
struct HubTarget {
    bool windows = false;
    std::string binary;
    std::string client_binary;          // SOLVANTRIX_TEST_CLIENT, for the Windows target
    std::vector<std::string> launcher;  // empty: the binary runs by itself
    std::string line_end = "\n";
    int stop_signal = 0;       // the orderly stop: SIGTERM, or SIGINT on Windows
    int start_timeout_ms = 5000;
};
const HubTarget& hub_target();
// The hub's text (log or page) with the target's line ends made \n, so that
// tests compare against one expected text. Under CR LF a bare \n shows as
// "<LF without CR>\n" and a bare \r stays, so either fails the comparison.
std::string from_target_text(const std::string& raw);

struct HubProcess {
    pid_t pid = -1;
    std::string dir;       // working directory (with www/ and database.db)
    std::string log_path;  // the hub's standard output
    std::string error_path;  // the hub's standard error, when captured
    bool capture_errors = false;  // else it goes to the test's own
    pid_t proxy_pid = -1;  // HAProxy in front of it, when the tests run through a fleet
    // A command the hub runs under (e.g. valgrind and its options), empty for
    // none; the hub binary is appended to it. Such a hub starts slowly.
    std::vector<std::string> launcher = hub_target().launcher;
    int start_timeout_ms = hub_target().start_timeout_ms;
    // The hub's command line after the program. Without a --listen of its
    // own, start() adds --listen 127.0.0.1:0, so that tests run side by side
    // and beside any hub that holds the default port.
    std::vector<std::string> args;
    // Starts the hub as its service does, with no --listen (0.0.0.0:27312):
    // only in a network namespace of the test's own (own_network_namespace).
    bool default_listener = false;
    // The port players connect to: the one the start line names, or the
    // proxy's when the tests run through a fleet.
    unsigned short port = 0;
    unsigned short hub_port = 0;  // the hub's own, which the start line names

    HubProcess() = default;
    HubProcess(const HubProcess&) = delete;
    HubProcess& operator=(const HubProcess&) = delete;
    ~HubProcess();

    // Prepares the working directory (catalogue schema, www/) unless
    // prepare is false, starts the hub, waits for its first line and reads
    // the port from it. Returns an error message, empty on success.
    std::string start(bool prepare = true);
    // The same, for callers that name their own --listen in args.
    std::string start_listening(bool prepare = true) { return start(prepare); }
    // "Listening for Connections on TCP Port <port>.\n", the first line of
    // the log as the players' side sees it.
    std::string start_line() const;
    // Starts the hub in dir without waiting for any output.
    void spawn();
    // True if the text appears in the log within the time.
    bool wait_for_log(const std::string& text, int timeout_ms = 5000) const;
    // The log as from_target_text gives it, and as written.
    std::string log() const;
    std::string raw_log() const;
    void signal(int signal_number) const;
    // Asks for the orderly shutdown with the target's stop signal.
    void stop() const { signal(hub_target().stop_signal); }
    // Waits for exit; returns the exit status, or -1 on a time-out or a
    // death by signal (the process is killed after a time-out).
    int wait_exit(int timeout_ms = 10000);
    // What the hub wrote on standard error, as written.
    std::string raw_errors() const;
    // A text file the hub wrote (the page), as from_target_text gives it.
    std::string read_file(const std::string& relative) const;
};

// Waits for the child pid to exit and sets pid to -1; returns its exit
// status, or -1 on a time-out (it is then killed) or a death by signal.
int wait_child_exit(pid_t& pid, int timeout_ms);

// Starts argv (a program on PATH, or a path to one) in dir, with its standard
// output and standard error into the file output; returns its pid, or -1
// when it cannot fork.
pid_t start_program(const std::vector<std::string>& argv, const std::string& dir, const std::string& output);

// "Listening for Connections on TCP Port <port>.\n".
std::string listening_line(unsigned short port);

// Moves this test process, and every process it starts from now on, into a
// network namespace of its own with only the loopback interface up (in a
// user namespace of its own too, when not root), so that a hub there can
// bind the default port whatever listens on this machine. Returns an error
// message, empty on success. Each test case runs as a process of its own,
// so the namespace goes with it. For the Windows target it does nothing:
// Wine's server makes the sockets, and scripts/test-windows.sh runs it and
// these tests in a network namespace of their own.
std::string own_network_namespace();

// Why this process may not make a user namespace of its own, which a user
// other than root needs for own_network_namespace() and for Chromium's
// sandbox: the kernel refuses one to a process in a chroot, or where
// user namespaces are turned off. Tried in a child process, once. Empty
// when it may, as root (who needs none) and for the Windows target.
std::string user_namespace_refused();

// Skips the running test, saying why, where user_namespace_refused() says
// it cannot have what it needs.
#define SKIP_IF_USER_NAMESPACE_REFUSED()                                  \
    do {                                                                  \
        const std::string refused_because = user_namespace_refused();     \
        if (!refused_because.empty()) GTEST_SKIP() << refused_because;    \
    } while (0)

// True when something on this machine listens on (or holds) the TCP port
// on 127.0.0.1.
bool port_taken(unsigned short port);

// With SOLVANTRIX_TEST_THROUGH_FLEET naming the fleet tool, start() puts the
// hub on an ephemeral loopback port, trusting 127.0.0.1, behind Debian's
// HAProxy on another free port, with the configuration that tool writes for
// a fleet of this hub. Clients reach the hub only through the proxy, which
// connects to it once it has seen a login; log() shows the start line with
// the proxy's port.
bool through_fleet();

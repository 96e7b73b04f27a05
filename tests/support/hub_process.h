// The real hub binary, started in a fresh temporary working directory on
// an ephemeral loopback port, with its standard output collected. Where it
// runs (this machine, Wine, behind the fleet's proxy, a container) is the
// backend hub_target() names; the tests say only start, address, stop,
// log and page.
#pragma once

#include "child_process.h"
#include "hub_target.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/types.h>
#include <vector>

struct HubProcess {
    pid_t pid = -1;
    std::string dir;       // working directory (with www/ and database.db)
    std::string log_path;  // the hub's standard output
    std::string error_path;  // the hub's standard error, when captured
    bool capture_errors = false;  // else it goes to the test's own
    pid_t proxy_pid = -1;  // HAProxy in front of it, for the fleet backend
    std::string container;  // its container's name, for the container backend
    // A command the hub runs under (e.g. valgrind and its options), empty for
    // none; the backend's command is appended to it. Such a hub starts slowly.
    std::vector<std::string> launcher;
    int start_timeout_ms = hub_target().start_timeout_ms;
    // The hub's command line after the program. Without a --listen of its
    // own, start() adds --listen 127.0.0.1:0, so that tests run side by side
    // and beside any hub that holds the default port.
    std::vector<std::string> args;
    // Starts the hub as its service does, with no --listen (0.0.0.0:27312):
    // only in a network namespace of the test's own (own_network_namespace).
    bool default_listener = false;
    // The address players connect to: the port the start line names, or
    // the proxy's when the hub runs behind one.
    std::string host = "127.0.0.1";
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
    // A text file the hub wrote, as from_target_text gives it.
    std::string read_file(const std::string& relative) const;
    // The page the hub writes, www/status.xml, likewise.
    std::string page() const { return read_file("www/status.xml"); }
};

// "Listening for Connections on TCP Port <port>.\n".
std::string listening_line(unsigned short port);

// Moves this test process, and every process it starts from now on, into a
// network namespace of its own with only the loopback interface up (in a
// user namespace of its own too, when not root), so that a hub there can
// bind the default port whatever listens on this machine. Returns an error
// message, empty on success. Each test case runs as a process of its own,
// so the namespace goes with it. For a backend whose sockets another
// program makes (Wine's server) it does nothing: its runner puts the whole
// run in a network namespace of its own.
std::string own_network_namespace();

// Why this process may not make a user namespace of its own, which a user
// other than root needs for own_network_namespace() and for Chromium's
// sandbox: the kernel refuses one to a process in a chroot, or where
// user namespaces are turned off. Tried in a child process, once. Empty
// when it may, as root (who needs none) and for a backend whose runner
// gives the whole run a namespace (Wine).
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

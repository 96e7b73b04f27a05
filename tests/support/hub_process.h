// The real hub binary, started in a fresh temporary working directory on
// port 27312, with its standard output collected.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct HubProcess {
    pid_t pid = -1;
    std::string dir;       // working directory (with www/ and database.db)
    std::string log_path;  // the hub's standard output
    int port_lock = -1;    // held while this hub may run, across processes
    // A command the hub runs under (e.g. valgrind and its options), empty for
    // none; the hub binary is appended to it. Such a hub starts slowly.
    std::vector<std::string> launcher;
    int start_timeout_ms = 5000;

    HubProcess() = default;
    HubProcess(const HubProcess&) = delete;
    HubProcess& operator=(const HubProcess&) = delete;
    ~HubProcess();

    // Prepares the working directory (catalogue schema, www/) unless
    // prepare is false, starts the hub and waits for its first line. Returns
    // an error message, empty on success.
    std::string start(bool prepare = true);
    // Starts the hub in dir without waiting for any output.
    void spawn();
    // True if the text appears in the log within the time.
    bool wait_for_log(const std::string& text, int timeout_ms = 5000) const;
    std::string log() const;
    void signal(int signal_number) const;
    // Waits for exit; returns the exit status, or -1 on a time-out or a
    // death by signal (the process is killed after a time-out).
    int wait_exit(int timeout_ms = 10000);
    std::string read_file(const std::string& relative) const;
};

// Waits for the child pid to exit and sets pid to -1; returns its exit
// status, or -1 on a time-out (it is then killed) or a death by signal.
int wait_child_exit(pid_t& pid, int timeout_ms);

// Fails with a clear message when something already listens on 27312.
std::string hub_port_free();
// Every test that runs a hub on 27312 holds this lock (flock) meanwhile, so
// that test binaries run at the same time never share the port.
constexpr const char* HUB_PORT_LOCK_PATH = "/tmp/solvantrix-hub-27312.lock";
// Waits (bounded) for that lock; returns its descriptor, which holds it
// until closed, or -1.
int take_hub_port_lock();
constexpr unsigned short REAL_HUB_PORT = 27312;

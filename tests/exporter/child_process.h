// Programs a test starts and stops itself, by pid: the exporter and a real
// Prometheus, each with its output in a file.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct ChildProcess {
    pid_t pid = -1;
    std::string output_path;  // standard output and standard error

    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { stop(); }

    // Starts argv in dir with its output into output_path.
    bool start(const std::vector<std::string>& argv, const std::string& dir, const std::string& output);
    std::string output() const;
    // True when text appears in the output within the time.
    bool wait_for_output(const std::string& text, int timeout_ms) const;
    // Waits for the exit; -1 on a time-out (the process is then killed) or
    // a death by signal.
    int wait_exit(int timeout_ms);
    // SIGTERM, then SIGKILL after timeout_ms; returns the exit status, or -1
    // for a death by signal or a kill.
    int stop(int timeout_ms = 10000);
};

// The exporter started on a free port of 127.0.0.1 with these arguments
// (besides --listen, and --hub-listen with port 0 unless they give one), in
// dir; port stays 0 if it did not say it serves.
struct ExporterProcess {
    ChildProcess process;
    unsigned port = 0;
    std::string start(const std::string& dir, const std::vector<std::string>& args = {});
};

// A fresh directory /tmp/solvantrix-TAG-XXXXXX; empty if none could be made.
std::string make_scratch_dir(const std::string& tag);

// Starting, watching and stopping test programs.
#include "child_process.h"

#include "files.h"
#include "hub_process.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs a program with its output going to a file, then learns about the run by rereading that file
// or waiting on the pid. start must come first, as it sets both. ExporterProcess::start builds on
// this to launch the exporter and find its port.
bool ChildProcess::start(const std::vector<std::string>& argv, const std::string& dir, const std::string& output) {
    output_path = output;
    pid = start_program(argv, dir, output);
    return pid > 0;
}

std::string ChildProcess::output() const { return read_file(output_path); }

bool ChildProcess::wait_for_output(const std::string& text, int timeout_ms) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Rereads the whole file each round, so text written in two pieces is still found.
    while (output().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

int ChildProcess::wait_exit(int timeout_ms) { return wait_child_exit(pid, timeout_ms); }

int ChildProcess::stop(int timeout_ms) {
    // A pid of 0 or -1 would make kill signal a whole group of processes.
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    return wait_exit(timeout_ms);
}

std::string ExporterProcess::start(const std::string& dir, const std::vector<std::string>& args) {
    // No look at port 27312, where another test's hub may be listening.
    std::vector<std::string> argv{SOLVANTRIX_EXPORTER_BINARY, "--listen", "127.0.0.1:0", "--hub-listen", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!process.start(argv, dir, dir + "/exporter.log")) return "cannot fork";
    const std::string said = "solvantrix-hub-exporter: serving http://127.0.0.1:";
    // This text comes after the port, so the digits are complete once it shows.
    if (!process.wait_for_output("/metrics from ", 5000)) return "the exporter did not start:\n" + process.output();
    std::string out = process.output();
    size_t at = out.find(said);
    if (at == std::string::npos) return "unexpected first line:\n" + out;
    // stoul stops at the first non-digit: "9100/metrics" gives 9100.
    port = static_cast<unsigned>(std::stoul(out.substr(at + said.size())));
    return "";
}

std::string make_scratch_dir(const std::string& tag) {
    std::string pattern = "/tmp/solvantrix-" + tag + "-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real path.
    return mkdtemp(pattern.data()) ? pattern : "";
}

// Runs the solvantrix-client binary as a child process with its three
// standard streams on pipes, so tests can type into it, read what it prints
// and see how it ends. Every wait is bounded. The backend under test
// (hub_target.h) names the client: the Windows one under Wine for wine.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct ClientRun {
    pid_t pid = -1;
    int input = -1;           // the child's standard input
    int output = -1;          // its standard output
    int errors = -1;          // its standard error
    std::string out;          // everything read from standard output so far
    std::string err;          // everything read from standard error so far
    std::string raw_out;      // the same, with the target's line ends
    std::string raw_err;      // (out and err have them as \n)

    ClientRun() = default;
    ClientRun(const ClientRun&) = delete;
    ClientRun& operator=(const ClientRun&) = delete;
    ~ClientRun();

    // Starts the client with these arguments (the program name is added).
    // With input_open false, standard input is /dev/null.
    void start(const std::vector<std::string>& args, bool input_open = true);
    // True once standard output holds text, within the time.
    bool wait_for_output(const std::string& text, int timeout_ms = 5000);
    void type(const std::string& text);
    void close_input();
    void signal(int signal_number) const;
    // Waits for the exit, reading both streams to their end. Returns the
    // exit status, or -1 on a time-out (the child is then killed) or a
    // death by signal.
    int wait_exit(int timeout_ms = 10000);
};

// Runs the client to its end with standard input at /dev/null.
struct ClientResult {
    int status;
    std::string out;
    std::string err;
};
ClientResult run_client(const std::vector<std::string>& args, int timeout_ms = 10000);

// Starting another program from a test or a benchmark, and waiting for its
// end: one fork and exec for all of them, so that every child gets its
// streams, its directory and its environment the same way.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// How the child starts. A stream goes to the file named (made or emptied),
// else to the descriptor given (a pipe's end), else stays this process's.
struct ChildOptions {
    std::string dir;           // its working directory; empty: this process's
    std::string output_file;   // standard output
    std::string errors_file;   // standard error; the output's path: the same file
    int input_fd = -1;         // standard input
    int output_fd = -1;
    int errors_fd = -1;
    std::vector<std::string> environment;  // NAME=VALUE added to this process's
    bool own_group = false;    // a process group of its own, to end all it starts
};

// Starts argv (a program on PATH, or a path to one); returns its pid, or -1
// when it cannot fork. A program that cannot start exits with status 127.
pid_t start_child(const std::vector<std::string>& argv, const ChildOptions& options);

// Starts argv in dir, with its standard output and standard error into the
// file output.
pid_t start_program(const std::vector<std::string>& argv, const std::string& dir, const std::string& output);

// Runs argv to its end (killed after the time); returns its exit status,
// or -1 when it could not start, timed out or died by a signal.
int run_child(const std::vector<std::string>& argv, const ChildOptions& options, int timeout_ms);

// Runs argv to its end and returns what it wrote on standard output.
std::string child_output(const std::vector<std::string>& argv, int timeout_ms);

// Waits for the child pid to exit and sets pid to -1; returns its exit
// status, or -1 on a time-out (it is then killed) or a death by signal.
int wait_child_exit(pid_t& pid, int timeout_ms);

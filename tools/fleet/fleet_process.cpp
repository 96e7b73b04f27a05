// The fleet tool's children (see fleet_process.h).
#include "fleet_process.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

// Starts a program by fork and exec, waits for it, and reduces its wait status to success or
// failure.
int wait_for_child(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

bool run_reporting_to_stderr(const std::vector<std::string>& argv) {
    // Made before the fork, so the child only calls what is safe there.
    std::vector<char*> args;
    for (const std::string& word : argv) args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);
    pid_t child = fork();
    if (child < 0) {
        fprintf(stderr, "solvantrix-hub-fleet: cannot start %s: %s\n", args[0], strerror(errno));
        return false;
    }
    if (child == 0) {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        execvp(args[0], args.data());
        fprintf(stderr, "solvantrix-hub-fleet: cannot run %s: %s\n", args[0], strerror(errno));
        // _exit leaves the parent's copied stdio buffers and exit handlers alone. The parent sees
        // 127 as a failure.
        _exit(127);
    }
    int status = wait_for_child(child);
    // A child ended by a signal has no exit code and counts as failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starting another program, and waiting for its end.
#include "child_process.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// In the child: puts the file, else the descriptor, on the stream.
static void attach(int stream, const std::string& file, int fd, int flags) {
    // A named file wins over the descriptor. O_CLOEXEC closes the opened descriptor at exec, while
    // the copy made by dup2 does not carry that flag and stays open for the program.
    if (!file.empty()) fd = open(file.c_str(), flags | O_CLOEXEC, 0644);
    if (fd >= 0 && fd != stream) dup2(fd, stream);
}

pid_t start_child(const std::vector<std::string>& argv, const ChildOptions& o) {
    // execvp needs an array of pointers that ends in null; these point into argv's strings, which
    // must stay alive until the exec.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    // The parent leaves here with the child's pid, or with -1 after a failed fork; everything
    // below runs in the child alone.
    if (pid != 0) return pid;
    if (o.own_group) setpgid(0, 0);
    const int write_flags = O_WRONLY | O_CREAT | O_TRUNC;
    attach(STDIN_FILENO, "", o.input_fd, O_RDONLY);
    attach(STDOUT_FILENO, o.output_file, o.output_fd, write_flags);
    // Duplicating gives both streams one shared file offset. Opening the path twice would give
    // each its own, and they would overwrite each other's text.
    if (!o.errors_file.empty() && o.errors_file == o.output_file) dup2(STDOUT_FILENO, STDERR_FILENO);
    else attach(STDERR_FILENO, o.errors_file, o.errors_fd, write_flags);
    if (!o.dir.empty() && chdir(o.dir.c_str()) != 0) _exit(127);
    for (const std::string& e : o.environment) putenv(const_cast<char*>(e.c_str()));
    execvp(args[0], args.data());
    // Reached when exec fails; _exit skips the exit handlers and buffered output inherited from
    // the parent.
    _exit(127);
}

pid_t start_program(const std::vector<std::string>& argv, const std::string& dir, const std::string& output) {
    ChildOptions o;
    o.dir = dir;
    o.output_file = output;
    o.errors_file = output;
    return start_child(argv, o);
}

int run_child(const std::vector<std::string>& argv, const ChildOptions& options, int timeout_ms) {
    pid_t pid = start_child(argv, options);
    return wait_child_exit(pid, timeout_ms);
}

std::string child_output(const std::vector<std::string>& argv, int timeout_ms) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return "";
    ChildOptions o;
    o.output_fd = out[1];
    pid_t pid = start_child(argv, o);
    // While the parent holds this write end, the read loop cannot see end of file.
    close(out[1]);
    std::string text;
    char buffer[4096];
    // Drained before waiting, because a child that fills the pipe blocks until someone reads.
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    wait_child_exit(pid, timeout_ms);
    return text;
}

int wait_child_exit(pid_t& pid, int timeout_ms) {
    // Also keeps -1 away from kill, which would take it as every process this user may signal.
    if (pid <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The client binary as a child process.
#include "client_run.h"

#include "hub_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using Clock = std::chrono::steady_clock;

// A passed deadline gives 0, because poll takes a negative timeout as a wait without limit; with 0
// it looks once and returns.
static int left_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Kills a child that is still running, then reaps it so that no zombie stays behind. wait_exit
// sets pid to -1 once it has reaped the child, which keeps this from signalling a process number
// that may have been given out again.
ClientRun::~ClientRun() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    for (int fd : {input, output, errors})
        if (fd >= 0) close(fd);
}

void ClientRun::start(const std::vector<std::string>& args, bool input_open) {
    int in[2], o[2], e[2];
    // Close-on-exec keeps these ends out of other programs the test starts; a stray copy of a
    // write end would hold back the end of file.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0) return;
    std::vector<std::string> command = hub_target().client;
    if (command.empty()) command = {SOLVANTRIX_CLIENT_BINARY};
    command.insert(command.end(), args.begin(), args.end());
    ChildOptions streams;
    streams.input_fd = input_open ? in[0] : open("/dev/null", O_RDONLY | O_CLOEXEC);
    streams.output_fd = o[1];
    streams.errors_fd = e[1];
    pid = start_child(command, streams);
    if (!input_open) close(streams.input_fd);
    // The child has its own copies now. If the parent kept o[1] or e[1] open, read_streams would
    // not see those pipes end even after the child's exit.
    close(in[0]);
    close(o[1]);
    close(e[1]);
    input = in[1];
    output = o[0];
    errors = e[0];
    if (!input_open) close_input();
}

// Reads whatever the two pipes hold within the time; stops early once
// done() is true. Returns false when both pipes have reached their end.
template <typename Done>
static bool read_streams(ClientRun& r, Clock::time_point deadline, Done done) {
    while (!done()) {
        // poll skips negative descriptors, so a closed stream needs no case of its own.
        pollfd p[2] = {{r.output, POLLIN, 0}, {r.errors, POLLIN, 0}};
        if (r.output < 0 && r.errors < 0) return false;
        int ready = poll(p, 2, left_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return true;
        int* fds[2] = {&r.output, &r.errors};
        std::string* raw[2] = {&r.raw_out, &r.raw_err};
        std::string* texts[2] = {&r.out, &r.err};
        for (int i = 0; i < 2; ++i) {
            // A hang-up without data is read as well, since the read that returns 0 is what closes
            // the stream.
            if (*fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            ssize_t n = read(*fds[i], buffer, sizeof buffer);
            if (n > 0) {
                // The whole raw text is converted again each time, as a two-byte line end may be
                // split between two reads.
                raw[i]->append(buffer, static_cast<size_t>(n));
                *texts[i] = from_target_text(*raw[i]);
            } else {
                close(*fds[i]);
                *fds[i] = -1;
            }
        }
    }
    return true;
}

bool ClientRun::wait_for_output(const std::string& text, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    auto seen = [&] { return out.find(text) != std::string::npos; };
    while (!seen() && Clock::now() < deadline)
        if (!read_streams(*this, deadline, seen)) break;
    return seen();
}

void ClientRun::type(const std::string& text) {
    if (input >= 0 && write(input, text.data(), text.size()) < 0) close_input();
}

void ClientRun::close_input() {
    if (input >= 0) close(input);
    input = -1;
}

void ClientRun::signal(int signal_number) const {
    if (pid > 0) kill(pid, signal_number);
}

int ClientRun::wait_exit(int timeout_ms) {
    if (pid <= 0) return -1;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // Draining comes before waitpid, because a child blocked on a full pipe could not exit. The
    // loop stops at the end of both streams or at the deadline.
    while (read_streams(*this, deadline, [] { return false; }) && Clock::now() < deadline) {
    }
    for (;;) {
        int status = 0;
        // Both streams can end a little before the process does, hence the polling every 2 ms.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
            return -1;
        }
        usleep(2000);
    }
}

ClientResult run_client(const std::vector<std::string>& args, int timeout_ms) {
    ClientRun r;
    r.start(args, false);
    int status = r.wait_exit(timeout_ms);
    return ClientResult{status, r.out, r.err};
}

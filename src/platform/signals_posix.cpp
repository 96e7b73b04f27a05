// POSIX signal installation and raw standard-output writes.
#include "platform/signals.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

void signals_install(int signal_number, SignalHandler handler) {
    struct sigaction action{};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Restart interrupted system calls: the loop's own calls are non-blocking,
    // and nothing in it needs to see EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(signal_number, &action, nullptr);
}

// A terminal needs nothing: a selection there never blocks the program.
void console_prepare() {}
void console_restore() {}

// The process goes on after a POSIX stop handler returns; nothing waits.
void signals_stop_completed() {}

static void write_raw(int fd, const char* bytes, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, bytes, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes += n;
        length -= static_cast<size_t>(n);
    }
}

void write_stdout_raw(const char* bytes, size_t length) { write_raw(STDOUT_FILENO, bytes, length); }

void write_stderr_raw(const char* bytes, size_t length) { write_raw(STDERR_FILENO, bytes, length); }

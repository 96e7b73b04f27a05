// The stop flag, its signal handler, and the listening socket.
#include "hub/hub.h"

#include "hub/log.h"
#include "platform/signals.h"

std::atomic<int> running{1};

// Only async-signal-safe work here: one direct write of fixed bytes and an
// atomic store. Everything else happens in the loop once it sees the flag.
void on_stop_signal(int signal_number) {
    (void)signal_number;
    static const char LINE[] = "Shutting down... please wait.\n";
    write_stdout_raw(LINE, sizeof LINE - 1);
    running.store(0);
}

static Socket listen_failed(int* error) {
    if (error) *error = net_last_error();
    return -1;
}

Socket open_listener_at(const uint8_t address[4], uint16_t port, int* error, int backlog) {
    if (net_startup(0x0202) != 0) {
        log_event("WSAStartup failed");
        return listen_failed(error);
    }
    Socket s = net_socket_tcp();
    if (s == INVALID_SOCKET_HANDLE) return listen_failed(error);
    net_set_reuseaddr(s);
    net_set_nonblocking(s);
    if (net_bind(s, address, port) != 0) {
        Socket failed = listen_failed(error);
        net_close(s);
        return failed;
    }
    net_listen(s, backlog);
    return s;
}

Socket open_listener() {
    static const uint8_t ANY[4] = {0, 0, 0, 0};
    return open_listener_at(ANY, HUB_PORT);
}

// POSIX sockets for the test client.
#include "test_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

// A socket from source_ip to 127.0.0.1:port with its connect begun, or -1.
// The local port is chosen at connect time, knowing the destination, so
// many connections from one address never run out of ports.
static int connect_from(uint32_t source, uint32_t address, uint16_t port, bool blocking) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (s < 0) return -1;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Must be set before the bind: with port 0 the bind would otherwise reserve a local port at
    // once, before the destination is known.
    setsockopt(s, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(source);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(address);
    // A non-blocking connect normally reports EINPROGRESS, which counts as begun here. For a
    // blocking socket every connect error is a failure.
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && (blocking || errno != EINPROGRESS))) {
        // close may overwrite errno, and callers are to see why the socket call failed.
        const int failed = errno;
        close(s);
        errno = failed;
        return -1;
    }
    return s;
}

static uint32_t host_order(const char* ip) {
    // Text that does not parse leaves the address at zero, which binds to any local address.
    in_addr a{};
    inet_pton(AF_INET, ip, &a);
    return ntohl(a.s_addr);
}

int test_socket_connect(const char* source_ip, uint16_t port) {
    // INADDR_LOOPBACK is already in host order, which is what connect_from expects before it
    // applies htonl.
    return connect_from(host_order(source_ip), INADDR_LOOPBACK, port, true);
}

int test_socket_start_connect(const char* source_ip, uint16_t port) {
    return connect_from(host_order(source_ip), INADDR_LOOPBACK, port, false);
}

int test_socket_start_connect_to(uint32_t source, uint32_t address, uint16_t port) {
    return connect_from(source, address, port, false);
}

bool test_socket_wait_connected(int s, int timeout_ms) {
    // A socket becomes writable when its connect ends, whether it succeeded or not. An interrupted
    // poll starts over with the full timeout, so the total wait can exceed timeout_ms.
    pollfd p{s, POLLOUT, 0};
    int ready;
    // Timers of the calling program (libFuzzer's) interrupt system calls now and then.
    while ((ready = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR tells a finished connect from a failed one. Requiring ready == 1 first rules out a
    // timeout (0) and a poll error (-1).
    return ready == 1 && getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

long test_socket_send(int s, const void* bytes, size_t length) { return send(s, bytes, length, MSG_NOSIGNAL); }

long test_socket_recv(int s, void* buffer, size_t length) { return recv(s, buffer, length, 0); }

// errno holds the reason only until another call changes it, so ask directly after the failed
// receive.
bool test_socket_was_reset() { return errno == ECONNRESET; }

bool test_socket_wait_readable(int s, int timeout_ms) {
    pollfd p{s, POLLIN, 0};
    // poll also counts a hangup or an error as an event, so true does not promise data; the
    // receive that follows tells which it was.
    return poll(&p, 1, timeout_ms) > 0;
}

void test_socket_close(int s) { close(s); }

void test_socket_reset(int s) {
    // Lingering switched on with a time of zero makes close discard unsent data and send a reset
    // instead of the normal shutdown.
    linger l{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(s);
}

void test_socket_raise_limit() {
    rlimit limit{};
    // Raises the soft limit to the hard one, which needs no privileges. If either call fails, the
    // old limit stays.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// POSIX implementation of the hub's socket layer.
#include "platform/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

// 1024 users, the listener, the status file, the catalogue (and its journal)
// and the three standard streams must fit below the soft limit, whose Linux
// default of 1024 would not even hold the users.
static void raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

int net_startup(uint16_t version) {
    (void)version;
    // A send to a peer that has gone away must not end the process; sends use
    // MSG_NOSIGNAL as well, this covers any other write to a socket.
    signal(SIGPIPE, SIG_IGN);
    raise_open_file_limit();
    return 0;
}

Socket net_socket_tcp() {
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

int net_set_reuseaddr(Socket s) {
    int one = 1;
    return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

int net_set_nonblocking(Socket s) {
    int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0) return -1;
    return fcntl(s, F_SETFL, flags | O_NONBLOCK);
}

// Many small packets go out back to back; without this, one that follows an
// unacknowledged packet waits for the peer's delayed acknowledgement.
int net_set_nodelay(Socket s) {
    int one = 1;
    return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int net_bind(Socket s, const uint8_t address[4], uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    memcpy(&sa.sin_addr, address, 4);
    return bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

int net_listen(Socket s, int backlog) { return listen(s, backlog); }

Socket net_accept(Socket listener, uint8_t ip[4]) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;  // 16 bytes, reset for every call
    Socket s = accept4(listener, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (s < 0) return INVALID_SOCKET_HANDLE;
    memcpy(ip, &sa.sin_addr, 4);
    return s;
}

long net_recv(Socket s, void* buffer, size_t length) {
    return recv(s, buffer, length, 0);
}

long net_peek(Socket s, void* buffer, size_t length) {
    return recv(s, buffer, length, MSG_PEEK);
}

long net_send(Socket s, const void* buffer, size_t length) {
    return send(s, buffer, length, MSG_NOSIGNAL);
}

int net_close(Socket s) { return close(s); }

int net_last_error() {
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) return NET_WOULD_BLOCK;
    return e;
}

void net_error_text(int error, char* out, size_t size) {
    if (size == 0) return;
    if (error == NET_WOULD_BLOCK) error = EWOULDBLOCK;
    snprintf(out, size, "%s", strerror(error));
}

uint16_t net_local_port(Socket s) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

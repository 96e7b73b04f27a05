// Windows Sockets 2 implementation of the hub's socket layer.
#include "platform/net.h"

#include "platform/text_windows.h"

#include <cstdio>
#include <cstring>
#include <winsock2.h>
#include <ws2tcpip.h>

static SOCKET native(Socket s) { return static_cast<SOCKET>(static_cast<intptr_t>(s)); }

// INVALID_SOCKET becomes -1, and every real handle fits (see net.h).
static Socket portable(SOCKET s) {
    if (s == INVALID_SOCKET) return INVALID_SOCKET_HANDLE;
    return static_cast<Socket>(static_cast<intptr_t>(s));
}

// Windows has no SIGPIPE and no descriptor limit to raise: starting the
// library is all there is to do.
int net_startup(uint16_t version) {
    WSADATA data;
    return WSAStartup(version, &data) == 0 ? 0 : -1;
}

// Not inherited, so a program started from the hub could not hold the port.
Socket net_socket_tcp() {
    return portable(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
}

// The default is what the hub needs here (see net.h): nothing to set.
int net_set_reuseaddr(Socket s) {
    (void)s;
    return 0;
}

int net_set_nonblocking(Socket s) {
    u_long one = 1;
    return ioctlsocket(native(s), FIONBIO, &one);
}

// Many small packets go out back to back; without this, one that follows an
// unacknowledged packet waits for the peer's delayed acknowledgement.
int net_set_nodelay(Socket s) {
    BOOL one = TRUE;
    return setsockopt(native(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

int net_bind(Socket s, const uint8_t address[4], uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    memcpy(&sa.sin_addr, address, 4);
    return bind(native(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

int net_listen(Socket s, int backlog) { return listen(native(s), backlog); }

Socket net_accept(Socket listener, uint8_t ip[4]) {
    sockaddr_in sa{};
    int len = sizeof sa;  // 16 bytes, reset for every call
    SOCKET s = accept(native(listener), reinterpret_cast<sockaddr*>(&sa), &len);
    if (s == INVALID_SOCKET) return INVALID_SOCKET_HANDLE;
    memcpy(ip, &sa.sin_addr, 4);
    return portable(s);
}

// A single call takes at most INT_MAX bytes; the hub's buffers are far smaller.
static int call_length(size_t length) { return length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(length); }

long net_recv(Socket s, void* buffer, size_t length) {
    return recv(native(s), static_cast<char*>(buffer), call_length(length), 0);
}

long net_peek(Socket s, void* buffer, size_t length) {
    return recv(native(s), static_cast<char*>(buffer), call_length(length), MSG_PEEK);
}

long net_send(Socket s, const void* buffer, size_t length) {
    return send(native(s), static_cast<const char*>(buffer), call_length(length), 0);
}

int net_close(Socket s) { return closesocket(native(s)); }

int net_last_error() { return WSAGetLastError(); }

void net_error_text(int error, char* out, size_t size) {
    if (size == 0) return;
    snprintf(out, size, "%s", windows_error_text(static_cast<unsigned long>(error)).c_str());
}

uint16_t net_local_port(Socket s) {
    sockaddr_in sa{};
    int len = sizeof sa;
    if (getsockname(native(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

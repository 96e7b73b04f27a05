// Windows Sockets for the test client.
#include "test_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

// Implements the test client's socket calls on Winsock, keeping the int handles of the shared
// header. A connect starts the library on first use and narrows the new SOCKET to int; the other
// calls widen it again through native. Lengths are clamped to int, and errors are read from
// WSAGetLastError rather than errno.
static SOCKET native(int s) { return static_cast<SOCKET>(static_cast<intptr_t>(s)); }

// The tests' own sockets may be made before the hub starts the library.
static void start_library() {
    static bool started = false;
    if (started) return;
    WSADATA data;
    // Set only on success, so a failed start is tried again at the next connect.
    started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

int test_socket_connect(const char* source_ip, uint16_t port) {
    start_library();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return -1;
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source_ip, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    // The local port is left at 0, so the system picks a free one for the chosen source address.
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        closesocket(s);
        return -1;
    }
    return static_cast<int>(static_cast<intptr_t>(s));
}

// Winsock takes lengths as int. A larger request is cut to the maximum and simply moves fewer
// bytes, which callers must expect of any send or receive.
static int call_length(size_t length) { return length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(length); }

long test_socket_send(int s, const void* bytes, size_t length) {
    return send(native(s), static_cast<const char*>(bytes), call_length(length), 0);
}

long test_socket_recv(int s, void* buffer, size_t length) {
    return recv(native(s), static_cast<char*>(buffer), call_length(length), 0);
}

// Holds the error of this thread's last Winsock call, so ask before making another one.
bool test_socket_was_reset() { return WSAGetLastError() == WSAECONNRESET; }

bool test_socket_wait_readable(int s, int timeout_ms) {
    WSAPOLLFD p{native(s), POLLRDNORM, 0};
    // A hangup or an error also gives a positive count, so a closed connection wakes the wait too.
    return WSAPoll(&p, 1, timeout_ms) > 0;
}

void test_socket_close(int s) { closesocket(native(s)); }

void test_socket_reset(int s) {
    linger l{1, 0};
    setsockopt(native(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    closesocket(native(s));
}

void test_socket_raise_limit() {}

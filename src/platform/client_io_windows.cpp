// Windows Sockets, standard input and console control events for the
// client. Standard input (a console or a pipe) cannot be waited on together
// with a socket, so a thread of its own reads it into a buffer that the
// waits look at between short socket polls.
#include "platform/client_io.h"

#include "platform/signals.h"

#include "platform/text_windows.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

static std::atomic<bool> stop_requested{false};

// Standard input as read by the reader thread, not yet taken. The thread
// may still sit in its read while the program exits, so what it touches is
// never destroyed: made once, on the heap, and left for the system.
struct InputState {
    std::mutex lock;
    std::string pending;
    bool ended = false;
};
static InputState& input = *new InputState;
static bool input_started = false;

// How often a wait looks at standard input and the stop request.
static const int POLL_SLICE_MS = 10;

static SOCKET native(int s) { return static_cast<SOCKET>(static_cast<intptr_t>(s)); }

std::string client_io_startup() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return "WSAStartup failed";
    return "";
}

static int ms_until(ClientClock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ClientClock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

std::string client_io_connect(const std::string& address, uint16_t port, const std::string& source,
                              double timeout_seconds, int& fd, Ipv4Address& local_ip) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(address.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found) return "cannot resolve the hub address " + address + ": " + windows_error_text(rc);
    sockaddr_in hub{};
    memcpy(&hub, found->ai_addr, sizeof hub);
    freeaddrinfo(found);
    hub.sin_port = htons(port);
    std::string where = address + ":" + std::to_string(port);
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return "cannot create a socket: " + windows_error_text(WSAGetLastError());
    fd = static_cast<int>(static_cast<intptr_t>(s));
    BOOL one = TRUE;
    // Each packet goes out at once; the hub's replies depend on it.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    u_long nonblocking = 1;
    ioctlsocket(s, FIONBIO, &nonblocking);
    if (!source.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &local.sin_addr);
        if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            return "cannot use the source address " + source + ": " + windows_error_text(WSAGetLastError());
    }
    if (connect(s, reinterpret_cast<sockaddr*>(&hub), sizeof hub) != 0 && WSAGetLastError() != WSAEWOULDBLOCK)
        return "cannot reach the hub at " + where + ": " + windows_error_text(WSAGetLastError());
    auto deadline = ClientClock::now() + std::chrono::duration_cast<ClientClock::duration>(
                                             std::chrono::duration<double>(timeout_seconds));
    // select, not WSAPoll: before Windows 10 2004 WSAPoll never reports a
    // refused connect, which would cost the whole timeout. A failed connect
    // shows in the exception set, a completed one in the write set.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    int wait_ms = ms_until(deadline);
    timeval wait{wait_ms / 1000, (wait_ms % 1000) * 1000};
    int ready = select(0, nullptr, &writable, &failed, &wait);
    if (ready == 0) return "cannot reach the hub at " + where + ": no answer within the timeout";
    int error = 0;
    int length = sizeof error;
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
    if (ready < 0 || error != 0)
        return "cannot reach the hub at " + where + ": " + windows_error_text(ready < 0 ? WSAGetLastError() : error);
    sockaddr_in local{};
    int local_length = sizeof local;
    getsockname(s, reinterpret_cast<sockaddr*>(&local), &local_length);
    memcpy(local_ip.bytes, &local.sin_addr, 4);
    return "";
}

// Non-blocking: a full send buffer is waited out in short steps.
bool client_io_send(int fd, const void* bytes, size_t length) {
    const char* p = static_cast<const char*>(bytes);
    while (length > 0) {
        int chunk = length > 0x10000 ? 0x10000 : static_cast<int>(length);
        int n = send(native(fd), p, chunk, 0);
        if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
            WSAPOLLFD w{native(fd), POLLWRNORM, 0};
            WSAPoll(&w, 1, POLL_SLICE_MS);
            continue;
        }
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

Received client_io_receive(int fd, void* buffer, size_t length, size_t& n, std::string& problem) {
    int chunk = length > 0x10000 ? 0x10000 : static_cast<int>(length);
    int got = recv(native(fd), static_cast<char*>(buffer), chunk, 0);
    int error = got < 0 ? WSAGetLastError() : 0;
    if (got < 0 && error == WSAEWOULDBLOCK) return Received::Nothing;
    if (got == 0 || error == WSAECONNRESET || error == WSAECONNABORTED) return Received::Closed;
    if (got < 0) {
        problem = "connection to the hub failed: " + windows_error_text(error);
        return Received::Failed;
    }
    n = static_cast<size_t>(got);
    return Received::Data;
}

void client_io_shutdown_send(int fd) { shutdown(native(fd), SD_SEND); }

void client_io_close(int fd) { closesocket(native(fd)); }

// Takes what the reader thread read, without the CR of CR LF line ends
// (the client cuts at LF); false once input has ended.
static bool take_input(const char* bytes, size_t length) {
    std::lock_guard<std::mutex> hold(input.lock);
    for (size_t i = 0; i < length; ++i)
        if (bytes[i] != '\r') input.pending += bytes[i];
    return !input.ended;
}

static void end_input() {
    std::lock_guard<std::mutex> hold(input.lock);
    input.ended = true;
}

// A console is read as UTF-16 and converted here: ReadFile on a console
// converts through the input code page, and Windows 10's console gives a
// zero byte for every character that is not ASCII when that page is UTF-8.
// A surrogate pair split between two reads is joined at the next; Ctrl-Z at
// the start of a line ends input, as it does for a file read in text mode.
static void read_console_forever(HANDLE in) {
    ConsoleText text;
    wchar_t buffer[1024];
    for (;;) {
        DWORD n = 0;
        if (!ReadConsoleW(in, buffer, sizeof buffer / sizeof buffer[0], &n, nullptr)) {
            // Ctrl-C aborts the read; the stop request is the client's to see.
            if (GetLastError() != ERROR_OPERATION_ABORTED) break;
            Sleep(POLL_SLICE_MS);
            continue;
        }
        std::string bytes;
        bool going = console_text_to_utf8(text, buffer, n, bytes);
        if (!take_input(bytes.data(), bytes.size()) || !going) break;
    }
    end_input();
}

// A pipe or a file is read as the bytes it holds.
static void read_bytes_forever(HANDLE in) {
    char buffer[4096];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(in, buffer, sizeof buffer, &n, nullptr) || n == 0) break;
        if (!take_input(buffer, n)) break;
    }
    end_input();
}

static bool is_console(HANDLE h) {
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleMode(h, &mode);
}

static void read_input_forever() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == INVALID_HANDLE_VALUE || in == nullptr) end_input();
    else if (is_console(in)) read_console_forever(in);
    else read_bytes_forever(in);
}

static bool input_ready() {
    std::lock_guard<std::mutex> hold(input.lock);
    return !input.pending.empty() || input.ended;
}

bool client_io_wait(int fd, bool with_input, ClientClock::time_point deadline, Ready& ready, std::string& problem) {
    ready = Ready{};
    if (with_input && !input_started) {
        input_started = true;
        std::thread(read_input_forever).detach();
    }
    for (;;) {
        int slice = ms_until(deadline);
        if (slice > POLL_SLICE_MS) slice = POLL_SLICE_MS;
        WSAPOLLFD p{native(fd), POLLRDNORM, 0};
        int n = WSAPoll(&p, 1, slice);
        if (n < 0) {
            problem = "waiting for the hub failed: " + windows_error_text(WSAGetLastError());
            return false;
        }
        ready.socket = n > 0 && (p.revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
        ready.input = with_input && input_ready();
        if (ready.socket || ready.input || stop_requested || ClientClock::now() >= deadline) return true;
    }
}

long client_io_read_input(char* buffer, size_t length) {
    std::lock_guard<std::mutex> hold(input.lock);
    if (input.pending.empty()) return input.ended ? 0 : -1;
    size_t n = input.pending.size() < length ? input.pending.size() : length;
    memcpy(buffer, input.pending.data(), n);
    input.pending.erase(0, n);
    return static_cast<long>(n);
}

// A console, not just a character device: _isatty is also true for NUL.
bool client_io_input_is_terminal() { return is_console(GetStdHandle(STD_INPUT_HANDLE)); }

const char* client_io_end_of_input_keys() { return "Ctrl-Z Enter"; }

static std::atomic<bool> catching_stop{false};

// Once the client catches the stop (chat), Ctrl-C and Ctrl-Break leave the
// group, and closing the console does too, in the little time Windows gives
// before it ends the process. Before (scan, join, the login), the system's
// own handler ends the client, but only after the console has its own
// settings back: the default handler ends the process without running the
// exit handlers that would restore them.
static BOOL WINAPI on_console_event(DWORD event) {
    if (!catching_stop) {
        console_restore();
        return FALSE;
    }
    stop_requested = true;
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(2000);
    return TRUE;
}

void client_io_prepare_console() {
    console_prepare();
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void client_io_catch_stop() { catching_stop = true; }

bool client_io_stop_requested() { return stop_requested; }

// Blocking loopback HTTP for tests: a socket with a receive timeout and a
// deadline over the whole exchange.
#include "http_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

static sockaddr_in loopback(unsigned port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

static void parse_response(const std::string& raw, HttpResponse& r) {
    size_t end = raw.find("\r\n\r\n");
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 && raw.compare(0, 9, "HTTP/1.0 ") != 0) {
        r.error = raw.empty() ? "no response" : "not an HTTP response";
        return;
    }
    // Both accepted prefixes are nine characters long, so the code starts at offset 9: "HTTP/1.0
    // 200 OK" gives 200.
    r.status = atoi(raw.c_str() + 9);
    r.headers = raw.substr(0, end);
    // Without a blank line, end is npos: the whole text became the headers above and the body
    // stays empty.
    if (end != std::string::npos) r.body = raw.substr(end + 4);
}

HttpResponse http_exchange(unsigned port, const std::string& request, int timeout_ms) {
    HttpResponse r;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Each blocking send or receive returns with EAGAIN after 100 ms, so that the loops below get
    // to look at the deadline.
    timeval tv{0, 100 * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        r.error = std::string("connect: ") + strerror(errno);
        close(fd);
        return r;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t sent = 0;
    while (sent < request.size() && std::chrono::steady_clock::now() < deadline) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the
        // test program.
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR) break;  // the server may stop reading
    }
    std::string raw;
    char buffer[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) break;
        if (n > 0) raw.append(buffer, static_cast<size_t>(n));
        else if (errno != EAGAIN && errno != EINTR) break;
    }
    close(fd);
    parse_response(raw, r);
    // A reply that parsed is marked as well when the time ran out; its status and body stay filled
    // in.
    if (std::chrono::steady_clock::now() >= deadline && r.error.empty()) r.error = "timed out";
    return r;
}

HttpResponse http_get(unsigned port, const std::string& target, int timeout_ms) {
    return http_exchange(port, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", timeout_ms);
}

std::string url_encode(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high four bits come first: a slash, 0x2F, becomes %2F.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

unsigned free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback(0);
    socklen_t length = sizeof sa;
    unsigned port = 0;
    // Binding to port 0 makes the system choose a port, which getsockname writes back into sa; on
    // failure the result stays 0.
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) == 0)
        port = ntohs(sa.sin_port);
    close(fd);
    return port;
}

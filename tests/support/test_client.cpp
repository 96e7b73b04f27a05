// Test client sockets over loopback.
#include "test_client.h"

#include "test_socket.h"

#include <algorithm>
#include <chrono>
#include <cstring>

// Drives one TCP connection for the tests, plus helpers that build the packets to send over it.
// The client owns its socket through fd, where -1 means none: moving hands the socket over, and
// close, reset and the destructor all leave -1 behind, so no handle is closed twice. connect_from
// fills fd, and sending and reading pass it to the test_socket calls. Reads report no errors; a
// caller learns of a timeout or a close from a short result.
TestClient& TestClient::operator=(TestClient&& other) noexcept {
    if (this != &other) {
        close();
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

TestClient::~TestClient() { close(); }

TestClient TestClient::connect_from(const std::string& source_ip, uint16_t port) {
    TestClient c;
    c.fd = test_socket_connect(source_ip.c_str(), port);
    return c;
}

void TestClient::send_bytes(const void* bytes, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    while (length > 0) {
        // One call may take only part of the bytes, so the loop goes on from where the last send
        // stopped.
        long n = test_socket_send(fd, p, length);
        if (n <= 0) return;
        p += n;
        length -= static_cast<size_t>(n);
    }
}

static int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    // The cast drops fractions, so 0.9 ms left counts as 0. A negative rest also becomes 0,
    // because poll would take a negative timeout as waiting forever.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

Bytes TestClient::read_exact(size_t n, int timeout_ms) {
    Bytes out;
    // One deadline covers the whole loop, so a peer that sends byte by byte cannot stretch the
    // wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < n) {
        if (!test_socket_wait_readable(fd, remaining_ms(deadline))) break;
        uint8_t buffer[4096];
        // Never asks for more than is still missing, so later bytes stay in the socket for the
        // next read. For n = 5000 the first call asks for at most 4096 bytes; if it gets them all,
        // the next asks for at most 904.
        long got = test_socket_recv(fd, buffer, std::min(sizeof buffer, n - out.size()));
        if (got <= 0) break;
        out.insert(out.end(), buffer, buffer + got);
    }
    return out;
}

Bytes TestClient::read_available(int quiet_ms) {
    Bytes out;
    for (;;) {
        // The full quiet time starts again after each chunk, so a peer that keeps sending keeps
        // this loop running.
        if (!test_socket_wait_readable(fd, quiet_ms)) break;
        uint8_t buffer[4096];
        long got = test_socket_recv(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        out.insert(out.end(), buffer, buffer + got);
    }
    return out;
}

bool TestClient::closed_by_peer(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (!test_socket_wait_readable(fd, remaining_ms(deadline))) return false;
        uint8_t buffer[4096];
        long got = test_socket_recv(fd, buffer, sizeof buffer);
        if (got == 0) return true;
        // The reset test looks at the error of the last socket call, so no other call may come
        // between it and the receive. Data that arrives before the close is thrown away.
        if (got < 0) return test_socket_was_reset();
    }
}

void TestClient::close() {
    if (fd >= 0) test_socket_close(fd);
    fd = -1;
}

void TestClient::reset() {
    if (fd < 0) return;
    test_socket_reset(fd);
    fd = -1;
}

MacAddress make_mac(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f) {
    return MacAddress{{a, b, c, d, e, f}};
}

template <typename Field>
static Field text_field(const std::string& text) {
    // Starts zeroed, so short text is padded with zeros. Longer text is cut, and text that fills
    // the field has no terminating zero.
    Field f{};
    memcpy(f.bytes, text.data(), std::min(text.size(), sizeof f.bytes));
    return f;
}

Nickname make_nickname(const std::string& text) { return text_field<Nickname>(text); }
ProductCode make_code(const std::string& text) { return text_field<ProductCode>(text); }
GroupName make_group_name(const std::string& text) { return text_field<GroupName>(text); }

LoginRequest make_login(const MacAddress& mac, const std::string& nickname, const std::string& code) {
    return build_login_request(mac, make_nickname(nickname), make_code(code));
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

void raise_test_file_limit() { test_socket_raise_limit(); }

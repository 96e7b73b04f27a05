// A test client: connects from a chosen loopback source address and sends
// and reads exact bytes, with timeouts.
#pragma once

#include "protocol/packets.h"

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct TestClient {
    int fd = -1;

    TestClient() = default;
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;
    TestClient(TestClient&& other) noexcept : fd(other.fd) { other.fd = -1; }
    TestClient& operator=(TestClient&& other) noexcept;
    ~TestClient();

    // Connects from source_ip (e.g. "127.0.0.7") to 127.0.0.1:port; fd stays
    // -1 if that fails.
    static TestClient connect_from(const std::string& source_ip, uint16_t port);
    bool connected() const { return fd >= 0; }

    void send_bytes(const void* bytes, size_t length);
    void send_bytes(const Bytes& bytes) { send_bytes(bytes.data(), bytes.size()); }
    template <typename Packet>
    void send(const Packet& packet) { send_bytes(&packet, sizeof packet); }
    void send_opcode(uint8_t opcode) { send_bytes(&opcode, 1); }

    // Reads exactly n bytes, or fewer if the time runs out or the peer closes.
    Bytes read_exact(size_t n, int timeout_ms = 2000);
    // Reads whatever arrives until the line has been quiet for quiet_ms.
    Bytes read_available(int quiet_ms = 50);
    // True when the hub has closed the connection (EOF or reset) within the time.
    bool closed_by_peer(int timeout_ms = 2000);

    void close();
    // Closes with SO_LINGER 0, so the peer sees a reset.
    void reset();
};

// Fixed-field helpers for building test packets.
MacAddress make_mac(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f);
Nickname make_nickname(const std::string& text);
ProductCode make_code(const std::string& text);
GroupName make_group_name(const std::string& text);
LoginRequest make_login(const MacAddress& mac, const std::string& nickname, const std::string& code);

template <typename Packet>
Bytes packet_bytes(const Packet& packet) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&packet);
    return Bytes(p, p + sizeof packet);
}
Bytes concat(std::initializer_list<Bytes> parts);

// Lets this process hold more than 1024 sockets.
void raise_test_file_limit();

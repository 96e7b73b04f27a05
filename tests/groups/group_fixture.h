// The cast of the group tests: players of one game with fixed addresses,
// MACs and nickname fields that carry bytes behind their zero, so that every
// forwarded field shows whether all 128 bytes travelled.
#pragma once

#include "hub_fixture.h"
#include "send_trace.h"
#include "wire.h"

#include <cstring>
#include <initializer_list>
#include <string>

inline const std::string CODE = "ABCD12345";

// Nickname fields as sent at login: text, a zero byte, then a tail.
inline const std::string YARA_FIELD("Yara\0tail\x01\xFF", 12);
inline const std::string XENA_FIELD("Xena\0\x7Fxx", 8);
// All 128 bytes, the last one not zero.
inline const std::string NIA_FIELD = std::string("Nia\0", 4) + std::string(123, '\xA5') + "!";
inline const std::string OMAR_FIELD = "Omar";

// User tags as the log prints them.
inline const std::string YARA = "Yara (MAC: 02:00:00:00:00:01 - IP: 127.0.0.3)";
inline const std::string XENA = "Xena (MAC: 02:00:00:00:00:02 - IP: 127.0.0.4)";
inline const std::string NIA = "Nia (MAC: 02:00:00:00:00:03 - IP: 127.0.0.5)";
inline const std::string OMAR = "Omar (MAC: 02:00:00:00:00:04 - IP: 127.0.0.6)";

class GroupTest : public HubFixture {
protected:
    // Index 1..4 are Yara, Xena, Nia and Omar.
    TestClient player(int index) { return login(index, field_of(index), CODE, client_mac(index)); }
    TestClient member(int index, const std::string& group) {
        return join(index, field_of(index), CODE, client_mac(index), group);
    }
    static std::string field_of(int index) {
        switch (index) {
        case 1: return YARA_FIELD;
        case 2: return XENA_FIELD;
        case 3: return NIA_FIELD;
        default: return OMAR_FIELD;
        }
    }
    // Sends a request and runs the pass that serves it.
    template <typename Packet>
    void request(TestClient& c, const Packet& packet) {
        c.send(packet);
        pass();
    }
    void request(TestClient& c, uint8_t opcode) {
        c.send_opcode(opcode);
        pass();
    }
    // Yara, Xena and Nia in the group Lobby, joined in that order (Yara
    // hosts it), with all that joining sent them read.
    struct Lobby {
        TestClient yara, xena, nia;
    };
    Lobby lobby_of_three();
};

// Everything a client has been sent so far (the hub's sends over loopback
// are in the client's buffer once the pass returns).
inline Bytes received(TestClient& c) { return c.read_available(20); }
inline void drain(std::initializer_list<TestClient*> clients) {
    for (TestClient* c : clients) c->read_available(20);
}

inline GroupTest::Lobby GroupTest::lobby_of_three() {
    Lobby lobby{member(1, "Lobby"), member(2, "Lobby"), member(3, "Lobby")};
    drain({&lobby.yara, &lobby.xena, &lobby.nia});
    return lobby;
}

inline JoinRequest join_request(const std::string& eight_bytes) {
    JoinRequest r{};
    r.opcode = OP_JOIN;
    memcpy(r.name.bytes, eight_bytes.data(), std::min<size_t>(8, eight_bytes.size()));
    return r;
}

// Builders and readers for the wire packets.
#include "protocol/packets.h"

#include <cstring>

// Builders start from an all-zero struct, set the opcode and copy the fields in, so the result can
// be sent as it stands; read_packet copies the same layout back out without looking at the opcode,
// so its caller picks the type. The opcode alone does not settle that: OP_JOIN and OP_CHAT are
// used in both directions with different layouts. reply_size answers for the hub-to-client one, so
// OP_JOIN gives the 139 bytes of PeerInfo, not the 9 of JoinRequest.
size_t reply_size(uint8_t opcode) {
    switch (opcode) {
    case OP_JOIN: return sizeof(PeerInfo);
    case OP_LEAVE: return sizeof(PeerLeft);
    case OP_SCAN: return sizeof(ScanEntry);
    case OP_SCAN_END: return sizeof(ScanEnd);
    case OP_HOST: return sizeof(HostNotice);
    case OP_CHAT: return sizeof(ChatRelay);
    default: return 0;
    }
}

// Copies the text of a zero-terminated string, at most 63 characters, into a
// zeroed 64-byte message field, so that it always ends with a zero byte.
static void copy_chat_text(char field[CHAT_TEXT_SIZE], const char* text) {
    // A text of 100 bytes is cut to 63, and the last byte of the field keeps the zero it had from
    // the builder's p{}. The field must come in zeroed, as only the text itself is written.
    size_t length = strnlen(text, CHAT_TEXT_SIZE - 1);
    memcpy(field, text, length);
}

LoginRequest build_login_request(const MacAddress& mac, const Nickname& nickname,
                                 const ProductCode& code) {
    LoginRequest p{};
    p.opcode = OP_LOGIN;
    p.mac = mac;
    p.nickname = nickname;
    p.product_code = code;
    return p;
}

JoinRequest build_join_request(const GroupName& name) {
    JoinRequest p{};
    p.opcode = OP_JOIN;
    p.name = name;
    return p;
}

ChatRequest build_chat_request(const char* text) {
    ChatRequest p{};
    p.opcode = OP_CHAT;
    copy_chat_text(p.text, text);
    return p;
}

PeerInfo build_peer_info(const Nickname& nickname, const MacAddress& mac, const Ipv4Address& ip) {
    PeerInfo p{};
    p.opcode = OP_JOIN;
    p.nickname = nickname;
    p.mac = mac;
    p.ip = ip;
    return p;
}

PeerLeft build_peer_left(const Ipv4Address& ip) {
    PeerLeft p{};
    p.opcode = OP_LEAVE;
    p.ip = ip;
    return p;
}

ScanEntry build_scan_entry(const GroupName& name, const MacAddress& host_mac) {
    ScanEntry p{};
    p.opcode = OP_SCAN;
    p.name = name;
    p.host_mac = host_mac;
    return p;
}

ScanEnd build_scan_end() { return ScanEnd{OP_SCAN_END}; }

HostNotice build_host_notice(const MacAddress& host_mac) {
    HostNotice p{};
    p.opcode = OP_HOST;
    p.host_mac = host_mac;
    return p;
}

ChatRelay build_chat_relay(const char* text, const Nickname* sender) {
    ChatRelay p{};
    p.opcode = OP_CHAT;
    copy_chat_text(p.text, text);
    if (sender) p.sender = *sender;
    return p;
}

template <typename Packet>
Packet read_packet(const uint8_t* bytes) {
    // Left unset because memcpy fills every byte; copying also lets bytes start at any offset in a
    // receive buffer.
    Packet p;
    memcpy(&p, bytes, sizeof p);
    return p;
}

// The template's body is visible only here, so each packet type read elsewhere needs its own line;
// without one the program does not link.
template LoginRequest read_packet<LoginRequest>(const uint8_t*);
template JoinRequest read_packet<JoinRequest>(const uint8_t*);
template ChatRequest read_packet<ChatRequest>(const uint8_t*);
template PeerInfo read_packet<PeerInfo>(const uint8_t*);
template PeerLeft read_packet<PeerLeft>(const uint8_t*);
template ScanEntry read_packet<ScanEntry>(const uint8_t*);
template ScanEnd read_packet<ScanEnd>(const uint8_t*);
template HostNotice read_packet<HostNotice>(const uint8_t*);
template ChatRelay read_packet<ChatRelay>(const uint8_t*);

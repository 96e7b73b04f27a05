// Opcodes and the byte layout of every packet in both directions, with
// builders and readers. Packets are structs of byte fields only, so their
// size is their wire size and they are sent and copied as they are.
#pragma once

#include "protocol/fields.h"

#include <cstddef>
#include <cstdint>

enum Opcode : uint8_t {
    OP_PING = 0,
    OP_LOGIN = 1,
    OP_JOIN = 2,
    OP_LEAVE = 3,
    OP_SCAN = 4,
    OP_SCAN_END = 5,
    OP_HOST = 6,
    OP_CHAT = 7,
};

// Client to hub.
struct LoginRequest {
    uint8_t opcode;
    MacAddress mac;
    Nickname nickname;
    ProductCode product_code;
};
struct JoinRequest {
    uint8_t opcode;
    GroupName name;
};
struct ChatRequest {
    uint8_t opcode;
    char text[CHAT_TEXT_SIZE];
};

// Hub to client.
struct PeerInfo {
    uint8_t opcode;
    Nickname nickname;
    MacAddress mac;
    Ipv4Address ip;
};
struct PeerLeft {
    uint8_t opcode;
    Ipv4Address ip;
};
struct ScanEntry {
    uint8_t opcode;
    GroupName name;
    MacAddress host_mac;
};
struct ScanEnd {
    uint8_t opcode;
};
struct HostNotice {
    uint8_t opcode;
    MacAddress host_mac;
};
struct ChatRelay {
    uint8_t opcode;
    char text[CHAT_TEXT_SIZE];
    Nickname sender;
};

static_assert(sizeof(LoginRequest) == 144);
static_assert(sizeof(JoinRequest) == 9);
static_assert(sizeof(ChatRequest) == 65);
static_assert(sizeof(PeerInfo) == 139);
static_assert(sizeof(PeerLeft) == 5);
static_assert(sizeof(ScanEntry) == 15);
static_assert(sizeof(ScanEnd) == 1);
static_assert(sizeof(HostNotice) == 7);
static_assert(sizeof(ChatRelay) == 193);

// The most bytes any client-to-hub packet has.
constexpr size_t MAX_REQUEST_SIZE = sizeof(LoginRequest);

// Size of the hub-to-client packet with this opcode, 0 if the hub never sends it.
size_t reply_size(uint8_t opcode);

// Builders: each fills a whole packet; bytes not named are zero.
LoginRequest build_login_request(const MacAddress& mac, const Nickname& nickname,
                                 const ProductCode& code);
JoinRequest build_join_request(const GroupName& name);
// Copies at most 63 characters of text; the rest of the field is zero.
ChatRequest build_chat_request(const char* text);
PeerInfo build_peer_info(const Nickname& nickname, const MacAddress& mac, const Ipv4Address& ip);
PeerLeft build_peer_left(const Ipv4Address& ip);
ScanEntry build_scan_entry(const GroupName& name, const MacAddress& host_mac);
ScanEnd build_scan_end();
HostNotice build_host_notice(const MacAddress& host_mac);
// sender may be null: the hub's own message, with an all-zero nickname field.
ChatRelay build_chat_relay(const char* text, const Nickname* sender);

// Readers: copy a packet out of received bytes (which hold at least its size).
template <typename Packet>
Packet read_packet(const uint8_t* bytes);

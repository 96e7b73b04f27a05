// Framing the hub's byte stream into packets, and one readable line for
// each packet. Every text that another client chose (nicknames, group
// names, chat) goes through escaped(), as in the hub's own log, so that no
// peer can move the cursor, clear the screen or fake a line.
#include "client.h"

#include "hub/log.h"

#include <cstdio>
#include <cstring>

std::string ip_text(const Ipv4Address& ip) {
    char out[16];
    const uint8_t* b = ip.bytes;
    snprintf(out, sizeof out, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return out;
}

void stream_append(PacketStream& stream, const uint8_t* bytes, size_t length) {
    stream.pending.insert(stream.pending.end(), bytes, bytes + length);
}

Take stream_take(PacketStream& stream, std::vector<uint8_t>& packet) {
    if (stream.pending.empty()) return Take::NeedMore;
    size_t size = reply_size(stream.pending[0]);
    if (size == 0) return Take::BadOpcode;
    if (stream.pending.size() < size) return Take::NeedMore;
    packet.assign(stream.pending.begin(), stream.pending.begin() + static_cast<long>(size));
    stream.pending.erase(stream.pending.begin(), stream.pending.begin() + static_cast<long>(size));
    return Take::Packet;
}

static uint32_t ip_key(const Ipv4Address& ip) {
    uint32_t key;
    memcpy(&key, ip.bytes, sizeof key);
    return key;
}

// The same words the hub's log uses for a user.
static std::string peer_tag(const Nickname& nickname, const MacAddress& mac, const Ipv4Address& ip) {
    return escaped(nickname.bytes, NICKNAME_SIZE) + " (MAC: " + mac_text(mac.bytes) + " - IP: " + ip_text(ip) + ")";
}

std::string describe_packet(const std::vector<uint8_t>& packet, PeerBook& book) {
    const uint8_t* bytes = packet.data();
    switch (bytes[0]) {
    case OP_JOIN: {
        PeerInfo p = read_packet<PeerInfo>(bytes);
        book.nickname_by_ip[ip_key(p.ip)] = escaped(p.nickname.bytes, NICKNAME_SIZE);
        return "peer " + peer_tag(p.nickname, p.mac, p.ip);
    }
    case OP_LEAVE: {
        PeerLeft p = read_packet<PeerLeft>(bytes);
        std::string line = "left " + ip_text(p.ip);
        auto known = book.nickname_by_ip.find(ip_key(p.ip));
        if (known != book.nickname_by_ip.end()) {
            line += " (" + known->second + ")";
            book.nickname_by_ip.erase(known);
        }
        return line;
    }
    case OP_SCAN: {
        ScanEntry p = read_packet<ScanEntry>(bytes);
        return "group " + escaped(p.name) + ", host " + mac_text(p.host_mac.bytes);
    }
    case OP_SCAN_END: return "end of scan";
    case OP_HOST: return "host " + mac_text(read_packet<HostNotice>(bytes).host_mac.bytes);
    case OP_CHAT: {
        ChatRelay p = read_packet<ChatRelay>(bytes);
        std::string text = escaped(p.text, CHAT_TEXT_SIZE);
        // No client can log in without a nickname; an empty one is the hub's.
        if (p.sender.bytes[0] == 0) return "hub: " + text;
        return "chat " + escaped(p.sender.bytes, NICKNAME_SIZE) + ": " + text;
    }
    default: return "";
    }
}

std::string chat_text_for_line(const std::string& line) {
    std::string text = line;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    const size_t limit = CHAT_TEXT_SIZE - 1;
    // A zero byte would end the message early at every receiver anyway.
    size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    if (text.size() <= limit) return text;
    // Byte 63 is the first one that does not fit. If it continues a UTF-8
    // sequence (10xxxxxx), that sequence straddles the limit: drop it whole.
    size_t cut = limit;
    while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text;
}

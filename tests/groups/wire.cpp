// Expected hub packets, laid out by hand.
#include "wire.h"

#include "hub_fixture.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>

Ipv4Address ip_of(int index) {
    Ipv4Address ip{};
    // inet_pton() writes the bytes in network order, as they appear in the packet, so nothing is
    // swapped.
    inet_pton(AF_INET, client_address(index).c_str(), ip.bytes);
    return ip;
}

// text padded with zero bytes (or cut) to exactly width bytes.
static Bytes field(const std::string& text, size_t width) {
    Bytes out(width, 0);
    // Taking the smaller size handles both directions: the 12 bytes of YARA_FIELD leave 116 zeros
    // in a field of 128, and longer text is cut at width.
    memcpy(out.data(), text.data(), std::min(width, text.size()));
    return out;
}

static Bytes mac_bytes(const MacAddress& mac) { return Bytes(mac.bytes, mac.bytes + 6); }
static Bytes ip_bytes(int index) {
    Ipv4Address ip = ip_of(index);
    return Bytes(ip.bytes, ip.bytes + 4);
}

Bytes peer_info(const std::string& nickname_field, const MacAddress& mac, int index) {
    // 1 + 128 + 6 + 4 = 139 bytes.
    return concat({{0x02}, field(nickname_field, 128), mac_bytes(mac), ip_bytes(index)});
}

Bytes peer_left(int index) { return concat({{0x03}, ip_bytes(index)}); }

Bytes scan_entry(const std::string& name, const MacAddress& host_mac) {
    return concat({{0x04}, field(name, 8), mac_bytes(host_mac)});
}

Bytes scan_end() { return {0x05}; }

Bytes host_notice(const MacAddress& host_mac) { return concat({{0x06}, mac_bytes(host_mac)}); }

Bytes chat_relay(const std::string& text, const std::string& sender_field) {
    // 1 + 64 + 128 = 193 bytes; an empty sender_field becomes 128 zero bytes.
    return concat({{0x07}, field(text, 64), field(sender_field, 128)});
}

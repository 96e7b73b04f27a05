// Reading addresses, ports and networks; see address_text.h.
#include "net/address_text.h"

#include <cstdio>

// Reads numbers, IPv4 addresses, ports, networks and MAC addresses from text, and writes a MAC
// address back as text. The IPv4, port and prefix readers all rest on parse_decimal, so its rules
// on digits and leading zeros hold for them too. Each parser fills its outputs after the last
// check has passed, so a false return leaves the caller's values untouched.
bool parse_decimal(std::string_view text, size_t max_digits, uint32_t max, uint32_t& out) {
    if (text.empty() || text.size() > max_digits) return false;
    if (text.size() > 1 && text[0] == '0') return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        // Keep max_digits at 9 or below: a longer number could wrap 32 bits before it is compared
        // with max. The callers here pass at most 5.
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value > max) return false;
    out = value;
    return true;
}

bool parse_ipv4(std::string_view text, uint8_t out[4]) {
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) {
        // The fourth byte takes all that is left, so "1.2.3.4.5" hands "4.5" to parse_decimal,
        // which fails on the dot.
        size_t dot = i < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) return false;
        uint32_t byte = 0;
        if (!parse_decimal(text.substr(0, dot), 3, 255, byte)) return false;
        bytes[i] = static_cast<uint8_t>(byte);
        text.remove_prefix(i < 3 ? dot + 1 : dot);
    }
    for (int i = 0; i < 4; ++i) out[i] = bytes[i];
    return true;
}

bool parse_port(std::string_view text, uint16_t& out) {
    uint32_t port = 0;
    if (!parse_decimal(text, 5, 65535, port)) return false;
    out = static_cast<uint16_t>(port);
    return true;
}

bool parse_ipv4_endpoint(std::string_view text, uint8_t address[4], uint16_t& port) {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    uint8_t parsed[4];
    uint16_t parsed_port = 0;
    if (!parse_ipv4(text.substr(0, colon), parsed) || !parse_port(text.substr(colon + 1), parsed_port)) return false;
    for (int i = 0; i < 4; ++i) address[i] = parsed[i];
    port = parsed_port;
    return true;
}

bool parse_ipv4_cidr(std::string_view text, uint8_t network[4], uint8_t& prefix_length) {
    size_t slash = text.find('/');
    uint32_t length = 32;
    uint8_t parsed[4];
    // Without a slash, substr up to npos is the whole text and length keeps its 32.
    if (!parse_ipv4(text.substr(0, slash), parsed)) return false;
    if (slash != std::string_view::npos && !parse_decimal(text.substr(slash + 1), 2, 32, length)) return false;
    for (int i = 0; i < 4; ++i) network[i] = parsed[i];
    prefix_length = static_cast<uint8_t>(length);
    return true;
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse_mac(std::string_view text, uint8_t out[6]) {
    if (text.size() != 17) return false;
    uint8_t bytes[6];
    for (size_t i = 0; i < 6; ++i) {
        // Byte i starts at character 3i, so the last pair sits at 15 and 16, the end of the 17
        // characters, with no colon after it.
        int high = hex_digit(text[i * 3]), low = hex_digit(text[i * 3 + 1]);
        if (high < 0 || low < 0 || (i < 5 && text[i * 3 + 2] != ':')) return false;
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    for (size_t i = 0; i < 6; ++i) out[i] = bytes[i];
    return true;
}

std::string mac_text(const uint8_t mac[6]) {
    char text[18];
    snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

// Addresses, ports and networks as people, configuration files and proxies
// write them, read one way by every program: decimal digits only, no sign,
// no spaces, and no leading zero ("010" is neither ten nor eight, and
// 010.0.0.1 is not 10.0.0.1), so that no two programs read one text as two
// different things. The hub's default port is here too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The port the hub listens on unless told otherwise, and the one its
// clients, the exporter and the fleet tool assume.
constexpr uint16_t HUB_PORT = 27312;

// A decimal number of 1 to max_digits digits, at most max, without a
// leading zero ("0" itself is one digit).
bool parse_decimal(std::string_view text, size_t max_digits, uint32_t max, uint32_t& out);
// Four dotted decimal bytes ("192.0.2.1"), nothing else.
bool parse_ipv4(std::string_view text, uint8_t out[4]);
// A port, 0 to 65535.
bool parse_port(std::string_view text, uint16_t& out);
// "ADDRESS:PORT", an IPv4 address and a port.
bool parse_ipv4_endpoint(std::string_view text, uint8_t address[4], uint16_t& port);
// "a.b.c.d/len" (len 0 to 32), or a single address "a.b.c.d" as /32. The
// address may have bits set past the prefix; callers that trust by it say
// whether they accept that.
bool parse_ipv4_cidr(std::string_view text, uint8_t network[4], uint8_t& prefix_length);

// A MAC address as six hexadecimal bytes with colons ("02:00:7F:00:00:01"),
// in either case, nothing else.
bool parse_mac(std::string_view text, uint8_t out[6]);
// The same text, upper case, as the hub's log and the client print it.
std::string mac_text(const uint8_t mac[6]);

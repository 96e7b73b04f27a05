// PROXY protocol headers built for tests: version 1 lines and version 2
// binary headers with chosen fields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using HeaderBytes = std::vector<uint8_t>;

// The bytes of a text, e.g. a version 1 line.
HeaderBytes text_bytes(const std::string& text);
// "PROXY TCP4 <source> 192.0.2.1 <port> 27312\r\n".
HeaderBytes proxy_v1_tcp4(const std::string& source, unsigned port = 40000);
// A version 2 header: signature, version/command byte, family/transport
// byte, the length of payload, then payload (addresses and TLVs).
HeaderBytes proxy_v2(uint8_t version_command, uint8_t family_transport, const HeaderBytes& payload);
// Version 2 PROXY over TCP/IPv4 from source (four bytes) to 192.0.2.1:27312,
// followed by tlvs.
HeaderBytes proxy_v2_tcp4(const uint8_t source[4], const HeaderBytes& tlvs = {});
// Version 2 PROXY over TCP/IPv6 from a 16-byte source.
HeaderBytes proxy_v2_tcp6(const uint8_t source[16]);
// Version 2 LOCAL, as a proxy's health check sends it.
HeaderBytes proxy_v2_local();

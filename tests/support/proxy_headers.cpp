// PROXY protocol headers built for tests.
#include "proxy_headers.h"

// Assembles header bytes without checking them, so a test can pass any version, family or payload.
// proxy_v2 puts the signature and length before whatever payload the other version 2 builders give
// it.
static const uint8_t SIGNATURE[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

HeaderBytes text_bytes(const std::string& text) { return HeaderBytes(text.begin(), text.end()); }

HeaderBytes proxy_v1_tcp4(const std::string& source, unsigned port) {
    return text_bytes("PROXY TCP4 " + source + " 192.0.2.1 " + std::to_string(port) + " 27312\r\n");
}

HeaderBytes proxy_v2(uint8_t version_command, uint8_t family_transport, const HeaderBytes& payload) {
    HeaderBytes h(SIGNATURE, SIGNATURE + sizeof SIGNATURE);
    h.push_back(version_command);
    h.push_back(family_transport);
    // High byte first: 300 bytes give 0x01 0x2C. Only the low 16 bits are kept, so the field
    // matches the payload up to 65535 bytes.
    h.push_back(static_cast<uint8_t>(payload.size() >> 8));
    h.push_back(static_cast<uint8_t>(payload.size()));
    h.insert(h.end(), payload.begin(), payload.end());
    return h;
}

HeaderBytes proxy_v2_tcp4(const uint8_t source[4], const HeaderBytes& tlvs) {
    HeaderBytes payload(source, source + 4);
    const uint8_t rest[8] = {192, 0, 2, 1, 0x9C, 0x40, 0x6A, 0xB0};
    payload.insert(payload.end(), rest, rest + 8);
    payload.insert(payload.end(), tlvs.begin(), tlvs.end());
    return proxy_v2(0x21, 0x11, payload);
}

HeaderBytes proxy_v2_tcp6(const uint8_t source[16]) {
    HeaderBytes payload(source, source + 16);
    HeaderBytes destination(16, 0);
    // The destination becomes ::1.
    destination[15] = 1;
    payload.insert(payload.end(), destination.begin(), destination.end());
    const uint8_t ports[4] = {0x9C, 0x40, 0x6A, 0xB0};
    payload.insert(payload.end(), ports, ports + 4);
    return proxy_v2(0x21, 0x21, payload);
}

HeaderBytes proxy_v2_local() { return proxy_v2(0x20, 0x00, {}); }

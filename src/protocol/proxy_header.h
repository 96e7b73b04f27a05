// The PROXY protocol header a trusted TCP proxy puts before its client's
// first byte: version 1 (one text line) and version 2 (binary). The reader
// is a pure function over the bytes received so far: it never reads past
// PROXY_HEADER_MAX_SIZE bytes and answers complete, need more, or refused.
#pragma once

#include "protocol/fields.h"

#include <cstddef>
#include <cstdint>

// A version 1 line, CR LF included, is at most 107 bytes.
constexpr size_t PROXY_V1_MAX_SIZE = 107;
// A version 2 header: 16 fixed bytes and at most 520 of addresses and TLVs.
constexpr size_t PROXY_V2_FIXED_SIZE = 16;
constexpr size_t PROXY_V2_MAX_SIZE = 536;
// Nothing past this many bytes ever decides a header.
constexpr size_t PROXY_HEADER_MAX_SIZE = PROXY_V2_MAX_SIZE;

enum class ProxyHeaderStatus {
    Complete,  // length bytes form a header; what follows is the client's
    NeedMore,  // a prefix of a header so far
    Refused,   // not a header the hub takes; reason says why
};

// What the proxy says about the connection.
enum class ProxyCommand {
    Proxy,  // relayed for a client, whose address is source
    Local,  // the proxy's own connection (a health check): no client
};

struct ProxyHeader {
    ProxyHeaderStatus status;
    size_t length;         // Complete: the header's bytes, to be taken
    ProxyCommand command;  // Complete
    Ipv4Address source;    // Complete with Proxy: the client's address
    const char* reason;    // Refused: a static text, e.g. "IPv6 source"
};

// Reads the header at the front of bytes (count bytes received so far).
// An IPv4-mapped IPv6 source counts as its IPv4 address; any other IPv6,
// UNIX or unknown family is refused, as the game protocol carries IPv4 only.
ProxyHeader read_proxy_header(const uint8_t* bytes, size_t count);

// Reading the PROXY protocol header, version 1 and version 2, from the bytes
// a trusted proxy has sent so far.
#include "protocol/proxy_header.h"

#include "net/address_text.h"

#include <cstring>

static const char V1_PREFIX[] = "PROXY ";
constexpr size_t V1_PREFIX_SIZE = sizeof V1_PREFIX - 1;
static const uint8_t V2_SIGNATURE[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// The texts that end up in the hub's log line for a refused header.
static const char NOT_A_HEADER[] = "not a PROXY header";
static const char NO_CR_LF[] = "no CR LF within 107 bytes";
static const char MALFORMED_V1[] = "malformed version 1 header";
static const char IPV6_SOURCE[] = "IPv6 source";
static const char UNIX_SOURCE[] = "UNIX source";
static const char UNKNOWN_FAMILY[] = "unknown address family";
static const char NOT_TCP[] = "not a TCP connection";
static const char V2_TOO_LONG[] = "version 2 length past 536 bytes";
static const char V2_BAD_VERSION[] = "unknown version 2 version";
static const char V2_BAD_COMMAND[] = "unknown version 2 command";
static const char V2_SHORT_ADDRESSES[] = "version 2 address block too short";

static ProxyHeader need_more() { return {ProxyHeaderStatus::NeedMore, 0, ProxyCommand::Local, {}, nullptr}; }

static ProxyHeader refused(const char* reason) {
    return {ProxyHeaderStatus::Refused, 0, ProxyCommand::Local, {}, reason};
}

static ProxyHeader local(size_t length) {
    return {ProxyHeaderStatus::Complete, length, ProxyCommand::Local, {}, nullptr};
}

static ProxyHeader proxied(size_t length, const uint8_t source[4]) {
    ProxyHeader h{ProxyHeaderStatus::Complete, length, ProxyCommand::Proxy, {}, nullptr};
    memcpy(h.source.bytes, source, 4);
    return h;
}

// ::ffff:a.b.c.d, the IPv6 form of an IPv4 address.
static bool ipv4_mapped(const uint8_t address[16]) {
    static const uint8_t PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return memcmp(address, PREFIX, sizeof PREFIX) == 0;
}

// The text of a version 1 line, without its CR LF, as a cursor.
struct Text {
    const char* at;
    const char* end;
};

// The next field up to a single space or the end; false if it is empty.
static bool next_field(Text& line, Text& field) {
    const char* space = static_cast<const char*>(memchr(line.at, ' ', static_cast<size_t>(line.end - line.at)));
    field = {line.at, space ? space : line.end};
    line.at = space ? space + 1 : line.end;
    return field.end > field.at;
}

static bool equals(const Text& t, const char* word) {
    size_t n = strlen(word);
    return static_cast<size_t>(t.end - t.at) == n && memcmp(t.at, word, n) == 0;
}

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

static int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static std::string_view view(const char* at, const char* end) {
    return std::string_view(at, static_cast<size_t>(end - at));
}

// Eight groups of up to four hex digits, one "::" for a run of zero groups,
// and optionally a dotted IPv4 address as the last 32 bits.
static bool parse_ipv6_text(const char* at, const char* end, uint8_t out[16]) {
    uint16_t groups[8] = {};
    int count = 0;
    int gap = -1;  // the group index where "::" stands
    if (end - at >= 2 && at[0] == ':' && at[1] == ':') {
        gap = 0;
        at += 2;
    } else if (at < end && *at == ':') {
        return false;
    }
    while (at < end) {
        const char* digits_end = at;
        while (digits_end < end && hex_value(*digits_end) >= 0) ++digits_end;
        if (digits_end < end && *digits_end == '.') {
            uint8_t v4[4];
            if (count > 6 || !parse_ipv4(view(at, end), v4)) return false;
            groups[count++] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
            groups[count++] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
            at = end;
            break;
        }
        if (digits_end == at || digits_end - at > 4 || count == 8) return false;
        uint16_t group = 0;
        for (const char* d = at; d < digits_end; ++d) group = static_cast<uint16_t>(group << 4 | hex_value(*d));
        groups[count++] = group;
        at = digits_end;
        if (at == end) break;
        if (*at != ':') return false;
        ++at;
        if (at < end && *at == ':') {
            if (gap >= 0) return false;
            gap = count;
            ++at;
        } else if (at == end) {
            return false;  // a single trailing ':'
        }
    }
    if (gap < 0 ? count != 8 : count > 7) return false;
    uint16_t full[8] = {};
    int tail = gap < 0 ? 0 : count - gap;
    for (int i = 0; i < count - tail; ++i) full[i] = groups[i];
    for (int i = 0; i < tail; ++i) full[8 - tail + i] = groups[count - tail + i];
    for (int i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<uint8_t>(full[i] >> 8);
        out[2 * i + 1] = static_cast<uint8_t>(full[i]);
    }
    return true;
}

// "TCP4 src dst sport dport" or "TCP6 ...", after "PROXY ".
static ProxyHeader read_v1_addresses(Text line, bool ipv6, size_t length) {
    Text src, dst, sport, dport;
    if (!next_field(line, src) || !next_field(line, dst) || !next_field(line, sport) ||
        !next_field(line, dport) || line.at != line.end)
        return refused(MALFORMED_V1);
    uint16_t port = 0;
    if (!parse_port(view(sport.at, sport.end), port) || !parse_port(view(dport.at, dport.end), port))
        return refused(MALFORMED_V1);
    uint8_t source[16], destination[16];
    if (!ipv6) {
        if (!parse_ipv4(view(src.at, src.end), source) || !parse_ipv4(view(dst.at, dst.end), destination))
            return refused(MALFORMED_V1);
        return proxied(length, source);
    }
    if (!parse_ipv6_text(src.at, src.end, source) || !parse_ipv6_text(dst.at, dst.end, destination))
        return refused(MALFORMED_V1);
    if (!ipv4_mapped(source)) return refused(IPV6_SOURCE);
    return proxied(length, source + 12);
}

// One line that starts "PROXY " and ends at the first CR LF.
static ProxyHeader read_v1(const uint8_t* bytes, size_t count) {
    size_t prefix = count < V1_PREFIX_SIZE ? count : V1_PREFIX_SIZE;
    if (memcmp(bytes, V1_PREFIX, prefix) != 0) return refused(NOT_A_HEADER);
    size_t window = count < PROXY_V1_MAX_SIZE ? count : PROXY_V1_MAX_SIZE;
    const uint8_t* cr = static_cast<const uint8_t*>(memchr(bytes, '\r', window));
    if (!cr) return count >= PROXY_V1_MAX_SIZE ? refused(NO_CR_LF) : need_more();
    size_t cr_at = static_cast<size_t>(cr - bytes);
    if (cr_at + 1 >= PROXY_V1_MAX_SIZE) return refused(NO_CR_LF);
    if (cr_at + 1 >= count) return need_more();
    if (bytes[cr_at + 1] != '\n' || cr_at < V1_PREFIX_SIZE) return refused(MALFORMED_V1);
    size_t length = cr_at + 2;
    const char* text = reinterpret_cast<const char*>(bytes);
    Text line{text + V1_PREFIX_SIZE, text + cr_at};
    Text protocol;
    if (!next_field(line, protocol)) return refused(MALFORMED_V1);
    // The proxy could not tell the client's address: its own check, or a
    // connection it cannot describe; whatever follows is to be ignored.
    if (equals(protocol, "UNKNOWN")) return local(length);
    if (equals(protocol, "TCP4")) return read_v1_addresses(line, false, length);
    if (equals(protocol, "TCP6")) return read_v1_addresses(line, true, length);
    return refused(MALFORMED_V1);
}

// The address block of a version 2 PROXY command: family and transport in
// the high and low half of byte 13, then the addresses from byte 16.
static ProxyHeader read_v2_addresses(const uint8_t* bytes, size_t length) {
    uint8_t family = bytes[13] >> 4;
    uint8_t transport = bytes[13] & 0x0F;
    size_t block = length - PROXY_V2_FIXED_SIZE;
    const uint8_t* addresses = bytes + PROXY_V2_FIXED_SIZE;
    if (family == 3) return refused(UNIX_SOURCE);
    if (family != 1 && family != 2) return refused(UNKNOWN_FAMILY);
    if (transport != 1) return refused(NOT_TCP);
    if (family == 1) {
        if (block < 12) return refused(V2_SHORT_ADDRESSES);
        return proxied(length, addresses);
    }
    if (block < 36) return refused(V2_SHORT_ADDRESSES);
    if (!ipv4_mapped(addresses)) return refused(IPV6_SOURCE);
    return proxied(length, addresses + 12);
}

// A 12-byte signature, version and command, family, a 16-bit length of what
// follows (addresses, then TLVs, which the hub skips).
static ProxyHeader read_v2(const uint8_t* bytes, size_t count) {
    size_t signature = count < sizeof V2_SIGNATURE ? count : sizeof V2_SIGNATURE;
    if (memcmp(bytes, V2_SIGNATURE, signature) != 0) return refused(NOT_A_HEADER);
    if (count <= sizeof V2_SIGNATURE) return need_more();
    if (bytes[12] >> 4 != 2) return refused(V2_BAD_VERSION);
    uint8_t command = bytes[12] & 0x0F;
    if (command > 1) return refused(V2_BAD_COMMAND);
    if (count < PROXY_V2_FIXED_SIZE) return need_more();
    size_t length = PROXY_V2_FIXED_SIZE + (static_cast<size_t>(bytes[14]) << 8 | bytes[15]);
    if (length > PROXY_V2_MAX_SIZE) return refused(V2_TOO_LONG);
    if (count < length) return need_more();
    // LOCAL: the proxy's own connection; its addresses mean nothing.
    if (command == 0) return local(length);
    return read_v2_addresses(bytes, length);
}

ProxyHeader read_proxy_header(const uint8_t* bytes, size_t count) {
    if (count == 0) return need_more();
    if (bytes[0] == V1_PREFIX[0]) return read_v1(bytes, count);
    if (bytes[0] == V2_SIGNATURE[0]) return read_v2(bytes, count);
    return refused(NOT_A_HEADER);
}

// The step language of the hub fuzzer. An input is read byte by byte as a
// script: each step byte names what happens and to which client, and most
// steps take one parameter byte; SEND_RAW and CHAT then take that many bytes
// of payload. A script that ends in the middle of a step just ends.
// The seed corpus generator writes scripts in the same language, so both
// include this one description of it.
#pragma once

#include <cstdint>

namespace fuzz_script {

// Client slots. Slot i connects from 127.0.0.(10 + i % 4), so slots 4 and 5
// share their addresses with slots 0 and 1 and exercise the one-user-per-
// address rule. Through CONNECT_PROXIED it connects from 127.0.1.(10 + i % 2)
// instead, inside 127.0.1.0/24, the trusted proxies of the fuzzer's hub,
// which must send a PROXY header (PROXY_HEADER, or raw bytes) first.
constexpr int CLIENTS = 6;

enum Step : uint8_t {
    CONNECT,     // connects the slot, unless its connection is still open (the hub
                 // has not ended it)
    CLOSE,       // closes the slot's connection (FIN)
    RESET,       // closes it with SO_LINGER 0 (RST)
    SEND_RAW,    // param n, then n bytes, sent as they are
    LOGIN,       // param: code (bits 0-2), nickname (3-5), MAC (6-7) from the tables below
    JOIN,        // param: group name from GROUP_NAMES (bits 0-2)
    LEAVE,       // the 1-byte leave request
    SCAN,        // the 1-byte scan request
    CHAT,        // param n: a chat request whose text is the next n % 70 bytes (cut to 64)
    PING,        // the 1-byte ping
    CLOCK,       // param v: the clock moves by v & 31 seconds, backwards if v & 0x80;
                 // v & 0x40 switches ticking on or off (every reading of the
                 // clock then moves it one second, so time passes within a turn)
    PASSES,      // param n: (n & 15) + 1 passes of the main loop
    FAIL_ALLOC,  // param k: the ((k & 7) + 1)th record allocation from now fails
    CONNECT_PROXIED,  // as CONNECT, from the slot's trusted proxy address
    PROXY_HEADER,     // param: header kind (bits 0-2), source (bits 3-4), split
                      // (bits 5-6) and cut (bit 7), from the tables below
    STEP_KINDS,
};

// The step byte for a kind and a client slot.
constexpr uint8_t step(Step kind, int client) { return static_cast<uint8_t>(client << 4 | kind); }
constexpr Step step_kind(uint8_t b) { return static_cast<Step>((b & 0x0F) % STEP_KINDS); }
constexpr int step_client(uint8_t b) { return (b >> 4) % CLIENTS; }

constexpr uint8_t login_param(int code, int nickname, int mac) {
    return static_cast<uint8_t>((mac & 3) << 6 | (nickname & 7) << 3 | (code & 7));
}

// Product codes, 9 bytes each. The catalogue the fuzzer starts every run
// with crosslinks QRST11111 to WXYZ67890, MNOP22222 to the empty text and
// KLMN33333 to NULL.
constexpr const char PRODUCT_CODES[8][10] = {
    "ABCD12345", "EFGH67890", "QRST11111", "MNOP22222",
    "KLMN33333", "WXYZ67890", "abcd12345", "ABCD 2345",
};
// Nicknames: ordinary ones, XML specials, control bytes, an empty (invalid)
// one, one of all 128 bytes without a zero, and bytes of 128 and more (well-
// formed UTF-8 of two and four bytes, and sequences that are not).
constexpr int NICKNAME_COUNT = 8;
constexpr const char* NICKNAMES[NICKNAME_COUNT] = {
    "Ann", "Bob", "Cid\xF0\x9F\x8E\xAE\xF4\x90\x80\x80", "Q\"<>&'", "Tab\tNew\nLine", "",
    nullptr /* 128 x 'N' */, "\x7F\xC3\xA9\xFF",
};
// MAC: 0 the slot's own 02:00:00:00:00:<slot+1>, 1 all FF (invalid),
// 2 all zero (invalid), 3 FF:FF:FF:FF:FF:FE.
constexpr int MAC_KINDS = 4;
// Group names, 8 bytes each (shorter ones zero-filled).
constexpr const char GROUP_NAMES[8][8] = {
    {'a', 'l', 'p', 'h', 'a'}, {'b', 'e', 't', 'a'}, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'},
    {'a', 'b', 'c'},           {'A', 'B', 'C'},      {'b', 'a', 'd', '-', 'n', 'a', 'm', 'e'},
    {},                        {'o', 'k', 0, '-', 'j', 'u', 'n', 'k'},
};

// PROXY headers: 0 v1 TCP4, 1 v1 TCP6 of an IPv4-mapped address, 2 v1
// UNKNOWN, 3 v2 TCP4, 4 v2 TCP4 with two TLVs, 5 v2 LOCAL, 6 v2 TCP6 of an
// IPv4-mapped address, 7 v2 TCP6 of a plain IPv6 address (refused).
constexpr int PROXY_HEADER_KINDS = 8;
// Their source: 0 198.51.100.(slot + 1), 1 198.51.100.1 for every slot (one
// user per address), 2 the slot's own direct address 127.0.0.(10 + slot % 4),
// 3 203.0.113.255.
constexpr int PROXY_SOURCES = 4;
// Split: 0 sent whole; 1, 2, 3: first 1 byte, half, all but the last byte,
// then one pass, then the rest, unless the cut bit drops the rest for good.
constexpr uint8_t proxy_header_param(int kind, int source, int split = 0, bool cut = false) {
    return static_cast<uint8_t>((cut ? 0x80 : 0) | (split & 3) << 5 | (source & 3) << 3 | (kind & 7));
}

}  // namespace fuzz_script

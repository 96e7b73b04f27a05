// Escaping client and catalogue text for the status page.
#include "status/status_page.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

static const char REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence starting at s (1 to 4), or 0 if the
// byte there does not start one. Overlong forms and surrogates are invalid.
static size_t utf8_sequence_length(const uint8_t* s) {
    uint8_t b = s[0];
    if (b < 0x80) return 1;
    auto cont = [](uint8_t c) { return c >= 0x80 && c <= 0xBF; };
    if (b >= 0xC2 && b <= 0xDF) return cont(s[1]) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        uint8_t lo = b == 0xE0 ? 0xA0 : 0x80;
        uint8_t hi = b == 0xED ? 0x9F : 0xBF;
        return s[1] >= lo && s[1] <= hi && cont(s[2]) ? 3 : 0;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        uint8_t lo = b == 0xF0 ? 0x90 : 0x80;
        uint8_t hi = b == 0xF4 ? 0x8F : 0xBF;
        return s[1] >= lo && s[1] <= hi && cont(s[2]) && cont(s[3]) ? 4 : 0;
    }
    return 0;
}

// U+FFFE and U+FFFF are valid UTF-8 but not XML characters.
static bool xml_forbidden_character(const uint8_t* s, size_t length) {
    return length == 3 && s[0] == 0xEF && s[1] == 0xBF && (s[2] == 0xBE || s[2] == 0xBF);
}

// One piece of output: the bytes that stand for one character of the text,
// and how many bytes of the text that character took.
struct Piece {
    const char* bytes;
    size_t length;
    size_t consumed;
};

static Piece entity_or_byte(const uint8_t* s) {
    switch (s[0]) {
    case '"': return {"&quot;", 6, 1};
    case '<': return {"&lt;", 4, 1};
    case '>': return {"&gt;", 4, 1};
    case '&': return {"&amp;", 5, 1};
    case '\t': case '\n': case '\r': break;
    default:
        if (s[0] < 0x20) return {REPLACEMENT, 3, 1};  // no XML 1.0 character
    }
    return {reinterpret_cast<const char*>(s), 1, 1};
}

static Piece piece_at(const uint8_t* s) {
    size_t length = utf8_sequence_length(s);
    if (length == 0) return {REPLACEMENT, 3, 1};  // each stray byte on its own
    if (length == 1) return entity_or_byte(s);
    if (xml_forbidden_character(s, length)) return {REPLACEMENT, 3, length};
    return {reinterpret_cast<const char*>(s), length, length};
}

char* xml_escape(char* out, const char* text) {
    if (!out || !text) return nullptr;
    memset(out, 0, XML_ESCAPE_SIZE);
    size_t used = 0;
    const uint8_t* s = reinterpret_cast<const uint8_t*>(text);
    while (*s) {
        Piece piece = piece_at(s);
        if (used + piece.length + 1 > XML_ESCAPE_SIZE) break;  // never cut a piece
        memcpy(out + used, piece.bytes, piece.length);
        used += piece.length;
        s += piece.consumed;
    }
    return out;
}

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

// The piece that stands for the character at s; sets consumed to the bytes
// of text it replaces.
static const char* piece_for(const uint8_t* s, size_t& consumed, size_t& piece_length) {
    size_t length = utf8_sequence_length(s);
    consumed = length ? length : 1;
    piece_length = 3;
    if (length == 0 || xml_forbidden_character(s, length)) return REPLACEMENT;
    if (length == 1) {
        piece_length = 0;
        switch (s[0]) {
        case '"': piece_length = 6; return "&quot;";
        case '<': piece_length = 4; return "&lt;";
        case '>': piece_length = 4; return "&gt;";
        case '&': piece_length = 5; return "&amp;";
        case '\t': case '\n': case '\r': break;
        default:
            if (s[0] < 0x20) {
                piece_length = 3;
                return REPLACEMENT;
            }
        }
    }
    piece_length = length;
    return reinterpret_cast<const char*>(s);
}

char* xml_escape(char* out, const char* text) {
    if (!out || !text) return nullptr;
    memset(out, 0, XML_ESCAPE_SIZE);
    size_t used = 0;
    const uint8_t* s = reinterpret_cast<const uint8_t*>(text);
    while (*s) {
        size_t consumed = 0, piece_length = 0;
        const char* piece = piece_for(s, consumed, piece_length);
        if (used + piece_length + 1 > XML_ESCAPE_SIZE) break;  // never cut a piece
        memcpy(out + used, piece, piece_length);
        used += piece_length;
        s += consumed;
    }
    return out;
}

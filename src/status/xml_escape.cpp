// Escaping client and catalogue text for the status page.
#include "status/status_page.h"
#include "status/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

static const char REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD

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

// Telling well-formed UTF-8 from stray bytes: shared by the status page's
// escaping and by readers of the page that must hand on valid text.
#pragma once

#include <cstddef>
#include <cstdint>

// Length of the valid UTF-8 sequence starting at s (1 to 4), or 0 if the
// byte there does not start one. Overlong forms and surrogates are invalid.
// s must be zero-terminated: a sequence cut short by the end is invalid.
inline size_t utf8_sequence_length(const uint8_t* s) {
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

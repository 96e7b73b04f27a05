// Text of the fixed-width fields: where it ends and when two are equal.
#include "protocol/fields.h"

#include <gtest/gtest.h>
#include <string>

namespace {

struct LengthCase {
    const char* name;
    std::string field;  // exactly the width's bytes
    size_t width;
    size_t length;
};

TEST(FieldText, EndsAtTheFirstZeroByteOrTheFieldEnd) {
    using namespace std::string_literals;
    // The s suffix builds each std::string with its full literal length. Without it the conversion
    // from a plain literal would stop at the first zero byte, and the "Lobby" row would hold 5
    // bytes instead of 8.
    const LengthCase cases[] = {
        {"empty", "\0\0\0\0\0\0\0\0"s, 8, 0},
        {"empty with bytes behind the zero", "\0ABCDEFG"s, 8, 0},
        {"short", "Lobby\0\0\0"s, 8, 5},
        {"bytes behind the zero ignored", "AB\0CD\0EF"s, 8, 2},
        {"full width, no zero", "ABCDEFGH"s, 8, 8},
        {"full product code", "ABCD12345"s, 9, 9},
        {"high bytes count as text", "\xE9\xFF\x80\0\0\0\0\0"s, 8, 3},
    };
    for (const auto& k : cases) {
        // Stops the test at a miscounted row before the call below, which is told to look at width
        // bytes and could run past the end of a shorter string.
        ASSERT_EQ(k.field.size(), k.width) << k.name;
        EXPECT_EQ(field_text_length(k.field.data(), k.width), k.length) << k.name;
    }
}

struct EqualCase {
    const char* name;
    std::string a, b;  // 8 bytes each
    bool equal;
};

TEST(FieldText, EqualityComparesTextsOnly) {
    using namespace std::string_literals;
    const EqualCase cases[] = {
        {"same text, different bytes behind the zero", "abc\0XYZW"s, "abc\0\0\0\0\0"s, true},
        {"case differs", "abc\0\0\0\0\0"s, "ABC\0\0\0\0\0"s, false},
        {"prefix is not equal", "abc\0\0\0\0\0"s, "abcd\0\0\0\0"s, false},
        {"both empty, garbage behind", "\0AAAAAAA"s, "\0BBBBBBB"s, true},
        {"full width equal", "ABCDEFGH"s, "ABCDEFGH"s, true},
        {"full width, last byte differs", "ABCDEFGH"s, "ABCDEFGX"s, false},
        {"full width against its seven-byte prefix", "ABCDEFGH"s, "ABCDEFG\0"s, false},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(field_text_equal(k.a.data(), k.b.data(), 8), k.equal) << k.name;
        // Equality has to hold both ways round. A comparison bounded by the length of its first
        // text alone would call "ABCDEFG" equal to "ABCDEFGH" in one order, and the swapped call
        // exposes that.
        EXPECT_EQ(field_text_equal(k.b.data(), k.a.data(), 8), k.equal) << k.name << " (swapped)";
    }
}

}  // namespace

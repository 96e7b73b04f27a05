// xml_escape: the four entities, the 128-byte limit that never cuts a piece,
// and U+FFFD for whatever cannot stand in well-formed UTF-8 XML.
#include "status/status_page.h"

#include <gtest/gtest.h>
#include <cstring>
#include <string>

namespace {

// Checks xml_escape with a table of inputs and expected outputs, and with a separate test of null
// arguments. The helper escape runs each input into a buffer prefilled with a non-zero byte and
// checks the returned pointer, the terminator and the zero fill before it hands back the text, so
// each row tests those as well. Text outside ASCII is written as byte escapes, and a literal is
// split where the next character would be read as another hex digit. This constant is U+FFFD in
// UTF-8, three bytes that count in the length rows.
const std::string FFFD = "\xEF\xBF\xBD";

std::string x(size_t n) { return std::string(n, 'x'); }

struct EscapeCase {
    const char* what;
    std::string text;
    std::string expected;
};

std::string escape(const std::string& text) {
    char out[XML_ESCAPE_SIZE];
    // A non-zero fill exposes each byte that xml_escape leaves unwritten; in a zeroed buffer it
    // would go unnoticed.
    memset(out, 0x55, sizeof out);
    char* result = xml_escape(out, text.c_str());
    EXPECT_EQ(result, out);
    // Everything behind the text is zero, whatever the buffer held before.
    size_t length = strnlen(out, sizeof out);
    // strnlen stops at the buffer's end, so a missing terminator gives a length equal to the size
    // and fails here.
    EXPECT_LT(length, sizeof out);
    for (size_t i = length; i < sizeof out; ++i) EXPECT_EQ(out[i], 0) << "byte " << i;
    return std::string(out, length);
}

TEST(XmlEscape, EveryCaseOfTheTable) {
    // The length rows rest on 127 bytes of text plus a terminator: 122 plain bytes and the six of
    // &quot; make 128, so the entity is dropped whole. The y after it would fit alone, yet must
    // not appear. Malformed UTF-8 gives one replacement per byte, while U+FFFE, well-formed but
    // not allowed in XML, gives one for its three bytes.
    const EscapeCase cases[] = {
        {"empty", "", ""},
        {"the four entities", "a\"b<c>d&e", "a&quot;b&lt;c&gt;d&amp;e"},
        {"apostrophe kept", "it's", "it's"},
        {"tab, line feed and carriage return kept", "a\tb\nc\rd", "a\tb\nc\rd"},
        {"DEL kept", "a\x7F" "b", "a\x7F" "b"},
        {"127 plain characters whole", x(127), x(127)},
        {"128 plain characters cut to 127", x(128), x(127)},
        {"121 plain and & fits exactly", x(121) + "&", x(121) + "&amp;"},
        {"122 plain and a double quote leaves it out", x(122) + "\"", x(122)},
        {"the first piece that does not fit ends the output", x(122) + "\"y", x(122)},
        {"control byte", "a\x01" "b", "a" + FFFD + "b"},
        {"escape byte", "\x1B[31m", FFFD + "[31m"},
        {"unit separator", "\x1F", FFFD},
        {"lone continuation byte", "a\x80" "b", "a" + FFFD + "b"},
        {"lone 0xFF", "\xFF", FFFD},
        {"valid two-byte sequence kept", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"C1 control as two bytes kept", "\xC2\x85", "\xC2\x85"},
        {"valid three-byte sequence kept", "\xE2\x82\xAC" "5", "\xE2\x82\xAC" "5"},
        {"U+FFFD itself kept", FFFD, FFFD},
        {"valid four-byte sequence kept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"highest code point kept", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"above the highest code point", "\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
        {"overlong two-byte slash", "\xC0\xAF", FFFD + FFFD},
        {"overlong three-byte", "\xE0\x80\xAF", FFFD + FFFD + FFFD},
        {"overlong four-byte", "\xF0\x80\x80\xAF", FFFD + FFFD + FFFD + FFFD},
        {"surrogate", "\xED\xA0\x80", FFFD + FFFD + FFFD},
        {"U+FFFE is one piece", "a\xEF\xBF\xBE" "b", "a" + FFFD + "b"},
        {"U+FFFF is one piece", "\xEF\xBF\xBF", FFFD},
        {"broken sequence of two bytes gives two pieces", "\xE2\x82", FFFD + FFFD},
        {"broken sequence before a plain byte", "\xE2\x82" "x", FFFD + FFFD + "x"},
        {"lead byte before a plain byte", "\xC3(", FFFD + "("},
        {"two bytes fit in the last place", x(125) + "\xC3\xA9", x(125) + "\xC3\xA9"},
        {"two bytes left out whole", x(126) + "\xC3\xA9" "y", x(126)},
        {"three bytes fit in the last place", x(124) + "\xE2\x82\xAC", x(124) + "\xE2\x82\xAC"},
        {"three bytes left out whole", x(125) + "\xE2\x82\xAC", x(125)},
        {"four bytes left out whole", x(124) + "\xF0\x9F\x98\x80", x(124)},
        {"replacement fits in the last place", x(124) + "\x01", x(124) + FFFD},
        {"replacement left out whole", x(125) + "\x01" "y", x(125)},
    };
    // EXPECT lets the remaining rows run after a failure, and the row's name tells which one
    // failed.
    for (const auto& k : cases) EXPECT_EQ(escape(k.text), k.expected) << k.what;
}

TEST(XmlEscape, NullArgumentsReturnNullAndLeaveOutAlone) {
    char out[XML_ESCAPE_SIZE];
    memset(out, 0x55, sizeof out);
    EXPECT_EQ(xml_escape(out, nullptr), nullptr);
    EXPECT_EQ(xml_escape(nullptr, "text"), nullptr);
    for (char c : out) ASSERT_EQ(c, 0x55);
}

}  // namespace

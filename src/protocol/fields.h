// The fixed-width fields that travel on the wire and live in the registry.
// Every field is plain bytes: copied, compared by text, never converted.
#pragma once

#include <cstddef>
#include <cstdint>

struct MacAddress {
    uint8_t bytes[6];
};

// Network byte order, exactly as the accept call reported it.
struct Ipv4Address {
    uint8_t bytes[4];
};

constexpr size_t NICKNAME_SIZE = 128;
constexpr size_t PRODUCT_CODE_SIZE = 9;
constexpr size_t GROUP_NAME_SIZE = 8;
constexpr size_t CHAT_TEXT_SIZE = 64;

// Text ends at the first zero byte or at the end of the field.
struct Nickname {
    char bytes[NICKNAME_SIZE];
};
struct ProductCode {
    char bytes[PRODUCT_CODE_SIZE];
};
struct GroupName {
    char bytes[GROUP_NAME_SIZE];
};

// Length of the text in a field of the given width.
size_t field_text_length(const char* field, size_t width);
// Equal when the texts (up to the first zero byte, at most width bytes) are.
bool field_text_equal(const char* a, const char* b, size_t width);

inline bool product_codes_equal(const ProductCode& a, const ProductCode& b) {
    return field_text_equal(a.bytes, b.bytes, PRODUCT_CODE_SIZE);
}
inline bool group_names_equal(const GroupName& a, const GroupName& b) {
    return field_text_equal(a.bytes, b.bytes, GROUP_NAME_SIZE);
}

static_assert(sizeof(MacAddress) == 6 && sizeof(Ipv4Address) == 4);
static_assert(sizeof(Nickname) == 128 && sizeof(ProductCode) == 9 && sizeof(GroupName) == 8);

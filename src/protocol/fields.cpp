// Text helpers for the fixed-width fields.
#include "protocol/fields.h"

#include <cstring>

// A field without a zero byte is full, with length width; equality compares lengths first, so
// bytes after the zero never count.
size_t field_text_length(const char* field, size_t width) {
    const void* zero = memchr(field, 0, width);
    return zero ? static_cast<size_t>(static_cast<const char*>(zero) - field) : width;
}

bool field_text_equal(const char* a, const char* b, size_t width) {
    size_t la = field_text_length(a, width);
    return la == field_text_length(b, width) && memcmp(a, b, la) == 0;
}

// Formatting and writing of event log lines.
#include "hub/log.h"

#include "hub/registry.h"
#include "platform/signals.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

// One direct write per line keeps lines whole and in order, also with the
// stop handler's own line, and gets each line to a pipe or the journal at once.
static void write_to_stdout(const char* bytes, size_t length) { write_stdout_raw(bytes, length); }

static LogSink log_sink = write_to_stdout;

void log_set_sink(LogSink sink) { log_sink = sink ? sink : write_to_stdout; }

LogSink log_current_sink() { return log_sink; }

void log_event(const char* format, ...) {
    char small[1024];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length < 0) return;
    if (static_cast<size_t>(length) < sizeof small) {
        log_sink(small, static_cast<size_t>(length));
        return;
    }
    std::vector<char> large(static_cast<size_t>(length) + 1);
    va_start(args, format);
    vsnprintf(large.data(), large.size(), format, args);
    va_end(args);
    log_sink(large.data(), static_cast<size_t>(length));
}

std::string escaped(const char* field, size_t width) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    size_t length = field_text_length(field, width);
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(field[i]);
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string user_tag(const User* user) {
    const uint8_t* m = user->mac.bytes;
    const uint8_t* ip = user->ip.bytes;
    char rest[64];
    snprintf(rest, sizeof rest, " (MAC: %02X:%02X:%02X:%02X:%02X:%02X - IP: %u.%u.%u.%u)", m[0],
             m[1], m[2], m[3], m[4], m[5], ip[0], ip[1], ip[2], ip[3]);
    return escaped(user->nickname.bytes, NICKNAME_SIZE) + rest;
}

// The event log: one line per event on standard output, written whole and at
// once. Client-supplied text goes into a line only through escaped() or
// user_tag(), so no client can break or forge a line.
#pragma once

#include "protocol/fields.h"

#include <cstddef>
#include <string>

struct User;

using LogSink = void (*)(const char* bytes, size_t length);

// Formats one line (printf rules) and hands it to the sink in one piece.
void log_event(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Replaces the sink (tests capture the log); nullptr restores standard output.
void log_set_sink(LogSink sink);
// The sink in use, so that a test can put another in front of it.
LogSink log_current_sink();

// The text of a field of the given width, with each byte below 0x20 and the
// byte 0x7F written as \xNN; all other bytes are kept.
std::string escaped(const char* field, size_t width);
inline std::string escaped(const ProductCode& code) { return escaped(code.bytes, PRODUCT_CODE_SIZE); }
inline std::string escaped(const GroupName& name) { return escaped(name.bytes, GROUP_NAME_SIZE); }

// "nickname (MAC: ..:.. - IP: a.b.c.d)", the prefix most lines name a user by.
std::string user_tag(const User* user);

// Text between the Windows half and the rest of the programs: the programs
// work in UTF-8, Windows' own calls in UTF-16. Windows only; the other
// Windows files of the platform layer use it.
#pragma once

#include <cstddef>
#include <string>

// UTF-16 to UTF-8 (an unpaired surrogate becomes U+FFFD).
std::string utf8_of(const wchar_t* text, size_t length);
std::string utf8_of(const std::wstring& text);
// UTF-8 to UTF-16 (a malformed byte becomes U+FFFD).
std::wstring utf16_of(const std::string& text);
// The system's own text for a Windows or Windows Sockets error, in UTF-8,
// without its full stop and line end; "error N" where the system has none.
std::string windows_error_text(unsigned long error);

// Typed text as the console gives it, read after read: a surrogate pair may
// be split between two reads, and Ctrl-Z at the start of a line is the end
// of input.
struct ConsoleText {
    wchar_t held = 0;        // a high surrogate whose pair is still to come
    bool line_start = true;  // the next character begins a line
};
// Appends the UTF-8 of what one read gave to out, up to a Ctrl-Z that ends
// input; false once it has.
bool console_text_to_utf8(ConsoleText& state, const wchar_t* text, size_t length, std::string& out);

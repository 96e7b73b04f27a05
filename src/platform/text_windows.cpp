// UTF-8 and UTF-16 for the Windows half, and the system's texts for errors
// taken as UTF-16 (FormatMessageW), so they are right whatever the ANSI code
// page is.
#include "platform/text_windows.h"

#include <windows.h>

// Each conversion calls the system twice, first for the length and then to fill a string of
// exactly that size, and gives an empty string for empty input or a failed call. Error texts and
// console input are gathered as UTF-16 and go through the same conversion to UTF-8. Console input
// also carries state from one read to the next, so a ConsoleText has to follow a single stream in
// order.
std::string utf8_of(const wchar_t* text, size_t length) {
    if (length == 0) return "";
    int wide_length = static_cast<int>(length);
    int n = WideCharToMultiByte(CP_UTF8, 0, text, wide_length, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return "";
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, wide_length, out.data(), n, nullptr, nullptr);
    return out;
}

std::string utf8_of(const std::wstring& text) { return utf8_of(text.data(), text.size()); }

std::wstring utf16_of(const std::string& text) {
    if (text.empty()) return L"";
    int length = static_cast<int>(text.size());
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    if (n <= 0) return L"";
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), n);
    return out;
}

std::string windows_error_text(unsigned long error) {
    wchar_t text[512] = {};
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                             512, nullptr);
    // The system's texts end in ".\r\n".
    while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L'.' || text[n - 1] == L' '))
        --n;
    // Also reached when trimming has removed the whole text.
    if (n == 0) return "error " + std::to_string(error);
    return utf8_of(text, n);
}

static bool is_high_surrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }

bool console_text_to_utf8(ConsoleText& state, const wchar_t* text, size_t length, std::string& out) {
    std::wstring wide;
    // The held half goes in front of this read, so D83D ending one read and DE00 starting the next
    // are converted together, as U+1F600.
    if (state.held) wide += state.held;
    state.held = 0;
    bool going = true;
    for (size_t i = 0; i < length; ++i) {
        // Ctrl-Z further along a line is kept as text; here it and the rest of the read are
        // dropped.
        if (text[i] == 0x1A && state.line_start) {
            going = false;
            break;
        }
        wide += text[i];
        state.line_start = text[i] == L'\n';
    }
    if (going && !wide.empty() && is_high_surrogate(wide.back())) {
        state.held = wide.back();
        wide.pop_back();
    }
    out += utf8_of(wide);
    return going;
}

// The Windows entry point (linked with -municode): the command line as
// UTF-16, converted to UTF-8. A narrow main would get it in the ANSI code
// page, which the manifest makes UTF-8 only from Windows 10 1903 on; on
// 1809 a nickname "Zoë" would reach the hub as CP1252 bytes.
#include "platform/program_entry.h"

#include <string>
#include <vector>
#include <windows.h>

static std::string utf8_word(const wchar_t* word) {
    int n = WideCharToMultiByte(CP_UTF8, 0, word, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return "";
    std::string out(static_cast<size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, word, -1, out.data(), n, nullptr, nullptr);
    return out;
}

int wmain(int argc, wchar_t** wargv) {
    // Kept for the whole run: argv points into them.
    static std::vector<std::string> words;
    static std::vector<char*> argv;
    for (int i = 0; i < argc; ++i) words.push_back(utf8_word(wargv[i]));
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    return program_main(argc, argv.data());
}

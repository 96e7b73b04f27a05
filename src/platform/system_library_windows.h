// Calls of Windows' own libraries that the programs load at run time rather
// than import, so that their import lists stay KERNEL32, msvcrt and WS2_32.
// Windows only; the other Windows files of the platform layer use it.
#pragma once

#include <windows.h>

// A library of the system folder only, never one of the same name planted
// beside the program or in its working directory; null when it cannot load.
inline HMODULE system_library(const wchar_t* name) {
    return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// The call named name of library, as a pointer of the type of out; false
// when the library has no such call.
template <typename F>
bool look_up(HMODULE library, const char* name, F& out) {
    out = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(library, name)));
    return out != nullptr;
}

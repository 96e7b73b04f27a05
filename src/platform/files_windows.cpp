// Windows whole-file replacement: a new file in the same directory, opened
// in text mode (so each \n is written as CR LF), and MoveFileExW over the old.
#include "platform/files.h"

#include <fcntl.h>
#include <io.h>
#include <string>
#include <windows.h>

// The hub's paths are ASCII constants; UTF-8 keeps any other name intact.
static bool widened(const char* path, wchar_t* out, int size) {
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, out, size) > 0;
}

bool file_may_be_replaced(const char* path) {
    wchar_t wide[MAX_PATH];
    if (!widened(path, wide, MAX_PATH)) return false;
    DWORD attributes = GetFileAttributesW(wide);
    if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError() == ERROR_FILE_NOT_FOUND;
    return (attributes & FILE_ATTRIBUTE_READONLY) == 0;
}

// CREATE_NEW fails rather than reuse a name; a few numbered tries find a free one.
static HANDLE create_temp_file(FileReplacement& r, const char* path) {
    static unsigned counter = 0;
    char stem[sizeof r.temp_path - 24];
    if (!replacement_stem(path, stem, sizeof stem)) return INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 16; ++attempt) {
        snprintf(r.temp_path, sizeof r.temp_path, "%s.%lu.%u", stem, GetCurrentProcessId(), counter++);
        wchar_t wide[MAX_PATH];
        if (!widened(r.temp_path, wide, MAX_PATH)) return INVALID_HANDLE_VALUE;
        HANDLE h = CreateFileW(wide, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return h;
    }
    return INVALID_HANDLE_VALUE;
}

static void remove_temp(const FileReplacement& r) {
    wchar_t wide[MAX_PATH];
    if (widened(r.temp_path, wide, MAX_PATH)) DeleteFileW(wide);
}

bool replacement_begin(FileReplacement& r, const char* path) {
    HANDLE h = create_temp_file(r, path);
    if (h == INVALID_HANDLE_VALUE) return false;  // no such directory, or not writable
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_TEXT);
    if (fd < 0) {
        CloseHandle(h);
        remove_temp(r);
        return false;
    }
    r.file = _fdopen(fd, "wt");
    if (r.file) return true;
    _close(fd);
    remove_temp(r);
    return false;
}

Replaced replacement_finish(FileReplacement& r, const char* path) {
    bool written = !ferror(r.file);
    written = fclose(r.file) == 0 && written;
    r.file = nullptr;
    wchar_t from[MAX_PATH];
    wchar_t to[MAX_PATH];
    Replaced result = Replaced::WriteFailed;
    if (written) {
        // The page takes the temporary file's attributes: it is not to be hidden.
        bool moved = widened(r.temp_path, from, MAX_PATH) && widened(path, to, MAX_PATH) &&
                     SetFileAttributesW(from, FILE_ATTRIBUTE_NORMAL) &&
                     MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING);
        result = moved ? Replaced::Done : Replaced::Refused;
    }
    if (result != Replaced::Done) remove_temp(r);
    return result;
}

void replacement_remove_stale(const char* path) {
    char stem[sizeof(FileReplacement::temp_path)];
    if (!replacement_stem(path, stem, sizeof stem)) return;
    const char* slash = strrchr(stem, '/');
    std::string dir = slash ? std::string(stem, static_cast<size_t>(slash - stem) + 1) : "";
    wchar_t pattern[MAX_PATH];
    if (!widened((std::string(stem) + ".*").c_str(), pattern, MAX_PATH)) return;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        wchar_t name[MAX_PATH];
        if (!widened(dir.c_str(), name, MAX_PATH)) break;
        std::wstring full = std::wstring(name) + found.cFileName;
        SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(full.c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

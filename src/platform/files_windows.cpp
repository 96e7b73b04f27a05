// Windows whole-file replacement: a new file in the same directory, opened
// in text mode (so each \n is written as CR LF), renamed by handle over the
// old one with POSIX semantics, so that a reader holding the old one open
// (shared for delete, as web servers and file caches do) does not block it.
#include "platform/files.h"

#include <cerrno>
#include <cstring>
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

// FileRenameInfoEx, of Windows 10 1607 and later (the class's number in
// FILE_INFO_BY_HANDLE_CLASS; the SDK names it only for newer targets).
static const FILE_INFO_BY_HANDLE_CLASS RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

enum class Renamed { Done, Refused, Unsupported };

// Renames the file from names over to, replacing it even while readers hold
// it open for delete: the old file's name goes at once, its data when the
// last reader lets go. Unsupported where the system or the file system
// knows no such rename (before Windows 10 1607, FAT).
static Renamed rename_by_handle(const wchar_t* from, const wchar_t* to) {
    wchar_t full[MAX_PATH];
    DWORD length = GetFullPathNameW(to, MAX_PATH, full, nullptr);
    if (length == 0 || length >= MAX_PATH) return Renamed::Refused;
    HANDLE h = CreateFileW(from, DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Renamed::Refused;
    alignas(FILE_RENAME_INFO) char buffer[sizeof(FILE_RENAME_INFO) + sizeof full];
    FILE_RENAME_INFO* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer);
    memset(buffer, 0, sizeof buffer);
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    info->FileNameLength = length * sizeof(wchar_t);
    memcpy(info->FileName, full, (length + 1) * sizeof(wchar_t));
    BOOL renamed = SetFileInformationByHandle(h, RENAME_INFO_EX, info, static_cast<DWORD>(sizeof buffer));
    DWORD error = GetLastError();
    CloseHandle(h);
    if (renamed) return Renamed::Done;
    bool unsupported = error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
                       error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED;
    return unsupported ? Renamed::Unsupported : Renamed::Refused;
}

// The older way, where the rename by handle is not to be had: it fails
// while any other handle to the page is open.
static bool put_in_place(const wchar_t* from, const wchar_t* to) {
    Renamed renamed = rename_by_handle(from, to);
    if (renamed == Renamed::Unsupported) return MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING) != 0;
    return renamed == Renamed::Done;
}

// Without MOVEFILE_REPLACE_EXISTING the move fails when to exists.
static bool move_to_new_name(const wchar_t* from, const wchar_t* to) {
    if (MoveFileExW(from, to, 0)) return true;
    DWORD error = GetLastError();
    errno = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? EEXIST : EACCES;
    return false;
}

int file_put_in_place(int dir, const char* from, const char* to, Placing placing) {
    wchar_t wide_from[MAX_PATH];
    wchar_t wide_to[MAX_PATH];
    if (dir != CURRENT_DIRECTORY || !widened(from, wide_from, MAX_PATH) || !widened(to, wide_to, MAX_PATH)) {
        errno = EINVAL;
        return -1;
    }
    if (placing == Placing::OnlyNew) return move_to_new_name(wide_from, wide_to) ? 0 : -1;
    if (put_in_place(wide_from, wide_to)) return 0;
    errno = EACCES;
    return -1;
}

Replaced replacement_finish(FileReplacement& r, const char* path) {
    bool written = !ferror(r.file);
    written = fclose(r.file) == 0 && written;
    r.file = nullptr;
    wchar_t from[MAX_PATH];
    Replaced result = Replaced::WriteFailed;
    if (written) {
        // The page takes the temporary file's attributes: it is not to be hidden.
        bool moved = widened(r.temp_path, from, MAX_PATH) && SetFileAttributesW(from, FILE_ATTRIBUTE_NORMAL) &&
                     file_put_in_place(CURRENT_DIRECTORY, r.temp_path, path, Placing::Replace) == 0;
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

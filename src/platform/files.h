// Replacing a file whole: the new text is written to a temporary file beside
// it, which then takes the old file's place in one step, so a reader sees the
// old file or the new one, never half of either. Every program that writes a
// file for others to read puts it in place with file_put_in_place. POSIX in
// files_posix.cpp, Windows in files_windows.cpp.
#pragma once

#include <cstdio>
#include <cstring>

struct FileReplacement {
    FILE* file = nullptr;   // open for writing in text mode while in progress
    char temp_path[96] = {};
};

// True unless the file exists and may not be written, in which case it is to
// stay as it is (as it would, were it opened for writing in place).
bool file_may_be_replaced(const char* path);
// Creates the temporary file beside path, as path's name with a dot before it
// and a unique ending after it ("www/.status.xml.XXXXXX"), readable by
// everyone (hidden on Windows, where a leading dot hides nothing, until it
// takes the page's place). False, with nothing left behind, when it cannot.
bool replacement_begin(FileReplacement& r, const char* path);

// The hidden stem of the temporary name, "dir/.name"; false if it is too long.
inline bool replacement_stem(const char* path, char* out, size_t size) {
    const char* slash = strrchr(path, '/');
    size_t dir_length = slash ? static_cast<size_t>(slash - path) + 1 : 0;
    int n = snprintf(out, size, "%.*s.%s", static_cast<int>(dir_length), path, path + dir_length);
    return n > 0 && static_cast<size_t>(n) < size;
}
// The directory argument that stands for the current directory, where
// plain relative paths are looked up (the only one Windows takes).
constexpr int CURRENT_DIRECTORY = -100;
// Whether a file already at the new name may be replaced.
enum class Placing {
    Replace,  // a reader of the old name sees the old file or the new one
    OnlyNew,  // fails with EEXIST when anything is there, a link included
};
// Renames the finished file from to the name to, both in the directory dir
// (a directory descriptor, or CURRENT_DIRECTORY), in one step. Where the
// file system cannot rename without replacing, OnlyNew links the file to
// its new name and removes the old one. 0, or -1 with errno; on failure
// from is still there.
int file_put_in_place(int dir, const char* from, const char* to, Placing placing);

// What became of a replacement.
enum class Replaced {
    Done,         // the new text is in place
    WriteFailed,  // the text could not be written whole
    Refused,      // the system would not put it in place (on Windows, also
                  // when a reader holds path open without FILE_SHARE_DELETE,
                  // or with it where the system cannot rename by handle)
};
// Removes temporary files of path's replacements left behind by a process
// that was killed in the middle of one ("www/.status.xml.*"). For start-up:
// no replacement of path may be in progress.
void replacement_remove_stale(const char* path);

// Closes the temporary file and, when everything was written, puts it in
// place of path. Otherwise path is left as it was and the temporary file is
// removed.
Replaced replacement_finish(FileReplacement& r, const char* path);

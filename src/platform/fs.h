// The file operations of the first-run step (solvantrix-hub-prepare) that
// differ between POSIX (fs_posix.cpp) and Windows (fs_windows.cpp). Each
// returns what its POSIX call does: a descriptor or 0 on success, -1 with
// errno set on failure.
#pragma once

#include <cstddef>

// Opens a file for reading, not inherited by child processes.
int fs_open_read(const char* path);
long fs_read(int fd, void* buffer, size_t length);
long fs_write(int fd, const void* buffer, size_t length);
int fs_close(int fd);
// Creates a directory with the given mode (ignored on Windows).
int fs_make_directory(const char* path, unsigned mode);
// Creates a new file from a path ending in XXXXXX, which is replaced by a
// unique ending, and opens it for writing.
int fs_create_temp(char* path_template);
// Sets the mode of an open file (a no-op on Windows).
int fs_set_mode(int fd, unsigned mode);
// Gives the finished file from the name to, failing with EEXIST when to
// exists already. from may remain afterwards (POSIX links it) or not.
int fs_publish_new(const char* from, const char* to);
// 0 when something exists at path, without following a final symbolic link.
int fs_entry_exists(const char* path);

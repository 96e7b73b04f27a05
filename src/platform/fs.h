// The file operations of the first-run step (solvantrix-hub-prepare) that
// differ between POSIX (fs_posix.cpp) and Windows (fs_windows.cpp). Each
// returns what its POSIX call does: a descriptor or 0 on success, -1 with
// errno set on failure.
#pragma once

#include <cstddef>
#include <string>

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

// What is at a path, not following a final symbolic link: a link is OTHER.
enum class FsEntryKind { REGULAR, DIRECTORY, OTHER };
struct FsEntry {
    FsEntryKind kind;
    long long size;
};
// Describes the entry at path; -1 with errno (ENOENT: nothing there).
int fs_describe_entry(const char* path, FsEntry& entry);

// Sets the mode of the directory at path, refusing (ENOTDIR, ELOOP) anything
// but a directory, a symbolic link included. A no-op on Windows.
int fs_set_directory_mode(const char* path, unsigned mode);

// Whom a directory belongs to, as fs_enter_own_directory found it.
struct FsDirectoryOwner {
    bool foreign_owner;       // another user owns it
    bool writable_by_others;  // a user but its owner may add, remove or rename entries in it
    unsigned owner;           // its user id
    unsigned caller;          // this process's effective user id
    unsigned mode;            // its permission bits, the sticky bit included
};
// Makes the directory at path the current directory if this process's user
// owns it and no other user can write to it (group write is allowed when
// the group is the process's own effective group), so that no one else can
// swap what is made in it for a link to somewhere else; the directory is
// entered through the descriptor that was checked. Returns 0 and fills found
// either way (entered when neither flag is set), or -1 with errno when it
// cannot be opened or entered. Windows, where the folder's access list
// decides, only changes into it and reports no flag.
int fs_enter_own_directory(const char* path, FsDirectoryOwner& found);
// path made absolute against the current directory (unchanged when it is
// absolute already), so it still names the same file after a change of
// directory; "" when the current directory cannot be had.
std::string fs_absolute_path(const std::string& path);

// Windows file operations of the first-run step, over the C runtime's
// descriptors (binary mode: files are copied byte for byte).
#include "platform/fs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

// Does the first-run step's file work through C runtime calls, which already report failure as -1
// with errno, so most results pass straight through. Descriptors from fs_open_read and
// fs_create_temp go to fs_read or fs_write and end in fs_close. Modes are accepted and dropped,
// but the directory functions still check through fs_describe_entry that a directory is there.
int fs_open_read(const char* path) { return _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT); }

// One call moves at most INT_MAX bytes; the callers' buffers are far smaller.
static unsigned call_length(size_t length) { return length > 0x7FFFFFFF ? 0x7FFFFFFFu : static_cast<unsigned>(length); }

long fs_read(int fd, void* buffer, size_t length) { return _read(fd, buffer, call_length(length)); }

long fs_write(int fd, const void* buffer, size_t length) { return _write(fd, buffer, call_length(length)); }

int fs_close(int fd) { return _close(fd); }

int fs_make_directory(const char* path, unsigned mode) {
    (void)mode;
    return _mkdir(path);
}

// _O_EXCL makes the open fail rather than reuse a name that exists.
int fs_create_temp(char* path_template) {
    size_t length = strlen(path_template);
    if (length < 6 || strcmp(path_template + length - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return -1;
    }
    // Mixing the process id with the tick count makes two processes started together unlikely to
    // try the same names.
    unsigned seed = static_cast<unsigned>(GetCurrentProcessId() * 2654435761u ^ GetTickCount());
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The remainder keeps the number to the six digits being overwritten, and 7 leaves room
        // for the terminator: a seed of 1999999 tries 999999, then 000000.
        snprintf(path_template + length - 6, 7, "%06u", (seed + static_cast<unsigned>(attempt)) % 1000000u);
        int fd = _open(path_template, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
        // Only a taken name is worth another try; a missing directory, say, would fail the same
        // way each time.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

int fs_set_mode(int fd, unsigned mode) {
    (void)fd;
    (void)mode;
    return 0;
}

int fs_describe_entry(const char* path, FsEntry& entry) {
    struct _stat64 st{};
    if (_stat64(path, &st) != 0) return -1;
    entry.kind = (st.st_mode & _S_IFMT) == _S_IFREG   ? FsEntryKind::REGULAR
                 : (st.st_mode & _S_IFMT) == _S_IFDIR ? FsEntryKind::DIRECTORY
                                                      : FsEntryKind::OTHER;
    entry.size = static_cast<long long>(st.st_size);
    return 0;
}

int fs_set_directory_mode(const char* path, unsigned mode) {
    (void)mode;
    FsEntry entry{};
    if (fs_describe_entry(path, entry) != 0) return -1;
    if (entry.kind != FsEntryKind::DIRECTORY) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

int fs_enter_own_directory(const char* path, FsDirectoryOwner& found) {
    // Clears both flags, which tells the caller that the directory was entered unless -1 comes
    // back.
    found = FsDirectoryOwner{};
    FsEntry entry{};
    if (fs_describe_entry(path, entry) != 0) return -1;
    if (entry.kind != FsEntryKind::DIRECTORY) {
        errno = ENOTDIR;
        return -1;
    }
    return _chdir(path);
}

std::string fs_absolute_path(const std::string& path) {
    char buffer[MAX_PATH + 1];
    // Resolves against the current directory, so call it before fs_enter_own_directory changes
    // that. A result too long for the buffer gives "".
    return _fullpath(buffer, path.c_str(), sizeof buffer) ? std::string(buffer) : std::string();
}

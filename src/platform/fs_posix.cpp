// POSIX file operations of the first-run step.
#include "platform/fs.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int fs_open_read(const char* path) { return open(path, O_RDONLY | O_CLOEXEC); }

long fs_read(int fd, void* buffer, size_t length) { return read(fd, buffer, length); }

long fs_write(int fd, const void* buffer, size_t length) { return write(fd, buffer, length); }

int fs_close(int fd) { return close(fd); }

int fs_make_directory(const char* path, unsigned mode) { return mkdir(path, static_cast<mode_t>(mode)); }

int fs_create_temp(char* path_template) { return mkostemp(path_template, O_CLOEXEC); }

int fs_set_mode(int fd, unsigned mode) { return fchmod(fd, static_cast<mode_t>(mode)); }

int fs_describe_entry(const char* path, FsEntry& entry) {
    struct stat st{};
    if (lstat(path, &st) != 0) return -1;
    entry.kind = S_ISREG(st.st_mode) ? FsEntryKind::REGULAR : S_ISDIR(st.st_mode) ? FsEntryKind::DIRECTORY : FsEntryKind::OTHER;
    entry.size = static_cast<long long>(st.st_size);
    return 0;
}

// Through a descriptor opened without following a link, so the mode set is
// that of the directory that was opened, never of a link's target.
int fs_set_directory_mode(const char* path, unsigned mode) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = fchmod(fd, static_cast<mode_t>(mode));
    int error = errno;
    close(fd);
    errno = error;
    return rc;
}

int fs_enter_own_directory(const char* path, FsDirectoryOwner& found) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    found.owner = static_cast<unsigned>(st.st_uid);
    found.caller = static_cast<unsigned>(geteuid());
    found.mode = static_cast<unsigned>(st.st_mode & 07777);
    found.foreign_owner = st.st_uid != geteuid();
    // A sticky directory that others can write still lets them make new
    // names in it, such as the catalogue's before the step does.
    found.writable_by_others = (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != getegid());
    int rc = 0;
    if (!found.foreign_owner && !found.writable_by_others) rc = fchdir(fd);
    int error = errno;
    close(fd);
    errno = error;
    return rc;
}

std::string fs_absolute_path(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char buffer[PATH_MAX];
    if (!getcwd(buffer, sizeof buffer)) return std::string();
    return std::string(buffer) + "/" + path;
}

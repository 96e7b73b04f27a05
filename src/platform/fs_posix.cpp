// POSIX file operations of the first-run step.
#include "platform/fs.h"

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

// A link, unlike a rename, never replaces a file that appeared meanwhile.
int fs_publish_new(const char* from, const char* to) { return link(from, to); }

int fs_entry_exists(const char* path) {
    struct stat st{};
    return lstat(path, &st);
}

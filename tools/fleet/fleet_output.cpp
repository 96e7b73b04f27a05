// The output directory's check and the creation of new files in it.
#include "fleet_output.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Checks an output directory once and then works through its descriptor, so files are created in
// the very directory that was checked, even if its path is later pointed elsewhere. The caller
// owns the returned descriptor, passes it to the file writer and closes it. Mode 0755 passes and
// 0775 is refused.
int open_out_dir(const std::string& path, std::string& reason) {
    int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        reason = errno == ELOOP || errno == ENOTDIR ? "is not a directory (a link to one is refused)" : strerror(errno);
        return -1;
    }
    struct stat st {};
    if (fstat(dir, &st) != 0) {
        reason = strerror(errno);
    } else if (st.st_uid != geteuid()) {
        reason = "is owned by uid " + std::to_string(st.st_uid) + ", not by this user (uid " +
                 std::to_string(geteuid()) + ")";
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        reason = "is writable by others than its owner";
    } else {
        return dir;
    }
    close(dir);
    return -1;
}

std::string write_new_file(int dir, const std::string& name, const std::string& text) {
    int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return errno == EEXIST ? "it exists already (left by a run that was stopped? remove it)" : strerror(errno);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        // An interrupted write moved nothing and is tried again; a short one advances done and the
        // loop sends the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    std::string reason = done == text.size() ? "" : strerror(errno);
    // On disk before it is renamed into place, so a crash leaves the old
    // file or the whole new one.
    if (reason.empty() && fsync(fd) != 0) reason = strerror(errno);
    if (close(fd) != 0 && reason.empty()) reason = strerror(errno);
    // A failed write leaves no partial file, which would make the next O_EXCL creation fail.
    if (!reason.empty()) unlinkat(dir, name.c_str(), 0);
    return reason;
}

bool plain_path(const std::string& path) {
    if (path.empty()) return false;
    // The unsigned type keeps bytes above 127 from comparing as negative and being refused as
    // control characters.
    for (unsigned char c : path)
        if (c <= ' ' || c == 127 || c == '"' || c == '\'' || c == '\\' || c == '#') return false;
    return true;
}

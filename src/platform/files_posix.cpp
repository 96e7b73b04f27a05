// POSIX whole-file replacement: mkostemp in the same directory and rename.
#include "platform/files.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Passes a page's new text through a stdio stream into a temporary file, then renames that over
// the page. replacement_begin sets temp_path and file, the caller writes to file, and
// replacement_finish closes it and renames or unlinks it, so both need the same FileReplacement. A
// path that does not exist yet counts as replaceable.
bool file_may_be_replaced(const char* path) { return access(path, W_OK) == 0 || errno == ENOENT; }

bool replacement_begin(FileReplacement& r, const char* path) {
    // Eight bytes shorter than temp_path: a stem of at most 87 characters plus the 7 of ".XXXXXX"
    // makes 94, so the ending mkostemp needs is never cut off.
    char stem[sizeof r.temp_path - 8];
    if (!replacement_stem(path, stem, sizeof stem)) return false;
    snprintf(r.temp_path, sizeof r.temp_path, "%s.XXXXXX", stem);
    int fd = mkostemp(r.temp_path, O_CLOEXEC);
    if (fd < 0) return false;  // no such directory, or not writable
    // mkostemp creates the file for its owner only; the page is for a web server.
    fchmod(fd, 0644);
    r.file = fdopen(fd, "w");
    if (r.file) return true;
    close(fd);
    unlink(r.temp_path);
    return false;
}

int file_put_in_place(int dir, const char* from, const char* to, Placing placing) {
    int at = dir == CURRENT_DIRECTORY ? AT_FDCWD : dir;
    if (placing == Placing::Replace) return renameat(at, from, at, to);
    if (renameat2(at, from, at, to, RENAME_NOREPLACE) == 0) return 0;
    // Only these two errors mean the flag or the call is unsupported; EEXIST and the rest are
    // final and reach the caller in errno.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A link, like the rename above, never replaces a file that appeared meanwhile.
    if (linkat(at, from, at, to, 0) != 0) return -1;
    unlinkat(at, from, 0);
    return 0;
}

Replaced replacement_finish(FileReplacement& r, const char* path) {
    bool written = !ferror(r.file);
    // fclose flushes what is still buffered, so a full disk may show only here. It stands first in
    // the && so that the stream is closed even after an earlier error.
    written = fclose(r.file) == 0 && written;
    r.file = nullptr;
    Replaced result = !written ? Replaced::WriteFailed
                      : file_put_in_place(CURRENT_DIRECTORY, r.temp_path, path, Placing::Replace) != 0
                          ? Replaced::Refused
                                                       : Replaced::Done;
    if (result != Replaced::Done) unlink(r.temp_path);
    return result;
}

void replacement_remove_stale(const char* path) {
    char stem[sizeof(FileReplacement::temp_path)];
    if (!replacement_stem(path, stem, sizeof stem)) return;
    const char* slash = strrchr(stem, '/');
    std::string dir = slash ? std::string(stem, static_cast<size_t>(slash - stem)) : ".";
    // For "www/status.xml" this is ".status.xml."; the closing dot spares the temporary files of a
    // page called "status.xml2".
    std::string prefix = std::string(slash ? slash + 1 : stem) + ".";
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* entry = readdir(d))
        if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) unlinkat(dirfd(d), entry->d_name, 0);
    closedir(d);
}

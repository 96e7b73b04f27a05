// solvantrix-hub-prepare: makes a directory ready to be the hub's working
// directory. The hub never creates its catalogue tables or www/ itself, so
// this runs before it: from `make run`, from the tests' hub launcher and as
// the service's ExecStartPre=. It is safe to run before every start: what is
// already there is left alone, and a database.db that is not a product
// catalogue stops it, so the hub is not started over somebody else's file.
// It may run as root: it works only in a directory of the caller's own that
// no one else can write, entered once it is checked, and follows no
// symbolic link in it.
#include "catalogue/statements.h"
#include "common/complaint.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "platform/program_entry.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#ifndef SOLVANTRIX_DEFAULT_SHARE_DIR
#error "SOLVANTRIX_DEFAULT_SHARE_DIR must name the installed share directory"
#endif

static const char* const PROGRAM = "solvantrix-hub-prepare";
static const char* const CATALOGUE_NAME = "database.db";
static const char* const SCHEMA_NAME = "catalogue.sql";
static const char* const WWW_NAME = "www";
// An operator's sqlite3 session may hold the catalogue for a moment.
static const int BUSY_TIMEOUT_MS = 5000;
// The status page and its companions are for a web server running as
// another user, like the page the hub writes itself.
static const unsigned WWW_DIRECTORY_MODE = 0755;
// A directory to prepare that does not exist yet is made for the caller
// alone to write (less whatever the umask takes away).
static const unsigned DIR_MODE = 0755;
static const unsigned WWW_FILE_MODE = 0644;

static const char* const USAGE =
    "Usage: solvantrix-hub-prepare [--share SHAREDIR] [DIR]\n"
    "Prepares DIR (by default the current directory) as the hub's working\n"
    "directory: creates DIR/database.db from SHAREDIR/catalogue.sql unless it\n"
    "exists, refuses a DIR/database.db that is not a product catalogue, and\n"
    "copies into DIR/www/ the files of SHAREDIR/www/ that it lacks.\n"
    "DIR must belong to the user running it and be writable by no other.\n"
    "SHAREDIR is " SOLVANTRIX_DEFAULT_SHARE_DIR " unless given.\n";

// Prints one error line, prefixed with the program's name, on standard error.
static void complain(const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_complaint(PROGRAM, format, args);
    va_end(args);
}

// The path of name inside dir, as the user would write it: a name in the
// current directory stays bare, so the service's journal says "database.db".
static std::string joined(const std::string& dir, const std::string& name) {
    if (dir == ".") return name;
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// A file or directory as the step opens it (relative to the directory it
// prepares, once it is in there, or absolute) and as its messages name it
// (relative to where it was started, as the user wrote it).
struct Place {
    std::string path;
    std::string shown;
};

static Place joined(const Place& dir, const std::string& name) {
    return {joined(dir.path, name), joined(dir.shown, name)};
}

// Reads a whole file into text. Returns 0, or the errno of the failure.
static int read_whole_file(const std::string& path, std::string& text) {
    int fd = fs_open_read(path.c_str());
    if (fd < 0) return errno;
    text.clear();
    char buffer[8192];
    for (;;) {
        long n = fs_read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            fs_close(fd);
            return error;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    fs_close(fd);
    return 0;
}

// What a catalogue check found.
enum class Verdict { CATALOGUE, NOT_CATALOGUE, UNREADABLE };

// Checks that db holds the two tables with the columns the hub reads and
// writes. Only prepares statements, so nothing in the file changes. Puts
// SQLite's reason into reason unless the verdict is CATALOGUE.
static Verdict check_catalogue(sqlite3* db, std::string& reason) {
    for (const char* query : CATALOGUE_SHAPE_CHECKS) {
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v2(db, query, -1, &stmt, nullptr);
        sqlite3_finalize(stmt);
        if (rc == SQLITE_OK) continue;
        reason = sqlite3_errmsg(db);
        // A missing table or column, a foreign file or a damaged one is not a
        // catalogue; a lock or an I/O error says nothing about the file.
        int primary = rc & 0xFF;
        bool foreign = primary == SQLITE_ERROR || primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
        return foreign ? Verdict::NOT_CATALOGUE : Verdict::UNREADABLE;
    }
    return Verdict::CATALOGUE;
}

// Opens the catalogue at path, creating the file when create is true; a
// symbolic link is not opened.
static sqlite3* open_catalogue(const std::string& path, bool create, std::string& reason) {
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        reason = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
    return db;
}

// Says whether the existing, non-empty file at path is a catalogue.
static bool accept_existing_catalogue(const Place& catalogue) {
    std::string reason;
    sqlite3* db = open_catalogue(catalogue.path, false, reason);
    if (!db) {
        complain("cannot open %s: %s", catalogue.shown.c_str(), reason.c_str());
        return false;
    }
    Verdict verdict = check_catalogue(db, reason);
    sqlite3_close(db);
    if (verdict == Verdict::NOT_CATALOGUE)
        complain("%s is not a product catalogue (%s); refusing to touch it", catalogue.shown.c_str(), reason.c_str());
    else if (verdict == Verdict::UNREADABLE)
        complain("cannot read %s: %s", catalogue.shown.c_str(), reason.c_str());
    return verdict == Verdict::CATALOGUE;
}

// Runs one statement; on failure puts SQLite's reason into reason.
static bool run_sql(sqlite3* db, const char* sql, std::string& reason) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    reason = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return false;
}

// What making the catalogue came to.
enum class Made { MADE, FOUND_FILLED, FAILED };

// Runs the schema in the empty (or absent) database at path, all in one
// transaction, and commits only if the result is a catalogue, so an
// interrupted run leaves an empty file that the next run fills. When another
// process filled the file first, nothing is done and FOUND_FILLED says so.
static Made make_catalogue(const Place& catalogue, const Place& schema_file) {
    const char* path = catalogue.shown.c_str();
    const char* schema_path = schema_file.shown.c_str();
    std::string schema;
    if (int error = read_whole_file(schema_file.path, schema)) {
        complain("cannot read %s: %s", schema_path, strerror(error));
        return Made::FAILED;
    }
    std::string reason;
    sqlite3* db = open_catalogue(catalogue.path, true, reason);
    if (!db) {
        complain("cannot create %s: %s", path, reason.c_str());
        return Made::FAILED;
    }
    Made made = Made::FAILED;
    if (!run_sql(db, "BEGIN IMMEDIATE;", reason)) {
        complain("cannot create %s: %s", path, reason.c_str());
        sqlite3_close(db);
        return Made::FAILED;
    }
    sqlite3_stmt* stmt = nullptr;
    bool empty = sqlite3_prepare_v2(db, COUNT_SCHEMA_ENTRIES, -1, &stmt, nullptr) == SQLITE_OK &&
                 sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int(stmt, 0) == 0;
    sqlite3_finalize(stmt);
    if (!empty) {
        made = Made::FOUND_FILLED;
    } else if (!run_sql(db, schema.c_str(), reason)) {
        complain("cannot create %s: %s in %s", path, reason.c_str(), schema_path);
    } else if (check_catalogue(db, reason) != Verdict::CATALOGUE) {
        complain("%s does not make a product catalogue (%s)", schema_path, reason.c_str());
    } else if (!run_sql(db, "COMMIT;", reason)) {
        complain("cannot create %s: %s", path, reason.c_str());
    } else {
        made = Made::MADE;
    }
    if (made != Made::MADE) run_sql(db, "ROLLBACK;", reason);
    sqlite3_close(db);
    return made;
}

// Makes sure dir/database.db is a catalogue: creates it from the schema when
// absent, fills it when it is an empty file (the hub, started without one,
// leaves such a file behind), and otherwise only checks it. A symbolic link
// in its place is refused like any other entry that is not a file.
static bool prepare_catalogue(const Place& dir, const Place& share) {
    Place catalogue = joined(dir, CATALOGUE_NAME);
    Place schema = joined(share, SCHEMA_NAME);
    FsEntry entry{};
    bool absent = fs_describe_entry(catalogue.path.c_str(), entry) != 0;
    if (absent && errno != ENOENT) {
        complain("cannot examine %s: %s", catalogue.shown.c_str(), strerror(errno));
        return false;
    }
    if (!absent && entry.kind != FsEntryKind::REGULAR) {
        complain("%s is not a regular file; refusing to touch it", catalogue.shown.c_str());
        return false;
    }
    if (absent || entry.size == 0) {
        Made made = make_catalogue(catalogue, schema);
        if (made == Made::FAILED) return false;
        if (made == Made::MADE) {
            printf("%s %s from %s.\n", absent ? "Created" : "Filled the empty", catalogue.shown.c_str(),
                   schema.shown.c_str());
            return true;
        }
    }
    return accept_existing_catalogue(catalogue);
}

// Makes sure dir is a directory (not a symbolic link to one), creating it
// with exactly mode when it is missing. Returns false after complaining
// otherwise.
static bool ensure_directory(const Place& dir, unsigned mode) {
    const char* shown = dir.shown.c_str();
    if (fs_make_directory(dir.path.c_str(), mode) == 0) {
        if (fs_set_directory_mode(dir.path.c_str(), mode) == 0) return true;
        complain("cannot set the mode of %s: %s", shown, strerror(errno));
        return false;
    }
    if (errno != EEXIST) {
        complain("cannot create %s: %s", shown, strerror(errno));
        return false;
    }
    FsEntry entry{};
    if (fs_describe_entry(dir.path.c_str(), entry) != 0 || entry.kind != FsEntryKind::DIRECTORY) {
        complain("%s is not a directory", shown);
        return false;
    }
    return true;
}

// Creates dir unless it exists, and makes it the current directory if it is
// the caller's own and no one else can write to it; otherwise says why not.
// A directory that others can write would let them put a link where the
// catalogue or www/ is made, and have a step run as root write elsewhere.
static bool enter_own_directory(const std::string& dir) {
    if (fs_make_directory(dir.c_str(), DIR_MODE) != 0 && errno != EEXIST) {
        complain("cannot create %s: %s", dir.c_str(), strerror(errno));
        return false;
    }
    FsDirectoryOwner found{};
    if (fs_enter_own_directory(dir.c_str(), found) != 0) {
        if (errno == ENOTDIR)
            complain("%s is not a directory", dir.c_str());
        else
            complain("cannot enter %s: %s", dir.c_str(), strerror(errno));
        return false;
    }
    if (found.foreign_owner) {
        complain("refusing to prepare %s: it belongs to user %u, not to user %u", dir.c_str(), found.owner,
                 found.caller);
        return false;
    }
    if (found.writable_by_others) {
        complain("refusing to prepare %s: users other than its owner can write to it (mode %04o)", dir.c_str(),
                 found.mode);
        return false;
    }
    return true;
}

// Copies the file from to the missing path to. The copy is written under a
// hidden temporary name and then put in place without replacing anything,
// so a web server never serves half a file and a file that appears
// meanwhile is not overwritten.
static bool copy_missing_file(const Place& source, const Place& to_dir, const std::string& name) {
    Place target = joined(to_dir, name);
    const char* from = source.shown.c_str();
    const char* to = target.shown.c_str();
    std::string temp = joined(to_dir.path, "." + name + ".XXXXXX");
    int in = fs_open_read(source.path.c_str());
    if (in < 0) {
        complain("cannot copy %s to %s: %s", from, to, strerror(errno));
        return false;
    }
    int out = fs_create_temp(temp.data());
    if (out < 0) {
        complain("cannot copy %s to %s: %s", from, to, strerror(errno));
        fs_close(in);
        return false;
    }
    int error = 0;
    char buffer[8192];
    for (;;) {
        long n = fs_read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) error = errno;
            break;
        }
        for (long done = 0; done < n && !error;) {
            long w = fs_write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno != EINTR) error = errno;
            if (w > 0) done += w;
        }
        if (error) break;
    }
    fs_close(in);
    if (!error && fs_set_mode(out, WWW_FILE_MODE) != 0) error = errno;
    if (fs_close(out) != 0 && !error) error = errno;
    bool placed = false;
    if (!error) {
        placed = file_put_in_place(CURRENT_DIRECTORY, temp.c_str(), target.path.c_str(), Placing::OnlyNew) == 0;
        if (!placed && errno != EEXIST) error = errno;
    }
    if (!placed) remove(temp.c_str());
    if (error) {
        complain("cannot copy %s to %s: %s", from, to, strerror(error));
        return false;
    }
    if (placed) printf("Copied %s to %s.\n", from, to);
    return true;
}

// The visible entries of a directory, sorted, so runs report in a fixed
// order. Returns false after complaining; a missing directory is empty.
static bool list_directory(const Place& dir, std::vector<std::string>& names) {
    names.clear();
    DIR* d = opendir(dir.path.c_str());
    if (!d) {
        if (errno == ENOENT) return true;
        complain("cannot read %s: %s", dir.shown.c_str(), strerror(errno));
        return false;
    }
    while (dirent* entry = readdir(d)) {
        // Hidden names are temporary files (ours and the hub's) or tool litter.
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return true;
}

// Copies into to_dir every file of from_dir (and of its subdirectories)
// that to_dir lacks. Existing files are kept as they are, so an operator's
// own stylesheet survives; deleting a file brings the shipped one back.
// The shipped side may hold links (the share directory is the system's); the
// prepared side is never entered through one.
static bool copy_missing_tree(const Place& from_dir, const Place& to_dir) {
    std::vector<std::string> names;
    if (!list_directory(from_dir, names)) return false;
    for (const std::string& name : names) {
        Place from = joined(from_dir, name);
        Place to = joined(to_dir, name);
        struct stat st{};
        if (stat(from.path.c_str(), &st) != 0) continue;  // a dangling link ships nothing
        if (S_ISDIR(st.st_mode)) {
            if (!ensure_directory(to, WWW_DIRECTORY_MODE) || !copy_missing_tree(from, to)) return false;
        } else if (S_ISREG(st.st_mode)) {
            FsEntry there{};
            if (fs_describe_entry(to.path.c_str(), there) == 0) continue;
            if (errno != ENOENT) {
                complain("cannot examine %s: %s", to.shown.c_str(), strerror(errno));
                return false;
            }
            if (!copy_missing_file(from, to_dir, name)) return false;
        }
    }
    return true;
}

int program_main(int argc, char** argv) {
    std::string share = SOLVANTRIX_DEFAULT_SHARE_DIR;
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help") {
            fputs(USAGE, stdout);
            return 0;
        }
        if (arg == "--share") {
            if (i + 1 == argc) {
                complain("--share needs a directory");
                fputs(USAGE, stderr);
                return 2;
            }
            share = argv[++i];
        } else if (arg.size() > 1 && arg[0] == '-') {
            complain("unknown option %s", arg.c_str());
            fputs(USAGE, stderr);
            return 2;
        } else if (!dir.empty()) {
            complain("more than one directory given");
            fputs(USAGE, stderr);
            return 2;
        } else {
            dir = arg;
        }
    }
    if (dir.empty()) dir.assign(1, '.');
    // Lines reach a pipe or the journal in order with the error lines. Not
    // line buffering: Windows' C library buffers such a stream fully.
    setvbuf(stdout, nullptr, _IONBF, 0);

    // The share directory as given, wherever the step goes from here.
    Place shared{fs_absolute_path(share), share};
    if (shared.path.empty()) {
        complain("cannot find the current directory: %s", strerror(errno));
        return 1;
    }
    if (!enter_own_directory(dir)) return 1;
    Place target{".", dir};
    if (!prepare_catalogue(target, shared)) return 1;
    Place www = joined(target, WWW_NAME);
    if (!ensure_directory(www, WWW_DIRECTORY_MODE)) return 1;
    if (!copy_missing_tree(joined(shared, WWW_NAME), www)) return 1;
    return 0;
}

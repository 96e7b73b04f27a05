// Reading the fleet's catalogue and writing into the hubs'.
#include "fleet_catalogue.h"
#include "catalogue/statements.h"
#include "fleet_process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// In milliseconds: how long SQLite keeps trying for a lock that another connection holds before a
// statement fails as busy.
static const int BUSY_TIMEOUT_MS = 5000;

// The caller owns the returned handle and closes it. On failure the result is null and reason says
// why.
sqlite3* open_catalogue(const std::string& path, bool writable, std::string& reason) {
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is an error in both modes, not a new empty
    // catalogue. SQLITE_OPEN_NOFOLLOW refuses a path with a symbolic link in it.
    int flags = (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOFOLLOW;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    // Both settings come before any statement runs. The first blocks SQL that could corrupt the
    // file on purpose; the second keeps views and triggers stored in the file from calling
    // functions not marked harmless.
    if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails. Its message has to be copied
        // before the close, and the handle still has to be closed; closing null does nothing.
        reason = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
    return db;
}

static std::string column_text(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    // SQL NULL becomes an empty string. The copy is needed because SQLite's pointer ends with the
    // next step, reset or finalize.
    return text ? reinterpret_cast<const char*>(text) : "";
}

// One statement walks the sources while a second looks up the target of each. If a step fails
// midway, links and skipped keep what was gathered before it, so look at the returned reason
// first.
std::string read_crosslinks(const std::string& path, std::vector<Crosslink>& links, std::vector<std::string>& skipped) {
    std::string reason;
    sqlite3* db = open_catalogue(path, false, reason);
    if (!db) return "cannot open the catalogue " + path + ": " + reason;
    sqlite3_stmt* sources = nullptr;
    sqlite3_stmt* target = nullptr;
    bool ok = sqlite3_prepare_v2(db, SELECT_CROSSLINK_SOURCES, -1, &sources, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, SELECT_CROSSLINK, -1, &target, nullptr) == SQLITE_OK;
    if (!ok) reason = path + " is not a product catalogue: " + sqlite3_errmsg(db);
    while (ok) {
        int rc = sqlite3_step(sources);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            reason = "cannot read " + path + ": " + sqlite3_errmsg(db);
            break;
        }
        // column_text would turn a NULL source into an empty name, so such a row is passed over
        // here.
        if (!sqlite3_column_text(sources, 0)) continue;
        Crosslink link;
        link.from = column_text(sources, 0);
        // A statement that has been stepped refuses new bindings until it is reset.
        sqlite3_reset(target);
        sqlite3_bind_text(target, 1, link.from.c_str(), -1, SQLITE_TRANSIENT);
        // The hub keeps 9 characters of the target.
        if (sqlite3_step(target) == SQLITE_ROW) link.to = column_text(target, 0).substr(0, 9);
        // Without a target row link.to keeps its initial value, and crosslink_routable judges that
        // as well. A refused link is noted in skipped and does not fail the read.
        std::string why;
        if (crosslink_routable(link, why))
            links.push_back(link);
        else
            skipped.push_back("crosslink from \"" + link.from + "\" left to the hubs alone: " + why);
    }
    // Finalizing null does nothing, so a failed prepare can come this way too. The statements go
    // before the connection, which sqlite3_close would otherwise refuse to close.
    sqlite3_finalize(sources);
    sqlite3_finalize(target);
    sqlite3_close(db);
    return reason;
}

// Runs a statement that yields two text columns, appending its rows.
static bool read_pairs(sqlite3* db, const char* sql, std::vector<std::pair<std::string, std::string>>& out) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return false;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) out.emplace_back(column_text(statement, 0), column_text(statement, 1));
    sqlite3_finalize(statement);
    // The loop ends on an error as well as after the last row; SQLITE_DONE tells them apart. Rows
    // read before an error stay in out.
    return rc == SQLITE_DONE;
}

// A catalogue may lack this table, as put_bans creates it when it has a ban to store. Preparing a
// statement that names a missing table fails, so the callers ask here first.
static bool has_bans_table(sqlite3* db) {
    sqlite3_stmt* statement = nullptr;
    bool found = sqlite3_prepare_v2(db, SELECT_BANS_TABLE, -1, &statement, nullptr) == SQLITE_OK &&
                 sqlite3_step(statement) == SQLITE_ROW;
    sqlite3_finalize(statement);
    return found;
}

// The bans in force at NOW, in the order they were added.
static bool read_bans(sqlite3* db, int64_t now, std::vector<FleetBan>& out) {
    // No table means no bans, which is a good result and not an error.
    if (!has_bans_table(db)) return true;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, SELECT_BANS_IN_FORCE, -1, &statement, nullptr) != SQLITE_OK)
        return false;
    sqlite3_bind_int64(statement, 1, now);
    int rc;
    // A NULL in the third column reads as 0, the value that put_bans turns back into NULL, so a
    // ban without an end keeps that through the copy.
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
        out.push_back({column_text(statement, 0), column_text(statement, 1), sqlite3_column_int64(statement, 2),
                       column_text(statement, 3)});
    sqlite3_finalize(statement);
    return rc == SQLITE_DONE;
}

std::string read_catalogue_rows(const std::string& path, CatalogueRows& rows, int64_t now) {
    std::string reason;
    sqlite3* db = open_catalogue(path, false, reason);
    if (!db) return "cannot open the catalogue " + path + ": " + reason;
    // The chain stops at the first failure, so the message fetched below belongs to it. rows may
    // be partly filled by then.
    bool ok = read_pairs(db, SELECT_NAMES, rows.names) && read_pairs(db, SELECT_CROSSLINKS, rows.crosslinks) &&
              read_bans(db, now, rows.bans);
    if (!ok) reason = "cannot read " + path + ": " + sqlite3_errmsg(db);
    sqlite3_close(db);
    return reason;
}

// Runs one statement per pair and stops at the first failure. It opens no transaction: the callers
// do, and undo the earlier rows through rolled_back.
static bool run_each(sqlite3* db, const char* sql, const std::vector<std::pair<std::string, std::string>>& rows) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return false;
    bool ok = true;
    for (const auto& [first, second] : rows) {
        sqlite3_reset(statement);
        sqlite3_bind_text(statement, 1, first.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 2, second.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(statement) != SQLITE_DONE) {
            ok = false;
            break;
        }
    }
    sqlite3_finalize(statement);
    return ok;
}

static bool put_bans(sqlite3* db, const std::vector<FleetBan>& bans) {
    // With nothing to store, the catalogue is not given a bans table either.
    if (bans.empty()) return true;
    sqlite3_stmt* statement = nullptr;
    // The table has to exist before PUT_BAN is prepared, since SQLite looks up table names at that
    // point.
    if (sqlite3_exec(db, CREATE_BANS_TABLE, nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, PUT_BAN, -1, &statement, nullptr) != SQLITE_OK)
        return false;
    bool ok = true;
    for (const FleetBan& ban : bans) {
        sqlite3_reset(statement);
        sqlite3_bind_text(statement, 1, ban.kind.c_str(), -1, SQLITE_TRANSIENT);
        // The length is passed, unlike for kind, so a zero byte inside the value does not end it.
        sqlite3_bind_text(statement, 2, ban.value.data(), static_cast<int>(ban.value.size()), SQLITE_TRANSIENT);
        // An until of 0 stands for a ban without an end and is stored as NULL.
        if (ban.until == 0)
            sqlite3_bind_null(statement, 3);
        else
            sqlite3_bind_int64(statement, 3, ban.until);
        sqlite3_bind_text(statement, 4, ban.reason.data(), static_cast<int>(ban.reason.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(statement) != SQLITE_DONE) {
            ok = false;
            break;
        }
    }
    sqlite3_finalize(statement);
    return ok;
}

static std::string rolled_back(sqlite3* db) {
    // The message is copied first because the ROLLBACK replaces it. When BEGIN itself failed there
    // is nothing to roll back, and the result of that call is ignored.
    std::string reason = sqlite3_errmsg(db);
    sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    return reason;
}

std::string change_ban(sqlite3* db, const FleetBan& ban, bool add) {
    // IMMEDIATE takes the write lock at once, so no other connection can change the catalogue
    // between the look for the table and the delete.
    bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (ok && add) ok = put_bans(db, {ban});
    // Lifting a ban where there is no table succeeds without doing anything.
    if (ok && !add && has_bans_table(db))
        ok = run_each(db, DELETE_BAN, {{ban.kind, ban.value}});
    ok = ok && sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
    return ok ? "" : rolled_back(db);
}

std::string apply_catalogue_rows(sqlite3* db, const CatalogueRows& rows) {
    // One transaction covers every step, so a hub reading the catalogue sees the old rows or the
    // new ones, never a mixture. rows.names runs through two statements, for products already
    // there and for those that are absent.
    bool ok = sqlite3_exec(db, BEGIN_REPLACING_CROSSLINKS, nullptr, nullptr, nullptr) == SQLITE_OK &&
              run_each(db, INSERT_CROSSLINK, rows.crosslinks) && run_each(db, RENAME_PRODUCT, rows.names) &&
              run_each(db, INSERT_PRODUCT_IF_ABSENT, rows.names) && put_bans(db, rows.bans) &&
              sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
    return ok ? "" : rolled_back(db);
}

// Root becomes the file's owner, keeping of its rights only the one to look
// through directories. A packaged hub's catalogue lies below
// /var/lib/private, which only root may enter (the hub's own processes see
// it through a mount of their own), so the owner alone could not reach it;
// what it writes it still writes with its own rights.
static std::string become_owner(const struct stat& st) {
    // The order matters. Leaving uid 0 would clear the permitted capabilities unless KEEPCAPS is
    // set before, and the groups have to change while the process still has the right to change
    // them.
    if (prctl(PR_SET_KEEPCAPS, 1L, 0L, 0L, 0L) != 0 || setgroups(0, nullptr) != 0 || setgid(st.st_gid) != 0 ||
        setuid(st.st_uid) != 0)
        return std::string("cannot become its owner: ") + strerror(errno);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 spreads the capabilities over two 32-bit words. CAP_DAC_READ_SEARCH is number 2,
    // so it is bit value 4 in word 0; whatever stays zero is given up.
    __user_cap_data_struct rights[_LINUX_CAPABILITY_U32S_3] = {};
    rights[CAP_TO_INDEX(CAP_DAC_READ_SEARCH)].permitted = CAP_TO_MASK(CAP_DAC_READ_SEARCH);
    // KEEPCAPS saves the permitted set alone. The change of user empties the effective set, so the
    // right has to be raised again.
    rights[CAP_TO_INDEX(CAP_DAC_READ_SEARCH)].effective = CAP_TO_MASK(CAP_DAC_READ_SEARCH);
    if (syscall(SYS_capset, &header, rights) != 0 || prctl(PR_SET_KEEPCAPS, 0L, 0L, 0L, 0L) != 0)
        return std::string("cannot keep the right to reach it: ") + strerror(errno);
    return "";
}

// The catalogue's path with its directories resolved, by root, before the
// owner takes over: the directories may be links that root made (a packaged
// hub's /var/lib/solvantrix-hub is one), the file itself never is.
static std::string resolve_directories(const std::string& path, std::string& resolved) {
    size_t slash = path.rfind('/');
    // "a/b.db" gives the directory "a", "b.db" gives "." and "/b.db" gives "/".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The file's own name stays out of realpath, so a link in that place is still there for lstat
    // to find. The result is allocated by realpath and freed below.
    char* real = realpath(dir.c_str(), nullptr);
    if (!real) return strerror(errno);
    // For the root directory no second slash is added: "/b.db", not "//b.db".
    resolved = std::string(real) + (std::string(real) == "/" ? "" : "/") + name;
    free(real);
    return "";
}

// In the child: becomes the owner of the catalogue, then writes into it.
static std::string write_as_owner(const std::string& given, const std::function<std::string(sqlite3*)>& write) {
    std::string path;
    std::string problem = resolve_directories(given, path);
    if (!problem.empty()) return problem;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return strerror(errno);
    if (!S_ISREG(st.st_mode)) return "is not a plain file (a link is refused)";
    // A caller that is not root cannot change user and goes on with its own rights; a file of
    // root's needs no change.
    if (geteuid() == 0 && st.st_uid != 0) {
        problem = become_owner(st);
        if (!problem.empty()) return problem;
    }
    std::string reason;
    // Opened after the change of user, so SQLite reaches the file as its owner.
    sqlite3* db = open_catalogue(path, true, reason);
    if (!db) return reason;
    reason = write(db);
    sqlite3_close(db);
    return reason;
}

std::string copy_to_local_catalogue(const std::string& path, const CatalogueRows& rows) {
    return write_local_catalogue(path, [&](sqlite3* db) { return apply_catalogue_rows(db, rows); });
}

// write runs in a forked child, because become_owner cannot be undone and the caller has to keep
// its rights. Whatever write changes in captured variables is lost with the child; only the
// returned text comes back, through the pipe.
std::string write_local_catalogue(const std::string& path, const std::function<std::string(sqlite3*)>& write) {
    int report[2];
    // O_CLOEXEC keeps the pipe out of programs started meanwhile; one holding the write end would
    // delay the end of file that the parent waits for.
    if (pipe2(report, O_CLOEXEC) != 0) return strerror(errno);
    pid_t child = fork();
    if (child < 0) {
        close(report[0]);
        close(report[1]);
        return strerror(errno);
    }
    if (child == 0) {
        close(report[0]);
        std::string reason = write_as_owner(path, write);
        ssize_t written = ::write(report[1], reason.data(), reason.size());
        (void)written;
        // _exit skips the exit handlers and the flushing of stdio buffers that the child inherited
        // from its parent.
        _exit(reason.empty() ? 0 : 1);
    }
    // The parent's own write end has to go, or the read below would never see the end of file.
    close(report[1]);
    std::string reason;
    char buffer[512];
    ssize_t n;
    // Reading comes before waiting: a child whose message overfilled the pipe would block, and a
    // parent already waiting would hang with it. An interrupted read is tried again.
    while ((n = read(report[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) reason.append(buffer, static_cast<size_t>(n));
    close(report[0]);
    int status = wait_for_child(child);
    // A child killed by a signal sends no text, which would otherwise look like success.
    if (reason.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) reason = "the copy stopped";
    return reason;
}

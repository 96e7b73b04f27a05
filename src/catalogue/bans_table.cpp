// The bans table of the SQLite catalogue.
#include "catalogue/bans_table.h"

#include "catalogue/catalogue.h"
#include "catalogue/statements.h"

#include <sqlite3.h>

// Runs the bans table's statements against the SQLite catalogue, opening and closing a connection
// of its own for each call. Reading collects rows until SQLite reports the end, while the writes
// and deletes share one helper that takes the SQL and a callback binding its parameters. No
// connection or statement outlives a call, so the functions share no state.
static sqlite3* open_catalogue() {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(CATALOGUE_PATH, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // A failed open usually still yields a handle that holds the error, and it has to be
        // closed too; closing null does nothing.
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

static std::string column_text(sqlite3_stmt* stmt, int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    return text ? reinterpret_cast<const char*>(text) : "";
}

// At start an operator's sqlite3 session may hold the catalogue for a
// moment; a hub that gave up at once would start without its bans.
static const int START_BUSY_TIMEOUT_MS = 2000;

bool bans_table_read(std::vector<BanRow>& rows) {
    rows.clear();
    sqlite3* db = open_catalogue();
    if (!db) return false;
    sqlite3_busy_timeout(db, START_BUSY_TIMEOUT_MS);
    sqlite3_stmt* stmt = nullptr;
    bool ok = sqlite3_prepare_v2(db, SELECT_BANS, -1, &stmt, nullptr) == SQLITE_OK;
    int rc = SQLITE_DONE;
    // Any result but a row ends the loop. Rows gathered before an error stay in the vector, so
    // only the return value tells a complete read from a broken one.
    while (ok && (rc = sqlite3_step(stmt)) == SQLITE_ROW)
        rows.push_back({column_text(stmt, 0), column_text(stmt, 1), sqlite3_column_int64(stmt, 2),
                        column_text(stmt, 3)});
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return ok && rc == SQLITE_DONE;
}

// Prepares sql, lets bind fill it, and steps it once to its end.
template <typename Bind>
static bool run_statement(const char* sql, Bind bind) {
    sqlite3* db = open_catalogue();
    if (!db) return false;
    sqlite3_stmt* stmt = nullptr;
    // The chain stops at the first failure, so an unprepared statement is neither bound nor
    // stepped; finalizing null is harmless.
    bool ok = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && bind(stmt) &&
              sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return ok;
}

static bool bind_text(sqlite3_stmt* stmt, int index, const std::string& text) {
    return sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

bool bans_table_put(const BanRow& row) {
    return run_statement(PUT_BAN, [&](sqlite3_stmt* stmt) {
        // No end is stored as NULL, which DELETE_ENDED passes over; a stored 0 would count as long
        // ended. Reading turns the NULL back into 0.
        bool until_ok = row.until == 0 ? sqlite3_bind_null(stmt, 3) == SQLITE_OK
                                       : sqlite3_bind_int64(stmt, 3, row.until) == SQLITE_OK;
        return bind_text(stmt, 1, row.kind) && bind_text(stmt, 2, row.value) && until_ok &&
               bind_text(stmt, 4, row.reason);
    });
}

bool bans_table_delete(const std::string& kind, const std::string& value) {
    return run_statement(DELETE_BAN,
                         [&](sqlite3_stmt* stmt) { return bind_text(stmt, 1, kind) && bind_text(stmt, 2, value); });
}

void bans_table_delete_ended(int64_t now) {
    run_statement(DELETE_ENDED, [&](sqlite3_stmt* stmt) { return sqlite3_bind_int64(stmt, 1, now) == SQLITE_OK; });
}

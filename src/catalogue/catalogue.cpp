// Resolving product codes against the SQLite catalogue.
#include "catalogue/catalogue.h"

#include "catalogue/statements.h"
#include "hub/log.h"

#include <cstring>
#include <sqlite3.h>

// Follows the code's crosslink. Returns true when one was found and applied,
// which ends the lookup. A row whose id_to is NULL names no target, so it
// counts as no crosslink.
static bool apply_crosslink(sqlite3* db, const char* text, ProductCode& code) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, SELECT_CROSSLINK, -1, &stmt, nullptr) != SQLITE_OK) return false;
    bool found = false;
    if (sqlite3_bind_text(stmt, 1, text, -1, SQLITE_STATIC) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        // A NULL id_to has no text: SQLite hands back a null pointer for it.
        const char* target = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        if (target) {
            memset(code.bytes, 0, sizeof code.bytes);
            memcpy(code.bytes, target, strnlen(target, PRODUCT_CODE_SIZE));
            log_event("Crosslinked %s to %s.\n", escaped(text, PRODUCT_CODE_SIZE).c_str(),
                      escaped(target, strlen(target)).c_str());
            found = true;
        }
    }
    sqlite3_finalize(stmt);
    return found;
}

static bool product_listed(sqlite3* db, const char* text) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, SELECT_PRODUCT, -1, &stmt, nullptr) != SQLITE_OK) return false;
    bool listed = sqlite3_bind_text(stmt, 1, text, -1, SQLITE_STATIC) == SQLITE_OK &&
                  sqlite3_step(stmt) == SQLITE_ROW;
    sqlite3_finalize(stmt);
    return listed;
}

// A new code's display name is the code itself.
static void add_product(sqlite3* db, const char* text) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, INSERT_PRODUCT, -1, &stmt, nullptr) != SQLITE_OK) return;
    if (sqlite3_bind_text(stmt, 1, text, -1, SQLITE_STATIC) == SQLITE_OK &&
        sqlite3_bind_text(stmt, 2, text, -1, SQLITE_STATIC) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_DONE)
        log_event("Added Unknown Product ID %s to Database.\n", escaped(text, PRODUCT_CODE_SIZE).c_str());
    sqlite3_finalize(stmt);
}

void resolve_product_code(ProductCode& code) {
    char text[PRODUCT_CODE_SIZE + 1] = {};
    memcpy(text, code.bytes, field_text_length(code.bytes, PRODUCT_CODE_SIZE));
    sqlite3* db = nullptr;
    if (sqlite3_open(CATALOGUE_PATH, &db) != SQLITE_OK) {
        sqlite3_close(db);
        return;
    }
    if (!apply_crosslink(db, text, code) && !product_listed(db, text)) add_product(db, text);
    sqlite3_close(db);
}

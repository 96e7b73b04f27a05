// Writing the status page: built from the registry, written to a temporary
// file in www/ and renamed over the page, so a reader never sees half a page;
// a rename the system refused is retried.
#include "status/status_page.h"

#include "catalogue/catalogue.h"
#include "catalogue/statements.h"
#include "hub/registry.h"
#include "platform/clock.h"
#include "platform/files.h"

#include <cstdio>
#include <cstring>
#include <sqlite3.h>

// The text of a field, at most width bytes, as a zero-terminated string.
template <size_t Width>
struct FieldText {
    char text[Width + 1];
    explicit FieldText(const char* field) {
        memset(text, 0, sizeof text);
        memcpy(text, field, field_text_length(field, Width));
    }
};

static void write_escaped(FILE* f, const char* format, const char* text) {
    char out[XML_ESCAPE_SIZE];
    fprintf(f, format, xml_escape(out, text));
}

// The game's display name: the catalogue's name, the code itself when the
// catalogue has no row, or empty when it cannot be asked.
static void write_game_open(FILE* f, sqlite3* db, const Game* game) {
    FieldText<PRODUCT_CODE_SIZE> code(game->product_code.bytes);
    char name[XML_ESCAPE_SIZE] = {};
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, SELECT_DISPLAY_NAME, -1, &stmt, nullptr) == SQLITE_OK) {
        if (sqlite3_bind_text(stmt, 1, code.text, -1, SQLITE_STATIC) == SQLITE_OK) {
            if (sqlite3_step(stmt) == SQLITE_ROW) {
                const unsigned char* value = sqlite3_column_text(stmt, 0);
                xml_escape(name, value ? reinterpret_cast<const char*>(value) : "");
            } else {
                xml_escape(name, code.text);
            }
        }
    }
    sqlite3_finalize(stmt);
    fprintf(f, "\t<game name=\"%s\" usercount=\"%u\">\n", name, game->player_count);
}

static void write_group(FILE* f, const Group* group) {
    FieldText<GROUP_NAME_SIZE> name(group->name.bytes);
    char escaped_name[XML_ESCAPE_SIZE];
    fprintf(f, "\t\t<group name=\"%s\" usercount=\"%u\">\n", xml_escape(escaped_name, name.text),
            group->player_count);
    for (const User* m = group->members; m; m = m->member_next)
        write_escaped(f, "\t\t\t<user>%s</user>\n", FieldText<NICKNAME_SIZE>(m->nickname.bytes).text);
    fprintf(f, "\t\t</group>\n");
}

static void write_game(FILE* f, sqlite3* db, const Game* game) {
    write_game_open(f, db, game);
    uint32_t grouped = 0;
    for (const Group* g = game->groups; g; g = g->list_next) {
        write_group(f, g);
        grouped += g->player_count;
    }
    if (game->player_count > grouped)
        fprintf(f, "\t\t<group name=\"Groupless\" usercount=\"%u\" />\n", game->player_count - grouped);
    fprintf(f, "\t</game>\n");
}

static void write_page(FILE* f) {
    fprintf(f, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    fprintf(f, "<?xml-stylesheet type=\"text/xsl\" href=\"status.xsl\"?>\n");
    fprintf(f, "<solvantrix usercount=\"%u\">\n", registry.user_count);
    sqlite3* db = nullptr;
    if (sqlite3_open(CATALOGUE_PATH, &db) == SQLITE_OK) {
        for (const Game* g = registry.games; g; g = g->list_next) write_game(f, db, g);
    }
    sqlite3_close(db);
    fprintf(f, "</solvantrix>");
}

static bool refused = false;
static uint64_t refused_at_ms = 0;
static bool pacing = false;
static uint64_t pacing_since_ms = 0;
static uint64_t written_at_ms = 0;
static bool held_back = false;

// Past the first part of a paced shutdown, a rewrite too soon after the
// last one is held back for a later one (or status_page_finish).
static bool hold_back_rewrite(uint64_t now) {
    held_back = pacing && now - pacing_since_ms >= STATUS_PAGE_SHUTDOWN_FULL_MS &&
                now - written_at_ms < STATUS_PAGE_SHUTDOWN_PACE_MS;
    return held_back;
}

void write_status_page() {
    uint64_t now = clock_monotonic_ms();
    if (hold_back_rewrite(now)) return;
    written_at_ms = now;
    refused = false;
    // A page that may not be written stays as it is, as it would were it
    // opened for writing in place; the replacement alone would replace it.
    if (!file_may_be_replaced(STATUS_PAGE_PATH)) return;
    FileReplacement replacement;
    if (!replacement_begin(replacement, STATUS_PAGE_PATH)) return;  // no www/, or not writable
    write_page(replacement.file);
    if (replacement_finish(replacement, STATUS_PAGE_PATH) == Replaced::Refused) {
        refused = true;
        refused_at_ms = clock_monotonic_ms();
    }
}

bool status_page_refused() { return refused; }

// The registry has not changed since the refused rewrite (a change would
// have rewritten the page), so this writes the same page, late.
void status_page_retry_due() {
    if (refused && clock_monotonic_ms() - refused_at_ms >= STATUS_PAGE_RETRY_MS) write_status_page();
}

void status_page_pace_shutdown() {
    pacing = true;
    pacing_since_ms = clock_monotonic_ms();
}

// A reader holds the page for a moment, so a few tries in the second do.
void status_page_finish() {
    static const int PAUSE_MS = 20;
    pacing = false;
    if (held_back) write_status_page();
    uint64_t start = clock_monotonic_ms();
    while (refused && clock_monotonic_ms() - start < STATUS_PAGE_FINAL_RETRY_MS) {
        for (int i = 0; i < PAUSE_MS; ++i) sleep_one_millisecond();
        write_status_page();
    }
}

// Product codes resolved against a real SQLite catalogue at login: unknown
// codes registered once, crosslinks followed one step, and a catalogue in
// any state of disrepair never stopping a login.
#include "hub_fixture.h"

#include "catalogue/catalogue.h"
#include "catalogue/statements.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

using namespace std::string_literals;
using Rows = std::vector<std::vector<std::string>>;

const std::string ALPHA = "Alpha (MAC: 02:00:00:00:00:01 - IP: 127.0.0.3)";
const std::string BRAVO = "Bravo (MAC: 02:00:00:00:00:02 - IP: 127.0.0.4)";

class CatalogueTest : public HubFixture {
protected:
    std::vector<TestClient> clients;

    // Logs a client in with code and returns the lines that the login printed.
    std::string login_lines(int index, const std::string& nickname, const std::string& code) {
        TestClient& c = clients.emplace_back(connect(index));
        take_log();
        c.send(make_login(client_mac(index), nickname, code));
        pass();
        return take_log();
    }
    // Ends every client of this test and lets the hub drop them.
    void drop_all() {
        clients.clear();
        pass();
        take_log();
        ASSERT_EQ(registry.user_count, 0u);
    }
};

class NoCatalogueTest : public CatalogueTest {
protected:
    NoCatalogueTest() { with_catalogue = false; }
};

// The 9 code bytes of the game that the user from a client index plays.
std::string game_code(int index) {
    User* u = user_at(index);
    if (u && u->game) return std::string(u->game->product_code.bytes, 9);
    return "(not logged in)";
}

// Catalogue files still open in this process.
int open_catalogue_handles() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.find("database.db") != std::string::npos) ++n;
    }
    return n;
}

TEST_F(CatalogueTest, UnknownCodeIsAddedOnceWithItselfAsName) {
    EXPECT_EQ(login_lines(1, "Alpha", "ABCD12345"),
              "Added Unknown Product ID ABCD12345 to Database.\n" + ALPHA + " started playing ABCD12345.\n");
    EXPECT_EQ(catalogue_query("SELECT id, name, typeof(id), typeof(name) FROM productids;"),
              (Rows{{"ABCD12345", "ABCD12345", "text", "text"}}));
    EXPECT_EQ(open_catalogue_handles(), 0) << "the catalogue stays open after a login";

    EXPECT_EQ(login_lines(2, "Bravo", "ABCD12345"), BRAVO + " started playing ABCD12345.\n");
    drop_all();
    // The registration outlives the game.
    EXPECT_EQ(login_lines(1, "Alpha", "ABCD12345"), ALPHA + " started playing ABCD12345.\n");
    EXPECT_EQ(catalogue_query("SELECT id, name FROM productids;"), (Rows{{"ABCD12345", "ABCD12345"}}));
}

TEST_F(CatalogueTest, ListedCodeKeepsItsRowAndPrintsNothing) {
    catalogue_exec("INSERT INTO productids(id, name) VALUES('ABCD12345', 'Star Rally');");
    EXPECT_EQ(login_lines(1, "Alpha", "ABCD12345"), ALPHA + " started playing ABCD12345.\n");
    EXPECT_EQ(catalogue_query("SELECT id, name FROM productids;"), (Rows{{"ABCD12345", "Star Rally"}}));
}

struct CrosslinkCase {
    const char* name;
    std::string id_to;       // SQL expression stored as the target
    std::string lines;       // what the login prints
    std::string game_code;   // the 9 bytes of the game it lands in
    Rows productids;         // afterwards
};

TEST_F(CatalogueTest, CrosslinkTargets) {
    const CrosslinkCase cases[] = {
        {"nine characters", "'WXYZ67890'",
         "Crosslinked ABCD12345 to WXYZ67890.\n" + ALPHA + " started playing WXYZ67890.\n", "WXYZ67890", {}},
        {"longer than nine: cut in the game, whole in the line", "'WXYZ678901234'",
         "Crosslinked ABCD12345 to WXYZ678901234.\n" + ALPHA + " started playing WXYZ67890.\n", "WXYZ67890", {}},
        {"shorter: zero-filled", "'WX'",
         "Crosslinked ABCD12345 to WX.\n" + ALPHA + " started playing WX.\n", "WX\0\0\0\0\0\0\0"s, {}},
        {"empty: the game of the empty code", "''",
         "Crosslinked ABCD12345 to .\n" + ALPHA + " started playing .\n", std::string(9, '\0'), {}},
        {"used exactly as stored", "'wx-yz 7!'",
         "Crosslinked ABCD12345 to wx-yz 7!.\n" + ALPHA + " started playing wx-yz 7!.\n", "wx-yz 7!\0"s, {}},
        {"control bytes escaped in both lines", "'AB' || char(10) || 'CD' || char(27) || '[31m'",
         "Crosslinked ABCD12345 to AB\\x0ACD\\x1B[31m.\n" + ALPHA + " started playing AB\\x0ACD\\x1B[31.\n",
         "AB\nCD\x1B[31", {}},
        // A NULL target names nothing: the row counts as no crosslink, so the
        // code goes on to be looked up and registered.
        {"NULL: no crosslink", "NULL",
         "Added Unknown Product ID ABCD12345 to Database.\n" + ALPHA + " started playing ABCD12345.\n",
         "ABCD12345", {{"ABCD12345", "ABCD12345"}}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        catalogue_exec("DELETE FROM crosslinks; DELETE FROM productids;"
                       "INSERT INTO crosslinks(id_from, id_to) VALUES('ABCD12345', " + k.id_to + ");");
        EXPECT_EQ(login_lines(1, "Alpha", "ABCD12345"), k.lines);
        EXPECT_EQ(game_code(1), k.game_code);
        EXPECT_EQ(catalogue_query("SELECT id, name FROM productids;"), k.productids);
        drop_all();
    }
}

TEST_F(CatalogueTest, VeryLongTargetIsPrintedWholeOnOneLine) {
    // Longer than any fixed line buffer the log might use.
    const std::string target = "WXYZ67890" + std::string(3000, 'Q') + "END";
    catalogue_exec("INSERT INTO crosslinks VALUES('ABCD12345', '" + target + "');");
    EXPECT_EQ(login_lines(1, "Alpha", "ABCD12345"),
              "Crosslinked ABCD12345 to " + target + ".\n" + ALPHA + " started playing WXYZ67890.\n");
}

TEST_F(CatalogueTest, ControlByteTargetWithinNineCharactersIsEscapedWhereverTheCodeIsPrinted) {
    catalogue_exec("INSERT INTO crosslinks(id_from, id_to) VALUES('ABCD12345', 'AB' || char(10) || 'CD' || char(127));");
    EXPECT_EQ(login_lines(1, "Alpha", "ABCD12345"),
              "Crosslinked ABCD12345 to AB\\x0ACD\\x7F.\n" + ALPHA + " started playing AB\\x0ACD\\x7F.\n");
    clients.back().send_opcode(OP_SCAN);
    pass();
    EXPECT_EQ(take_log(), ALPHA + " requested information on 0 AB\\x0ACD\\x7F groups.\n");
    clients.clear();
    pass();
    EXPECT_EQ(take_log(), ALPHA + " stopped playing AB\\x0ACD\\x7F.\n");
}

// Alpha logs in with ABCD12345, then Bravo with another code: both play in
// one game, whatever the crosslinks make of their codes.
TEST_F(CatalogueTest, CodesLinkedToOneGameMeetInIt) {
    const struct {
        const char* crosslinks;
        const char* bravo_code;
        std::string bravo_lines;
    } cases[] = {
        // An empty target is a game of its own, shared by every code linked to it.
        {"('ABCD12345', ''), ('EFGH67890', '')", "EFGH67890",
         "Crosslinked EFGH67890 to .\n" + BRAVO + " started playing .\n"},
        // A player who sends the target's own code meets the crosslinked one.
        {"('ABCD12345', 'WXYZ67890')", "WXYZ67890",
         "Added Unknown Product ID WXYZ67890 to Database.\n" + BRAVO + " started playing WXYZ67890.\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.crosslinks);
        catalogue_exec("DELETE FROM crosslinks; DELETE FROM productids;");
        catalogue_exec("INSERT INTO crosslinks(id_from, id_to) VALUES"s + k.crosslinks + ";");
        login_lines(1, "Alpha", "ABCD12345");
        EXPECT_EQ(login_lines(2, "Bravo", k.bravo_code), k.bravo_lines);
        ASSERT_NE(registry.games, nullptr);
        EXPECT_EQ(registry.games->list_next, nullptr);
        EXPECT_EQ(registry.games->player_count, 2u);
        drop_all();
    }
}

TEST_F(CatalogueTest, CrosslinkIsFollowedOneStepOnly) {
    catalogue_exec("INSERT INTO crosslinks(id_from, id_to) VALUES('ABCD12345', 'WXYZ67890'), ('WXYZ67890', 'QRST11111');");
    EXPECT_EQ(login_lines(1, "Alpha", "ABCD12345"),
              "Crosslinked ABCD12345 to WXYZ67890.\n" + ALPHA + " started playing WXYZ67890.\n");
    EXPECT_EQ(game_code(1), "WXYZ67890");
    EXPECT_EQ(catalogue_query("SELECT count(*) FROM productids;"), (Rows{{"0"}}));
}

TEST_F(CatalogueTest, CodesAreBoundAsText) {
    // Without column types SQLite keeps whatever type was bound, so an
    // integer binding would show, and would miss the zero-led code.
    catalogue_exec("DROP TABLE productids; DROP TABLE crosslinks;"
                   "CREATE TABLE productids(id, name); CREATE TABLE crosslinks(id_from, id_to);"
                   "INSERT INTO crosslinks VALUES('000012345', 'WXYZ67890');");
    EXPECT_EQ(login_lines(1, "Alpha", "000012345"),
              "Crosslinked 000012345 to WXYZ67890.\n" + ALPHA + " started playing WXYZ67890.\n");
    EXPECT_EQ(login_lines(2, "Bravo", "123456789"),
              "Added Unknown Product ID 123456789 to Database.\n" + BRAVO + " started playing 123456789.\n");
    EXPECT_EQ(catalogue_query("SELECT id, typeof(id), name, typeof(name) FROM productids;"),
              (Rows{{"123456789", "text", "123456789", "text"}}));
}

struct TroubleCase {
    const char* name;
    std::string setup;  // SQL run on the shipped schema first
    std::string lines;  // what a login with ABCD12345 prints
    std::string game_code;
};

TEST_F(CatalogueTest, MissingTablesOnlySkipTheirStatements) {
    const TroubleCase cases[] = {
        {"no crosslinks table", "DROP TABLE crosslinks;",
         "Added Unknown Product ID ABCD12345 to Database.\n" + ALPHA + " started playing ABCD12345.\n", "ABCD12345"},
        {"no productids table, crosslinked",
         "DROP TABLE productids; INSERT INTO crosslinks VALUES('ABCD12345', 'WXYZ67890');",
         "Crosslinked ABCD12345 to WXYZ67890.\n" + ALPHA + " started playing WXYZ67890.\n", "WXYZ67890"},
        {"no productids table, not crosslinked", "DROP TABLE productids;",
         ALPHA + " started playing ABCD12345.\n", "ABCD12345"},
        {"no tables at all", "DROP TABLE productids; DROP TABLE crosslinks;",
         ALPHA + " started playing ABCD12345.\n", "ABCD12345"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::filesystem::remove("database.db");
        create_catalogue("database.db");
        catalogue_exec(k.setup);
        EXPECT_EQ(login_lines(1, "Alpha", "ABCD12345"), k.lines);
        EXPECT_EQ(game_code(1), k.game_code);
        drop_all();
    }
}

TEST_F(CatalogueTest, LockedCatalogueLeavesTheCodeUnchangedAndSilent) {
    catalogue_exec("INSERT INTO crosslinks VALUES('ABCD12345', 'WXYZ67890');");
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open("database.db", &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    std::string lines = login_lines(1, "Alpha", "ABCD12345");
    std::string code = game_code(1);
    sqlite3_exec(holder, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_EQ(lines, ALPHA + " started playing ABCD12345.\n");
    EXPECT_EQ(code, "ABCD12345");
    EXPECT_EQ(catalogue_query("SELECT count(*) FROM productids;"), (Rows{{"0"}}));
}

TEST_F(CatalogueTest, UnreadableCatalogueNeverStopsALogin) {
    const std::pair<const char*, void (*)()> cases[] = {
        {"not a database", [] {
             std::ofstream("database.db", std::ios::trunc) << std::string(4096, 'x');
         }},
        {"a directory", [] { std::filesystem::create_directory("database.db"); }},
    };
    for (auto [name, make] : cases) {
        SCOPED_TRACE(name);
        std::filesystem::remove_all("database.db");
        make();
        EXPECT_EQ(login_lines(1, "Alpha", "ABCD12345"), ALPHA + " started playing ABCD12345.\n");
        EXPECT_EQ(game_code(1), "ABCD12345");
        EXPECT_EQ(open_catalogue_handles(), 0);
        drop_all();
    }
}

// The schema that catalogues were made with before the keys: the same
// columns, with plain indexes, so a code may have several rows.
const char* const UNKEYED_SCHEMA =
    "CREATE TABLE productids (id TEXT NOT NULL, name TEXT);"
    "CREATE TABLE crosslinks (id_from TEXT NOT NULL, id_to TEXT);"
    "CREATE INDEX productids_by_id ON productids(id);"
    "CREATE INDEX crosslinks_by_id_from ON crosslinks(id_from);";

// A fresh database.db with the shipped schema or the unkeyed one.
void fresh_catalogue(bool unkeyed) {
    std::filesystem::remove("database.db");
    if (unkeyed)
        catalogue_exec(UNKEYED_SCHEMA);
    else
        create_catalogue("database.db");
}

// Runs an operator's statements on the catalogue; SQLite's message, or "".
std::string operator_sql(const std::string& sql) {
    sqlite3* db = nullptr;
    std::string message;
    if (sqlite3_open(CATALOGUE_PATH, &db) != SQLITE_OK) return "cannot open";
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) message = error ? error : "failed";
    sqlite3_free(error);
    sqlite3_close(db);
    return message;
}

// The hub's own statements read and fill either schema alike: registration
// once, a listed code silent, a crosslink followed.
TEST_F(CatalogueTest, LoginsReadAndFillCataloguesWithAndWithoutKeys) {
    for (bool unkeyed : {false, true}) {
        SCOPED_TRACE(unkeyed ? "unkeyed catalogue" : "shipped schema");
        fresh_catalogue(unkeyed);
        catalogue_exec("INSERT INTO productids(id, name) VALUES('EFGH67890', 'Star Rally');"
                       "INSERT INTO crosslinks(id_from, id_to) VALUES('QRST11111', 'WXYZ67890');");
        EXPECT_EQ(login_lines(1, "Alpha", "ABCD12345"),
                  "Added Unknown Product ID ABCD12345 to Database.\n" + ALPHA + " started playing ABCD12345.\n");
        EXPECT_EQ(login_lines(2, "Bravo", "EFGH67890"), BRAVO + " started playing EFGH67890.\n");
        drop_all();
        EXPECT_EQ(login_lines(1, "Alpha", "ABCD12345"), ALPHA + " started playing ABCD12345.\n");
        EXPECT_EQ(login_lines(2, "Bravo", "QRST11111"),
                  "Crosslinked QRST11111 to WXYZ67890.\n" + BRAVO + " started playing WXYZ67890.\n");
        drop_all();
        EXPECT_EQ(catalogue_query("SELECT id, name FROM productids ORDER BY rowid;"),
                  (Rows{{"EFGH67890", "Star Rally"}, {"ABCD12345", "ABCD12345"}}));
    }
}

struct RecipeCase {
    const char* what;
    bool unkeyed;
    std::string sql;    // run after ABCD12345 has logged in once
    std::string error;  // SQLite's message, "" when the statements succeed
    Rows rows;          // productids afterwards, in the order they were added
    std::string name;   // the name that the status page's lookup finds
};

// The README's ways of naming a game, on a code that has logged in (and so
// has a row with itself as its name).
TEST_F(CatalogueTest, NamingRecipesOnBothSchemas) {
    const std::string upsert =
        "INSERT INTO productids(id, name) VALUES('ABCD12345', 'Star Rally') "
        "ON CONFLICT(id) DO UPDATE SET name=excluded.name;";
    const RecipeCase cases[] = {
        {"UPDATE", false, "UPDATE productids SET name='Star Rally' WHERE id='ABCD12345';", "",
         {{"ABCD12345", "Star Rally"}}, "Star Rally"},
        {"a second INSERT fails", false, "INSERT INTO productids(id, name) VALUES('ABCD12345', 'Star Rally');",
         "UNIQUE constraint failed: productids.id", {{"ABCD12345", "ABCD12345"}}, "ABCD12345"},
        {"INSERT ... ON CONFLICT DO UPDATE", false, upsert, "", {{"ABCD12345", "Star Rally"}}, "Star Rally"},
        {"INSERT ... ON CONFLICT of a new code", false,
         "INSERT INTO productids(id, name) VALUES('WXYZ67890', 'Star Rally II') "
         "ON CONFLICT(id) DO UPDATE SET name=excluded.name;",
         "", {{"ABCD12345", "ABCD12345"}, {"WXYZ67890", "Star Rally II"}}, "ABCD12345"},
        {"unkeyed: UPDATE", true, "UPDATE productids SET name='Star Rally' WHERE id='ABCD12345';", "",
         {{"ABCD12345", "Star Rally"}}, "Star Rally"},
        // What the keys are for: the second row is added and never read.
        {"unkeyed: a second INSERT adds a dead row", true,
         "INSERT INTO productids(id, name) VALUES('ABCD12345', 'Star Rally');", "",
         {{"ABCD12345", "ABCD12345"}, {"ABCD12345", "Star Rally"}}, "ABCD12345"},
        {"unkeyed: ON CONFLICT has no key to match", true, upsert,
         "ON CONFLICT clause does not match any PRIMARY KEY or UNIQUE constraint", {{"ABCD12345", "ABCD12345"}},
         "ABCD12345"},
        {"unkeyed, given the README's unique index: dead rows go, ON CONFLICT works", true,
         "INSERT INTO productids(id, name) VALUES('ABCD12345', 'Star Rally');"
         "DELETE FROM productids WHERE rowid NOT IN (SELECT max(rowid) FROM productids GROUP BY id);"
         "CREATE UNIQUE INDEX IF NOT EXISTS productids_unique_id ON productids(id);"
         "INSERT INTO productids(id, name) VALUES('ABCD12345', 'Star Rally II') "
         "ON CONFLICT(id) DO UPDATE SET name=excluded.name;",
         "", {{"ABCD12345", "Star Rally II"}}, "Star Rally II"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        fresh_catalogue(k.unkeyed);
        login_lines(1, "Alpha", "ABCD12345");
        drop_all();
        EXPECT_EQ(operator_sql(k.sql), k.error);
        EXPECT_EQ(catalogue_query("SELECT id, name FROM productids ORDER BY rowid;"), k.rows);
        EXPECT_EQ(catalogue_query("SELECT name FROM productids WHERE id='ABCD12345';").at(0).at(0), k.name);
    }
}

// A code has one crosslink: a second one fails instead of hiding behind the
// first, and ON CONFLICT(id_from) moves it.
TEST_F(CatalogueTest, CrosslinkRecipes) {
    catalogue_exec("INSERT INTO crosslinks(id_from, id_to) VALUES('ABCD12345', 'WXYZ67890');");
    EXPECT_EQ(operator_sql("INSERT INTO crosslinks(id_from, id_to) VALUES('ABCD12345', 'QRST11111');"),
              "UNIQUE constraint failed: crosslinks.id_from");
    EXPECT_EQ(operator_sql("INSERT INTO crosslinks(id_from, id_to) VALUES('ABCD12345', 'QRST11111') "
                           "ON CONFLICT(id_from) DO UPDATE SET id_to=excluded.id_to;"),
              "");
    EXPECT_EQ(login_lines(1, "Alpha", "ABCD12345"),
              "Crosslinked ABCD12345 to QRST11111.\n" + ALPHA + " started playing QRST11111.\n");
    EXPECT_EQ(catalogue_query("SELECT id_from, id_to FROM crosslinks;"), (Rows{{"ABCD12345", "QRST11111"}}));
}

TEST_F(NoCatalogueTest, WithoutADatabaseFileLoginsGoOnWithTheirCodes) {
    EXPECT_EQ(login_lines(1, "Alpha", "ABCD12345"), ALPHA + " started playing ABCD12345.\n");
    EXPECT_EQ(login_lines(2, "Bravo", "ABCD12345"), BRAVO + " started playing ABCD12345.\n");
    EXPECT_EQ(game_code(1), "ABCD12345");
    ASSERT_NE(registry.games, nullptr);
    EXPECT_EQ(registry.games->player_count, 2u);
    // The hub never creates tables, not even in a catalogue it found empty.
    EXPECT_EQ(catalogue_query("SELECT name FROM sqlite_master;"), Rows{});
}

// The hub's statements are fixed texts, and the fleet tool follows a
// crosslink with the hub's own: an edit to one of them is an edit to the
// protocol with the catalogue.
TEST(CatalogueStatements, TheHubsStatementsAreItsFixedTexts) {
    const struct {
        const char* statement;
        const char* text;
    } cases[] = {
        {SELECT_CROSSLINK, "SELECT id_to FROM crosslinks WHERE id_from=?;"},
        {SELECT_PRODUCT, "SELECT * FROM productids WHERE id=?;"},
        {INSERT_PRODUCT, "INSERT INTO productids(id, name) VALUES(?, ?);"},
        {SELECT_DISPLAY_NAME, "SELECT name FROM productids WHERE id=?;"},
    };
    for (const auto& k : cases) EXPECT_STREQ(k.statement, k.text);
}

}  // namespace

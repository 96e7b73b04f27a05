// The installed first-run step, solvantrix-hub-prepare: what it makes in an
// empty directory, what it leaves alone in a prepared one, and the files it
// refuses to take for a catalogue.
#include "installed_tree.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

// Runs one statement against the SQLite file at path; returns SQLite's error
// message, empty on success.
static std::string sql(const std::string& path, const std::string& statement) {
    sqlite3* db = nullptr;
    std::string error;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        error = db ? sqlite3_errmsg(db) : "out of memory";
    } else {
        char* message = nullptr;
        if (sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
            error = message ? message : "failed";
        sqlite3_free(message);
    }
    sqlite3_close(db);
    return error;
}

// The catalogue's rows as "productids:id=name" and "crosslinks:from>to",
// or SQLite's error when the tables are not there.
static std::string catalogue_rows(const std::string& path) {
    sqlite3* db = nullptr;
    std::string rows;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        const char* query =
            "SELECT 'productids:' || id || '=' || ifnull(name, 'NULL') FROM productids UNION ALL "
            "SELECT 'crosslinks:' || id_from || '>' || ifnull(id_to, 'NULL') FROM crosslinks;";
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, query, -1, &stmt, nullptr) != SQLITE_OK) rows = sqlite3_errmsg(db);
        while (stmt && sqlite3_step(stmt) == SQLITE_ROW)
            rows += std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) + ";";
        sqlite3_finalize(stmt);
    } else {
        rows = "cannot open";
    }
    sqlite3_close(db);
    return rows;
}

class PrepareTest : public ::testing::Test {
protected:
    std::string root;  // holds share/ and the state directories; the program runs here

    void SetUp() override {
        const InstalledTree& tree = installed_tree();
        ASSERT_EQ(tree.error, "");
        root = make_temp_dir("prepare");
        // A share directory of our own: the installed schema, and www/ files
        // with a subdirectory and a hidden file, which is not shipped.
        fs::create_directories(root + "/share/www/img");
        fs::copy_file(tree.share() + "/catalogue.sql", root + "/share/catalogue.sql");
        write_file(root + "/share/www/status.xsl", "<xsl/>\n");
        write_file(root + "/share/www/index.html", "<html/>\n");
        write_file(root + "/share/www/img/logo.svg", "<svg/>\n");
        write_file(root + "/share/www/.status.xsl.swp", "litter");
    }

    ProgramResult prepare(const std::vector<std::string>& args) {
        std::vector<std::string> argv{installed_tree().prepare()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, root);
    }
    ProgramResult prepare_state(const std::string& share = "share") { return prepare({"--share", share, "state"}); }
    std::string path(const std::string& relative) const { return root + "/" + relative; }
};

static const char* const FRESH_OUTPUT =
    "Created state/database.db from share/catalogue.sql.\n"
    "Copied share/www/img/logo.svg to state/www/img/logo.svg.\n"
    "Copied share/www/index.html to state/www/index.html.\n"
    "Copied share/www/status.xsl to state/www/status.xsl.\n";

TEST_F(PrepareTest, EmptyDirectoryGetsACatalogueAndTheWwwFiles) {
    ProgramResult r = prepare_state();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, FRESH_OUTPUT);
    EXPECT_EQ(catalogue_rows(path("state/database.db")), "");
    EXPECT_EQ(read_file(path("state/www/status.xsl")), "<xsl/>\n");
    EXPECT_EQ(read_file(path("state/www/index.html")), "<html/>\n");
    EXPECT_EQ(read_file(path("state/www/img/logo.svg")), "<svg/>\n");
    EXPECT_FALSE(fs::exists(path("state/www/.status.xsl.swp")));
    // Readable by a web server whatever the umask; no temporary file left.
    EXPECT_EQ(mode_of(path("state/www")), 0755);
    EXPECT_EQ(mode_of(path("state/www/img")), 0755);
    EXPECT_EQ(mode_of(path("state/www/status.xsl")), 0644);
    EXPECT_EQ(mode_of(path("state/www/img/logo.svg")), 0644);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path("state/www"))) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"img", "index.html", "status.xsl"}));
}

TEST_F(PrepareTest, PreparedDirectoryIsLeftAloneButGetsMissingFilesBack) {
    ASSERT_EQ(prepare_state().out, FRESH_OUTPUT);
    ASSERT_EQ(sql(path("state/database.db"), "INSERT INTO productids VALUES('ABCD12345', 'Star Rally');"
                                             "INSERT INTO crosslinks VALUES('WXYZ67890', 'ABCD12345');"),
              "");
    write_file(path("state/www/status.xsl"), "<xsl>the operator's own</xsl>\n");
    fs::remove(path("state/www/index.html"));
    fs::remove_all(path("state/www/img"));

    ProgramResult second = prepare_state();
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(second.out,
              "Copied share/www/img/logo.svg to state/www/img/logo.svg.\n"
              "Copied share/www/index.html to state/www/index.html.\n");
    EXPECT_EQ(catalogue_rows(path("state/database.db")),
              "productids:ABCD12345=Star Rally;crosslinks:WXYZ67890>ABCD12345;");
    EXPECT_EQ(read_file(path("state/www/status.xsl")), "<xsl>the operator's own</xsl>\n");
    EXPECT_EQ(read_file(path("state/www/index.html")), "<html/>\n");

    ProgramResult third = prepare_state();
    EXPECT_EQ(third.status, 0);
    EXPECT_EQ(third.out, "");
    EXPECT_EQ(third.err, "");
}

// The hub, started without a catalogue, leaves an empty database.db behind;
// that holds nothing and gets the tables.
TEST_F(PrepareTest, EmptyFileBecomesTheCatalogue) {
    fs::create_directory(path("state"));
    write_file(path("state/database.db"), "");
    ProgramResult r = prepare_state();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              "Filled the empty state/database.db from share/catalogue.sql.\n");
    EXPECT_EQ(catalogue_rows(path("state/database.db")), "");
}

// An operator's sqlite3 session in the middle of a change holds a lock that
// lets readers in: a restart of the service meanwhile must not fail.
TEST_F(PrepareTest, CatalogueBeingEditedIsAccepted) {
    ASSERT_EQ(prepare_state().status, 0);
    sqlite3* editor = nullptr;
    ASSERT_EQ(sqlite3_open(path("state/database.db").c_str(), &editor), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(editor, "BEGIN IMMEDIATE; INSERT INTO productids VALUES('ABCD12345', 'Star Rally');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ProgramResult r = prepare_state();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sqlite3_exec(editor, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(editor);
    EXPECT_EQ(catalogue_rows(path("state/database.db")), "productids:ABCD12345=Star Rally;");
}

// A catalogue that the step makes keys its tables by code, so an operator's
// INSERT of a code that is already listed fails with SQLite's reason; one
// made before the keys, with a code listed twice, is a catalogue all the
// same and stays byte for byte as it was.
TEST_F(PrepareTest, NewCataloguesHaveKeysAndUnkeyedOnesAreKept) {
    ASSERT_EQ(prepare_state().out, FRESH_OUTPUT);
    const std::string db = path("state/database.db");
    EXPECT_EQ(sql(db, "INSERT INTO productids VALUES('ABCD12345', 'Star Rally');"
                      "INSERT INTO productids VALUES('ABCD12345', 'Star Rally II');"),
              "UNIQUE constraint failed: productids.id");
    EXPECT_EQ(sql(db, "INSERT INTO crosslinks VALUES('WXYZ67890', 'ABCD12345');"
                      "INSERT INTO crosslinks VALUES('WXYZ67890', 'QRST11111');"),
              "UNIQUE constraint failed: crosslinks.id_from");
    EXPECT_EQ(catalogue_rows(db), "productids:ABCD12345=Star Rally;crosslinks:WXYZ67890>ABCD12345;");

    fs::remove_all(path("state"));
    fs::create_directory(path("state"));
    ASSERT_EQ(sql(db, "CREATE TABLE productids (id TEXT NOT NULL, name TEXT);"
                      "CREATE TABLE crosslinks (id_from TEXT NOT NULL, id_to TEXT);"
                      "CREATE INDEX productids_by_id ON productids(id);"
                      "CREATE INDEX crosslinks_by_id_from ON crosslinks(id_from);"
                      "INSERT INTO productids VALUES('ABCD12345', 'ABCD12345');"
                      "INSERT INTO productids VALUES('ABCD12345', 'Star Rally');"),
              "");
    std::string before = read_file(db);
    ProgramResult r = prepare_state();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "Copied share/www/img/logo.svg to state/www/img/logo.svg.\n"
              "Copied share/www/index.html to state/www/index.html.\n"
              "Copied share/www/status.xsl to state/www/status.xsl.\n");
    EXPECT_EQ(read_file(db), before);
}

struct ForeignCatalogueCase {
    const char* what;
    const char* sql;      // run on a fresh SQLite file; null: the file holds text instead
    const char* refusal;  // the whole of standard error
};

// Each of these files stops the step with status 1, stays byte for byte as
// it was, and nothing else is made (no www/).
TEST_F(PrepareTest, RefusesADatabaseThatIsNotACatalogue) {
    const ForeignCatalogueCase cases[] = {
        {"text file", nullptr,
         "solvantrix-hub-prepare: state/database.db is not a product catalogue (file is not a database); "
         "refusing to touch it\n"},
        {"other application's database", "CREATE TABLE accounts(user TEXT, balance INTEGER);",
         "solvantrix-hub-prepare: state/database.db is not a product catalogue (no such table: productids); "
         "refusing to touch it\n"},
        {"productids only", "CREATE TABLE productids(id TEXT NOT NULL, name TEXT);",
         "solvantrix-hub-prepare: state/database.db is not a product catalogue (no such table: crosslinks); "
         "refusing to touch it\n"},
        {"productids without name", "CREATE TABLE productids(id TEXT); CREATE TABLE crosslinks(id_from, id_to);",
         "solvantrix-hub-prepare: state/database.db is not a product catalogue (no such column: name); "
         "refusing to touch it\n"},
        {"crosslinks without id_to", "CREATE TABLE productids(id, name); CREATE TABLE crosslinks(id_from);",
         "solvantrix-hub-prepare: state/database.db is not a product catalogue (no such column: id_to); "
         "refusing to touch it\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        fs::remove_all(path("state"));
        fs::create_directory(path("state"));
        std::string db = path("state/database.db");
        if (k.sql)
            ASSERT_EQ(sql(db, k.sql), "");
        else
            write_file(db, "id,name\nABCD12345,Star Rally\n");
        std::string before = read_file(db);
        ProgramResult r = prepare_state();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, k.refusal);
        EXPECT_EQ(read_file(db), before);
        EXPECT_FALSE(fs::exists(path("state/www")));
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(path("state"))) names.push_back(entry.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"database.db"});
    }
}

struct DirectoryCase {
    const char* what;
    unsigned mode;        // given to state/
    unsigned owner;       // given to state/ when root runs the test; 0: left as it is
    unsigned group;       // likewise
    std::string refusal;  // the whole of standard error; "" when the directory is prepared
};

// The step may run as root: it prepares only a directory of the caller's
// own that no one else can write, since anyone who can make entries there
// could have it write through a link of theirs. A refused directory stays
// empty.
TEST_F(PrepareTest, PreparesOnlyADirectoryOfTheCallersOwnThatNoOneElseCanWrite) {
    const std::string me = std::to_string(geteuid());
    const DirectoryCase cases[] = {
        {"the caller's, 0755", 0755, 0, 0, ""},
        {"group-writable, the caller's own group", 0775, 0, 0, ""},
        {"writable by all", 0777, 0, 0,
         "solvantrix-hub-prepare: refusing to prepare state: users other than its owner can write to it "
         "(mode 0777)\n"},
        {"writable by all, sticky", 01777, 0, 0,
         "solvantrix-hub-prepare: refusing to prepare state: users other than its owner can write to it "
         "(mode 1777)\n"},
        {"writable by another group", 0775, 0, 4242,
         "solvantrix-hub-prepare: refusing to prepare state: users other than its owner can write to it "
         "(mode 0775)\n"},
        {"another user's", 0755, 4242, 0,
         "solvantrix-hub-prepare: refusing to prepare state: it belongs to user 4242, not to user " + me + "\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        if ((k.owner || k.group) && geteuid() != 0) continue;  // only root can give it away
        fs::remove_all(path("state"));
        fs::create_directory(path("state"));
        if (k.owner || k.group) {
            ASSERT_EQ(chown(path("state").c_str(), k.owner ? k.owner : geteuid(), k.group ? k.group : getegid()), 0);
        }
        ASSERT_EQ(chmod(path("state").c_str(), k.mode), 0);
        ProgramResult r = prepare_state();
        EXPECT_EQ(r.err, k.refusal);
        if (k.refusal.empty()) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, FRESH_OUTPUT);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(fs::is_empty(path("state")));
        }
    }
}

// Links where the catalogue or www/ go are not followed: neither to a
// catalogue elsewhere, nor to a name that does not exist yet (which SQLite
// would otherwise create), nor to a directory elsewhere.
TEST_F(PrepareTest, RefusesLinksWhereItsFilesGo) {
    fs::create_directory(path("elsewhere"));
    ASSERT_EQ(sql(path("elsewhere/catalogue.db"),
                  "CREATE TABLE productids(id, name); CREATE TABLE crosslinks(id_from, id_to);"),
              "");
    const std::string catalogue_before = read_file(path("elsewhere/catalogue.db"));
    const int mode_before = mode_of(path("elsewhere"));
    struct LinkCase {
        const char* what;
        const char* name;    // the link in state/
        const char* target;  // what it points at
        const char* out;
        const char* refusal;
    };
    const LinkCase cases[] = {
        {"database.db to a catalogue", "database.db", "../elsewhere/catalogue.db", "",
         "solvantrix-hub-prepare: state/database.db is not a regular file; refusing to touch it\n"},
        {"database.db to nothing yet", "database.db", "../elsewhere/new.db", "",
         "solvantrix-hub-prepare: state/database.db is not a regular file; refusing to touch it\n"},
        {"www to a directory", "www", "../elsewhere", "Created state/database.db from share/catalogue.sql.\n",
         "solvantrix-hub-prepare: state/www is not a directory\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        fs::remove_all(path("state"));
        fs::create_directory(path("state"));
        fs::create_symlink(k.target, path("state/") + k.name);
        ProgramResult r = prepare_state();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, k.out);
        EXPECT_EQ(r.err, k.refusal);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(path("elsewhere"))) names.push_back(entry.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"catalogue.db"});
        EXPECT_EQ(read_file(path("elsewhere/catalogue.db")), catalogue_before);
        EXPECT_EQ(mode_of(path("elsewhere")), mode_before);
    }
}

struct FailureCase {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* out;  // what was done before the failure
    const char* first_error_line;
};

TEST_F(PrepareTest, OtherFailuresAreReportedWithTheirOwnStatus) {
    fs::create_directories(path("dbdir/database.db"));
    fs::create_directory(path("wwwfile"));
    write_file(path("wwwfile/www"), "");
    write_file(path("plain"), "");
    fs::create_directories(path("badshare/www"));
    write_file(path("badshare/catalogue.sql"), "CREATE TABLE productids(id TEXT NOT NULL, name TEXT);\n");
    const FailureCase cases[] = {
        {"database.db is a directory", {"--share", "share", "dbdir"}, 1, "",
         "solvantrix-hub-prepare: dbdir/database.db is not a regular file; refusing to touch it\n"},
        {"www is a file", {"--share", "share", "wwwfile"}, 1,
         "Created wwwfile/database.db from share/catalogue.sql.\n",
         "solvantrix-hub-prepare: wwwfile/www is not a directory\n"},
        {"DIR is a file", {"--share", "share", "plain"}, 1, "", "solvantrix-hub-prepare: plain is not a directory\n"},
        {"no schema", {"--share", "noshare", "state"}, 1, "",
         "solvantrix-hub-prepare: cannot read noshare/catalogue.sql: No such file or directory\n"},
        {"schema without crosslinks", {"--share", "badshare", "state"}, 1, "",
         "solvantrix-hub-prepare: badshare/catalogue.sql does not make a product catalogue "
         "(no such table: crosslinks)\n"},
        {"unknown option", {"--force", "state"}, 2, "", "solvantrix-hub-prepare: unknown option --force\n"},
        {"two directories", {"state", "other"}, 2, "", "solvantrix-hub-prepare: more than one directory given\n"},
        {"--share without a value", {"state", "--share"}, 2, "",
         "solvantrix-hub-prepare: --share needs a directory\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ProgramResult r = prepare(k.args);
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.out, k.out);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), k.first_error_line);
        if (k.status == 2) {
            EXPECT_NE(r.err.find("\nUsage: solvantrix-hub-prepare [--share SHAREDIR] [DIR]\n"), std::string::npos);
        }
    }
    // A schema that fails leaves no half-made catalogue: the file it had to
    // create stays empty, and the next run with a good schema fills it.
    ASSERT_TRUE(fs::exists(path("state/database.db")));
    EXPECT_EQ(fs::file_size(path("state/database.db")), 0u);
    ProgramResult retry = prepare_state();
    EXPECT_EQ(retry.status, 0) << retry.err;
    EXPECT_EQ(retry.out.substr(0, retry.out.find('\n') + 1),
              "Filled the empty state/database.db from share/catalogue.sql.\n");
}

// Without --share the step reads the share directory of the installation,
// which its usage names; with the installed one it prepares a directory the
// same way the service's ExecStartPre= does.
TEST_F(PrepareTest, InstalledShareDirectoryIsTheDefault) {
    ProgramResult help = prepare({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("\nSHAREDIR is " SOLVANTRIX_INSTALL_DATADIR " unless given.\n"), std::string::npos)
        << help.out;

    const InstalledTree& tree = installed_tree();
    fs::create_directory(path("state"));
    ProgramResult r = run_program({tree.prepare(), "--share", tree.share()}, path("state"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              "Created database.db from " + tree.share() + "/catalogue.sql.\n");
    EXPECT_EQ(catalogue_rows(path("state/database.db")), "");
    for (const auto& entry : fs::recursive_directory_iterator(tree.share() + "/www")) {
        std::string relative = fs::relative(entry.path(), tree.share()).string();
        SCOPED_TRACE(relative);
        EXPECT_EQ(entry.is_directory(), fs::is_directory(path("state/" + relative)));
        if (entry.is_regular_file()) {
            EXPECT_EQ(read_file(path("state/" + relative)), read_file(entry.path()));
        }
    }
}

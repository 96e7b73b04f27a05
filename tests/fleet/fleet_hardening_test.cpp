// The fleet tool runs as root beside HAProxy: what it signals, where it
// writes and which catalogues it opens must not be steerable by a stale pid
// file, a file planted in its output directory or a hub's own catalogue.
// Most cases run the built tool with a stand-in for HAProxy that records
// every file it is asked to check.
#include "fleet_catalogue.h"
#include "fleet_reload.h"
#include "catalogue_query.h"
#include "files.h"
#include "hub_process.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string TOOL = SOLVANTRIX_FLEET_TOOL;

// Makes a catalogue from the shipped statements, plus EXTRA.
void make_catalogue(const std::string& path, const std::string& extra) {
    std::string reason;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string sql = read_file(std::string(SOLVANTRIX_SOURCE_DIR) + "/share/catalogue.sql") + extra;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// A fleet of one hub in a fresh directory: fleet.conf, the fleet's
// catalogue with one name and one crosslink, an output directory, and a
// stand-in HAProxy that accepts every file and notes its inode and bytes.
struct ToolRun {
    std::string dir = make_temp_directory("fleet-hardening");
    std::string out = dir + "/out";
    std::string fake_haproxy = dir + "/haproxy";
    std::string output;
    int status = -2;

    ToolRun() {
        std::filesystem::create_directory(out);
        chmod(out.c_str(), 0755);
        make_catalogue(dir + "/fleet.db",
                       "INSERT INTO productids VALUES('ABCD12345','Game 1');"
                       "INSERT INTO crosslinks VALUES('LINK12345','ABCD12345');");
        write_file(dir + "/fleet.conf", "listen 127.0.0.1:27312\ncatalogue " + dir + "/fleet.db\nhub hub1 127.0.0.1:27313\n");
        write_file(fake_haproxy, "#!/bin/sh\nn=$(ls " + dir + " | grep -c '^checked-')\n"
                                 "stat -c %i \"$4\" >>" + dir + "/checked.log\ncp \"$4\" " + dir + "/checked-$n\n");
        chmod(fake_haproxy.c_str(), 0755);
    }
    ~ToolRun() {
        if (!getenv("SOLVANTRIX_KEEP_TEST_DIRS")) std::filesystem::remove_all(dir);
    }
    // Runs the tool with ARGS before FLEETFILE OUTDIR (the stand-in
    // HAProxy unless ARGS names one); returns its exit status.
    int run(std::vector<std::string> args, const std::string& out_dir = "") {
        std::vector<std::string> argv = {TOOL, "--run-dir", dir};
        bool names_haproxy = false;
        for (const std::string& a : args) names_haproxy = names_haproxy || a == "--haproxy";
        if (!names_haproxy) argv.insert(argv.end(), {"--haproxy", fake_haproxy});
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(dir + "/fleet.conf");
        argv.push_back(out_dir.empty() ? out : out_dir);
        pid_t pid = start_program(argv, dir, dir + "/tool.log");
        status = wait_child_exit(pid, 30000);
        output = read_file(dir + "/tool.log");
        return status;
    }
    std::string prefix() const { return "solvantrix-hub-fleet: "; }
};

const char* const MAP_TEXT =
    "# The catalogue's crosslinks: a code as clients send it, then its game.\nLINK12345 ABCD12345\n";

}  // namespace

TEST(FleetReload, PidFileTextMustBeOnePid) {
    struct Case {
        std::string text;
        int pid;
        std::string reason;
    } cases[] = {
        {"2", 2, ""},
        {"12345\n", 12345, ""},
        {"2147483647", INT_MAX, ""},
        // As a pid_t this is -1: every process on the host.
        {"4294967295", 0, "holds 4294967295, which is no pid of a process to signal"},
        {"2147483648", 0, "holds 2147483648, which is no pid of a process to signal"},
        {"1", 0, "holds 1, which is no pid of a process to signal"},
        {"0", 0, "holds 0, which is no pid of a process to signal"},
        {"-1", 0, "holds no pid (it must be decimal digits alone)"},
        {"+5", 0, "holds no pid (it must be decimal digits alone)"},
        {" 5", 0, "holds no pid (it must be decimal digits alone)"},
        {"5 ", 0, "holds no pid (it must be decimal digits alone)"},
        {"5\n\n", 0, "holds no pid (it must be decimal digits alone)"},
        {"0x10", 0, "holds no pid (it must be decimal digits alone)"},
        // Read as every number of the fleet is: a leading zero is no pid's.
        {"012345", 0, "holds no pid (it must be decimal digits alone)"},
        {"12345678901", 0, "holds no pid (it must be decimal digits alone)"},
        {"", 0, "holds no pid (it must be decimal digits alone)"},
    };
    for (const Case& c : cases) {
        int pid = 0;
        EXPECT_EQ(parse_pid_text(c.text, pid), c.reason) << c.text;
        EXPECT_EQ(pid, c.pid) << c.text;
    }
}

// The tool as it is run: the pid file of -1 and a stale one naming another
// program are refused after the files are written, and nothing is signalled.
TEST(FleetReload, RefusesPidsThatAreNotHaproxysMaster) {
    ToolRun t;
    write_file(t.dir + "/minus-one.pid", "4294967295\n");
    EXPECT_EQ(t.run({"--reload-pid", t.dir + "/minus-one.pid"}), 1);
    EXPECT_EQ(t.output, "Wrote " + t.out + "/haproxy.cfg for 1 hubs and 1 crosslinks.\n" + t.prefix() +
                            "--reload-pid " + t.dir +
                            "/minus-one.pid holds 4294967295, which is no pid of a process to signal; nothing was "
                            "signalled\n");

    // A pid file left by a HAProxy that stopped, whose pid a sleep now has.
    pid_t sleeper = start_program({"sleep", "30"}, t.dir, "/dev/null");
    ASSERT_GT(sleeper, 0);
    write_file(t.dir + "/stale.pid", std::to_string(sleeper));
    EXPECT_EQ(t.run({"--reload-pid", t.dir + "/stale.pid"}), 1);
    std::string sleep_path = program_path("sleep");
    EXPECT_EQ(t.output, "Wrote " + t.out + "/haproxy.cfg for 1 hubs and 1 crosslinks.\n" + t.prefix() +
                            "--reload-pid " + t.dir + "/stale.pid holds pid " + std::to_string(sleeper) +
                            ", which is " + sleep_path + ", not " + t.fake_haproxy + "; nothing was signalled\n");
    EXPECT_EQ(kill(sleeper, 0), 0) << "the sleep was signalled";
    kill(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);

    // A link as the pid file is not followed.
    symlink((t.dir + "/stale.pid").c_str(), (t.dir + "/link.pid").c_str());
    EXPECT_EQ(t.run({"--reload-pid", t.dir + "/link.pid"}), 1);
    EXPECT_NE(t.output.find("--reload-pid " + t.dir + "/link.pid cannot read it: Too many levels of symbolic links; "
                            "nothing was signalled\n"),
              std::string::npos)
        << t.output;
}

// Debian's HAProxy as master and worker: the master is reloaded (it starts
// a second worker), the worker's pid is refused.
TEST(FleetReload, SignalsTheMasterAndNotAWorker) {
    ToolRun t;
    write_file(t.dir + "/m.cfg", "global\n    master-worker\ndefaults\n    mode tcp\n    timeout client 1s\n"
                                 "    timeout server 1s\n    timeout connect 1s\nfrontend f\n    bind unix@" +
                                     t.dir + "/h.sock\n    default_backend b\nbackend b\n    server s 127.0.0.1:1\n");
    pid_t master = start_program({"haproxy", "-W", "-f", t.dir + "/m.cfg"}, t.dir, t.dir + "/haproxy.log");
    ASSERT_GT(master, 0);
    auto workers = [&] {
        std::string children = read_file("/proc/" + std::to_string(master) + "/task/" + std::to_string(master) + "/children");
        std::vector<int> pids;
        for (size_t i = 0; i < children.size();) {
            size_t end = children.find(' ', i);
            if (end == std::string::npos) end = children.size();
            if (end > i) pids.push_back(std::stoi(children.substr(i, end - i)));
            i = end + 1;
        }
        return pids;
    };
    std::vector<int> first;
    for (int i = 0; i < 200 && (first = workers()).empty(); ++i) usleep(25000);
    ASSERT_EQ(first.size(), 1u) << read_file(t.dir + "/haproxy.log");

    write_file(t.dir + "/worker.pid", std::to_string(first[0]) + "\n");
    EXPECT_EQ(t.run({"--haproxy", "haproxy", "--reload-pid", t.dir + "/worker.pid"}), 1);
    EXPECT_NE(t.output.find(t.prefix() + "--reload-pid " + t.dir + "/worker.pid holds pid " + std::to_string(first[0]) +
                            ", which is a worker of HAProxy, not its master; nothing was signalled\n"),
              std::string::npos)
        << t.output;

    write_file(t.dir + "/master.pid", std::to_string(master) + "\n");
    EXPECT_EQ(t.run({"--haproxy", "haproxy", "--reload-pid", t.dir + "/master.pid"}), 0) << t.output;
    EXPECT_EQ(t.output, "Wrote " + t.out + "/haproxy.cfg for 1 hubs and 1 crosslinks.\nReloaded HAProxy (master " +
                            std::to_string(master) + ").\n");
    std::string log;
    for (int i = 0; i < 200; ++i) {
        log = read_file(t.dir + "/haproxy.log");
        if (log.find("Reloading HAProxy") != std::string::npos) break;
        usleep(25000);
    }
    EXPECT_NE(log.find("Reloading HAProxy"), std::string::npos) << log;
    kill(master, SIGTERM);
    wait_child_exit(master, 10000);
}

// The output directory must be the tool's own: a link to a directory, or
// one that others may write to, is refused before anything is written.
TEST(FleetOutputs, OutdirMustBeOwnedAndClosed) {
    struct Case {
        const char* name;
        void (*make)(const std::string& path, const std::string& real);
        std::string reason;
    } cases[] = {
        {"link", [](const std::string& path, const std::string& real) { symlink(real.c_str(), path.c_str()); },
         "is not a directory (a link to one is refused)"},
        {"open", [](const std::string& path, const std::string&) { mkdir(path.c_str(), 0700); chmod(path.c_str(), 0777); },
         "is writable by others than its owner"},
        {"group", [](const std::string& path, const std::string&) { mkdir(path.c_str(), 0700); chmod(path.c_str(), 0775); },
         "is writable by others than its owner"},
        {"sticky", [](const std::string& path, const std::string&) { mkdir(path.c_str(), 0700); chmod(path.c_str(), 01777); },
         "is writable by others than its owner"},
        {"missing", [](const std::string&, const std::string&) {}, "No such file or directory"},
    };
    ToolRun t;
    for (const Case& c : cases) {
        std::string path = t.dir + "/" + c.name;
        c.make(path, t.out);
        EXPECT_EQ(t.run({}, path), 1) << c.name;
        EXPECT_EQ(t.output, t.prefix() + "OUTDIR " + path + " " + c.reason + "\n") << c.name;
    }
    EXPECT_TRUE(std::filesystem::is_empty(t.out));
    if (geteuid() == 0) {
        std::string path = t.dir + "/nobody";
        mkdir(path.c_str(), 0755);
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        EXPECT_EQ(t.run({}, path), 1);
        EXPECT_EQ(t.output, t.prefix() + "OUTDIR " + path + " is owned by uid 65534, not by this user (uid 0)\n");
    }
    EXPECT_EQ(read_file(t.dir + "/checked.log"), "");
}

// A link planted under any temporary name is neither written through nor
// renamed into place, and the run replaces nothing.
TEST(FleetOutputs, PlantedLinkAsTemporaryFileIsRefused) {
    for (const char* name : {".haproxy.cfg.new", ".crosslinks.map.new", ".banned.acl.new", ".fleet.json.new",
                             ".prometheus.yml.new", ".lists.check.cfg"}) {
        ToolRun t;
        write_file(t.dir + "/victim", "precious\n");
        ASSERT_EQ(symlink((t.dir + "/victim").c_str(), (t.out + "/" + name).c_str()), 0);
        EXPECT_EQ(t.run({}), 1) << name;
        EXPECT_NE(t.output.find(t.prefix() + "cannot write " + t.out + "/" + name +
                                ": it exists already (left by a run that was stopped? remove it)\n"),
                  std::string::npos)
            << t.output;
        EXPECT_EQ(read_file(t.dir + "/victim"), "precious\n") << name;
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(t.out)) left.push_back(entry.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{name}) << name;
    }
}

// The configuration HAProxy checked is the very file put in place (its
// inode and bytes), naming the map at its final path; the new map was
// checked first, through a configuration naming it at its temporary path.
TEST(FleetOutputs, TheCheckedConfigurationIsTheOneInPlace) {
    ToolRun t;
    ASSERT_EQ(t.run({}), 0) << t.output;
    struct stat st {};
    ASSERT_EQ(stat((t.out + "/haproxy.cfg").c_str(), &st), 0);
    std::string config = read_file(t.out + "/haproxy.cfg");
    std::string log = read_file(t.dir + "/checked.log");
    ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    EXPECT_EQ(log.substr(log.find('\n') + 1), std::to_string(st.st_ino) + "\n");
    EXPECT_EQ(read_file(t.dir + "/checked-1"), config);
    EXPECT_NE(config.find(",map(" + t.out + "/crosslinks.map)\n"), std::string::npos);
    EXPECT_NE(config.find("{ src -f " + t.out + "/banned.acl }\n"), std::string::npos);
    EXPECT_NE(read_file(t.dir + "/checked-0").find(",map(" + t.out + "/.crosslinks.map.new)\n"), std::string::npos);
    EXPECT_NE(read_file(t.dir + "/checked-0").find("{ src -f " + t.out + "/.banned.acl.new }\n"), std::string::npos);
    EXPECT_EQ(read_file(t.out + "/crosslinks.map"), MAP_TEXT);
    EXPECT_EQ(read_file(t.out + "/banned.acl"), "# The fleet's address bans, refused at the proxy: one network a line.\n");

    // A second run, with the map already in place, checks and replaces
    // the same way, and leaves no temporary file.
    ASSERT_EQ(t.run({}), 0) << t.output;
    ASSERT_EQ(stat((t.out + "/haproxy.cfg").c_str(), &st), 0);
    log = read_file(t.dir + "/checked.log");
    EXPECT_EQ(log.substr(log.rfind('\n', log.size() - 2) + 1), std::to_string(st.st_ino) + "\n");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(t.out)) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left,
              (std::vector<std::string>{"banned.acl", "crosslinks.map", "fleet.json", "haproxy.cfg", "hub-rows.txt",
                                        "prometheus.yml"}));
}

// Paths that would not read the same in HAProxy's configuration.
TEST(FleetOutputs, PathsWithBlanksOrControlsAreRefused) {
    ToolRun t;
    std::string spaced = t.dir + "/out dir";
    mkdir(spaced.c_str(), 0755);
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string path;
    } cases[] = {
        {{}, spaced, spaced},
        {{"--run-dir", t.dir + "/run\tdir"}, "", t.dir + "/run\tdir"},
        {{"--run-dir", t.dir + "/run\ndir"}, "", t.dir + "/run\ndir"},
        {{"--run-dir", t.dir + "/a#b"}, "", t.dir + "/a#b"},
        {{"--run-dir", t.dir + "/a\"b"}, "", t.dir + "/a\"b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(t.run(c.args, c.out), 1) << c.path;
        EXPECT_EQ(t.output, t.prefix() + "the path \"" + c.path +
                                "\" has a blank, a control character, a quote, a backslash or a #\n");
    }
    EXPECT_TRUE(std::filesystem::is_empty(spaced));
}

// Catalogues are opened without following a link and without trusting
// their schema: a hub's catalogue that is a link, or whose trigger calls a
// function SQLite does not mark harmless, is left as it is. (json() is
// such a function in SQLite 3.40 and not in 3.46; load_extension() is one
// in both.)
TEST(FleetCatalogue, HubCataloguesAreNotTrusted) {
    ToolRun t;
    CatalogueRows rows;
    ASSERT_EQ(read_catalogue_rows(t.dir + "/fleet.db", rows, 0), "");
    std::string other = t.dir + "/other.db";
    make_catalogue(other, "INSERT INTO productids VALUES('ABCD12345','Theirs');");
    std::string link = t.dir + "/link.db";
    symlink(other.c_str(), link.c_str());
    EXPECT_EQ(copy_to_local_catalogue(link, rows), "is not a plain file (a link is refused)");
    std::string reason;
    EXPECT_EQ(open_catalogue(link, true, reason), nullptr);
    EXPECT_EQ(reason, "unable to open database file");
    EXPECT_EQ(query(other, "SELECT * FROM productids; SELECT * FROM crosslinks;"), "ABCD12345|Theirs\n");

    std::string trap = t.dir + "/trap.db";
    make_catalogue(trap, "CREATE TABLE seen(x);"
                         "CREATE TRIGGER t AFTER INSERT ON crosslinks BEGIN INSERT INTO seen VALUES(load_extension('x')); END;");
    EXPECT_EQ(copy_to_local_catalogue(trap, rows), "unsafe use of load_extension()");
    EXPECT_EQ(query(trap, "SELECT count(*) FROM crosslinks; SELECT count(*) FROM seen;"), "0\n0\n");

    sqlite3* db = open_catalogue(trap, false, reason);
    ASSERT_NE(db, nullptr) << reason;
    int defensive = -1, trusted = -1;
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, -1, &trusted);
    EXPECT_EQ(defensive, 1);
    EXPECT_EQ(trusted, 0);
    EXPECT_NE(sqlite3_exec(db, "PRAGMA writable_schema=ON; UPDATE sqlite_schema SET sql='x';", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
}

// The copy is one transaction as the file's owner: names updated or added,
// crosslinks replaced, the hub's own codes kept; a file the owner cannot
// write is not written by root either.
TEST(FleetCatalogue, CopyAsTheFilesOwnerInOneTransaction) {
    ToolRun t;
    CatalogueRows rows;
    ASSERT_EQ(read_catalogue_rows(t.dir + "/fleet.db", rows, 0), "");
    std::string hub = t.dir + "/hub.db";
    make_catalogue(hub, "INSERT INTO productids VALUES('ABCD12345',NULL);"
                        "INSERT INTO productids VALUES('HUBS00001','Own');"
                        "INSERT INTO crosslinks VALUES('OLDL00001','HUBS00001');");
    ASSERT_EQ(copy_to_local_catalogue(hub, rows), "");
    EXPECT_EQ(query(hub, "SELECT * FROM productids ORDER BY id; SELECT * FROM crosslinks;"),
              "ABCD12345|Game 1\nHUBS00001|Own\nLINK12345|ABCD12345\n");
    if (geteuid() != 0) return;
    // Owned by nobody and read-only to it: root could write, its owner not.
    ASSERT_EQ(chown(hub.c_str(), 65534, 65534), 0);
    chmod(hub.c_str(), 0444);
    chmod(t.dir.c_str(), 0755);
    rows.names.push_back({"NEWG00001", "New"});
    EXPECT_EQ(copy_to_local_catalogue(hub, rows), "attempt to write a readonly database");
    EXPECT_EQ(query(hub, "SELECT count(*) FROM productids;"), "2\n");
}

// A packaged hub keeps its catalogue in a directory of its own below one that
// only root may enter, reached through a link: the copy still gets there,
// and what it leaves is still the owner's.
TEST(FleetCatalogue, CopyReachesAHubsStateBelowARootOnlyDirectory) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, as the tool runs on a hub's machine";
    ToolRun t;
    CatalogueRows rows;
    ASSERT_EQ(read_catalogue_rows(t.dir + "/fleet.db", rows, 0), "");
    chmod(t.dir.c_str(), 0755);
    std::string state = t.dir + "/private/hubstate";
    ASSERT_EQ(mkdir((t.dir + "/private").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(state.c_str(), 0755), 0);
    make_catalogue(state + "/database.db", "INSERT INTO productids VALUES('HUBS00001','Own');");
    ASSERT_EQ(chown(state.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((state + "/database.db").c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink("private/hubstate", (t.dir + "/hubstate").c_str()), 0);
    EXPECT_EQ(copy_to_local_catalogue(t.dir + "/hubstate/database.db", rows), "");
    EXPECT_EQ(query(state + "/database.db", "SELECT * FROM productids ORDER BY id; SELECT * FROM crosslinks;"),
              "ABCD12345|Game 1\nHUBS00001|Own\nLINK12345|ABCD12345\n");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(state)) {
        struct stat st {};
        ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
        left.push_back(entry.path().filename().string() + " " + std::to_string(st.st_uid));
    }
    EXPECT_EQ(left, std::vector<std::string>{"database.db 65534"});
}

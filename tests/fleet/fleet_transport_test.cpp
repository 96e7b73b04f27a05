// The rows on their way to a hub's machine, and the tool that sends them
// over ssh to itself there: a stand-in ssh runs the remote command here,
// or answers as ssh does when a machine cannot be reached.
#include "fleet_transport.h"
#include "catalogue_query.h"
#include "files.h"
#include "hub_process.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The shipped schema comes first and the caller's rows after it in one string, so the inserts find
// their tables. ASSERT needs a function that returns nothing, and it leaves only this function:
// the test that called it goes on and fails later, where it misses the rows.
void make_catalogue(const std::string& path, const std::string& extra) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string sql = read_file(std::string(SOLVANTRIX_SOURCE_DIR) + "/share/catalogue.sql") + extra;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// DIR/out, as the tool wants its OUTDIR: closed to others.
std::string make_out_dir(const std::string& dir) {
    // The mode is set outright because the one create_directory gives depends on the umask: with
    // 0002 the directory would be 0775, open to its group. DIR itself must exist, as only one
    // level is made.
    std::string out = dir + "/out";
    std::filesystem::create_directory(out);
    chmod(out.c_str(), 0755);
    return out;
}

}  // namespace

TEST(FleetRows, TextCarriesEveryByteAndShowsACut) {
    // Each field travels as hex, so a quote, a line end or a blank in a game's name cannot be
    // taken for the format's own. An empty field is written as "-", because nothing at all between
    // blanks could not be told from a missing field.
    CatalogueRows rows;
    rows.names = {{"ABCD12345", "Star \"Rally\"\n#1 \\ ~"}, {"EMPTY0001", ""}};
    rows.crosslinks = {{"LINK12345", "ABCD12345"}, {"EMPT00001", ""}};
    std::string text = rows_text(rows);
    EXPECT_EQ(text,
              "solvantrix-fleet-rows 1\n"
              "name 414243443132333435 53746172202252616c6c79220a2331205c207e\n"
              "name 454d50545930303031 -\n"
              "link 4c494e4b3132333435 414243443132333435\n"
              "link 454d50543030303031 -\n"
              "end\n");
    CatalogueRows back;
    // The way back has to give the very bytes, with the "-" read as an empty string again. An
    // empty result means that the text was accepted.
    ASSERT_EQ(parse_rows_text(text, back), "");
    EXPECT_EQ(back.names, rows.names);
    EXPECT_EQ(back.crosslinks, rows.crosslinks);

    // The last line "end" is what shows a cut. Rows cut between two lines are well formed and
    // betrayed only by its absence; rows cut within a field, as in "name 41 4", fail earlier, as
    // half a byte. Text after "end" is refused too, so two sets of rows run together do not pass
    // as one.
    struct Case {
        std::string text;
        std::string reason;
    } cases[] = {
        {"", "the rows do not begin with \"solvantrix-fleet-rows 1\""},
        {"solvantrix-fleet-rows 2\nend\n", "the rows do not begin with \"solvantrix-fleet-rows 1\""},
        {"solvantrix-fleet-rows 1\nname 41 42\n", "the rows end before their last line (cut off?)"},
        {"solvantrix-fleet-rows 1\nname 41 4", "line 2 of the rows is not a name or a link"},
        {"solvantrix-fleet-rows 1\nname 4G 42\nend\n", "line 2 of the rows is not a name or a link"},
        {"solvantrix-fleet-rows 1\nname 41 42 43\nend\n", "line 2 of the rows is not a name or a link"},
        {"solvantrix-fleet-rows 1\ndrop 41 42\nend\n", "line 2 of the rows is not a name or a link"},
        {"solvantrix-fleet-rows 1\nname 41\nend\n", "line 2 of the rows is not a name or a link"},
        {"solvantrix-fleet-rows 1\nname 41 42\nend\nname 43 44\n", "something follows the rows' last line"},
    };
    for (const Case& c : cases) {
        CatalogueRows parsed;
        EXPECT_EQ(parse_rows_text(c.text, parsed), c.reason) << c.text;
    }
}

// The whole command for a fleet of three: hub1 over ssh, hub2 on this
// machine, hub3's machine unreachable. hub1 and hub2 get the rows, hub3 is
// named and the command fails; run again once hub3 answers, it catches up.
TEST(FleetRows, ReachEveryHubAndNameTheOneMissed) {
    std::string dir = make_temp_directory("fleet-transport");
    std::string out = make_out_dir(dir);
    make_catalogue(dir + "/fleet.db", "INSERT INTO productids VALUES('ABCD12345','Game 1');"
                                      "INSERT INTO crosslinks VALUES('LINK12345','ABCD12345');"
                                      "INSERT INTO bans VALUES('nick','Griefer',NULL,'flood');");
    // Each hub starts with a row of its own that the fleet does not know. It shows below that
    // copying adds the fleet's rows without removing the hub's, and, for hub3, what an untouched
    // catalogue looks like.
    for (const char* hub : {"hub1", "hub2", "hub3"})
        make_catalogue(dir + "/" + hub + ".db", "INSERT INTO productids VALUES('OWNC00001','Own');");
    write_file(dir + "/fleet.conf", "listen 127.0.0.1:27312\ncatalogue " + dir +
                                        "/fleet.db\n"
                                        "hub hub1 127.0.0.1:27313 ssh root@hub1.test catalogue " + dir + "/hub1.db\n"
                                        "hub hub2 127.0.0.1:27314 catalogue " + dir + "/hub2.db\n"
                                        "hub hub3 127.0.0.1:27315 ssh hub3.test catalogue " + dir + "/hub3.db\n");
    // ssh -o ... -- DESTINATION REQUEST: what a reachable machine runs, the
    // key's forced command for the hub's catalogue, with the request in
    // SSH_ORIGINAL_COMMAND.
    write_file(dir + "/ssh", "#!/bin/sh\necho \"$*\" >>" + dir + "/ssh.log\n"
                             "for last; do :; done\n"
                             "case \"$*\" in *' -- hub3.test '*) [ -e " + dir + "/hub3-up ] || { echo 'ssh: connect to host hub3.test port 22: No route to host' >&2; exit 255; }; hub=hub3 ;;\n"
                             "  *) hub=hub1 ;; esac\n"
                             "SSH_ORIGINAL_COMMAND=$last exec '" + std::string(SOLVANTRIX_FLEET_TOOL) + "' --serve-hub --catalogue " + dir + "/$hub.db\n");
    write_file(dir + "/haproxy", "#!/bin/sh\nexit 0\n");
    chmod((dir + "/ssh").c_str(), 0755);
    chmod((dir + "/haproxy").c_str(), 0755);
    // Gives the tool's exit code, waiting at most 30 s. The log holds the output of the latest run
    // alone, which is why the checks can compare it whole.
    auto run = [&] {
        pid_t pid = start_program({SOLVANTRIX_FLEET_TOOL, "--run-dir", dir, "--haproxy", dir + "/haproxy", "--ssh",
                                   dir + "/ssh", "--remote-program", SOLVANTRIX_FLEET_TOOL, dir + "/fleet.conf", out},
                                  dir, dir + "/tool.log");
        return wait_child_exit(pid, 30000);
    };
    // The query prints a row a line with | between the columns and NULL spelled out. The names are
    // sorted in the query, so the fleet's ABCD12345 comes before the hub's own OWNC00001.
    const std::string rows = "ABCD12345|Game 1\nOWNC00001|Own\nLINK12345|ABCD12345\nnick|Griefer|NULL|flood\n";
    const std::string sql = "SELECT * FROM productids ORDER BY id; SELECT * FROM crosslinks; SELECT * FROM bans;";
    // One hub missed is enough for exit code 1, though the other two were served. A caller such as
    // a timer can rely on 0 meaning that all of them have the rows.
    EXPECT_EQ(run(), 1);
    // The whole output, in the order of the fleet file. The line from ssh itself stands just
    // before the tool's own, so an operator sees the cause and then which hub it concerns; the
    // last line gathers the hubs that were missed.
    EXPECT_EQ(read_file(dir + "/tool.log"),
              "Wrote " + out + "/haproxy.cfg for 3 hubs and 1 crosslinks.\n"
              "Copied the catalogue's names, crosslinks and bans to hub hub1 (root@hub1.test:" + dir + "/hub1.db).\n"
              "Copied the catalogue's names, crosslinks and bans to hub hub2 (" + dir + "/hub2.db).\n"
              "ssh: connect to host hub3.test port 22: No route to host\n"
              "solvantrix-hub-fleet: cannot copy the catalogue to hub hub3 (hub3.test:" + dir + "/hub3.db): cannot reach "
              "hub3.test with " + dir + "/ssh\n"
              "solvantrix-hub-fleet: not in step with the fleet's catalogue: hub3; run this command again once they can "
              "be reached\n");
    EXPECT_EQ(query(dir + "/hub1.db", sql), rows);
    EXPECT_EQ(query(dir + "/hub2.db", sql), rows);
    // The failure came before anything was sent, so hub3 has its own row and no part of the
    // fleet's.
    EXPECT_EQ(query(dir + "/hub3.db", sql), "OWNC00001|Own\n");
    // The options ssh gets, and the one word of the request.
    std::string logged = read_file(dir + "/ssh.log");
    EXPECT_EQ(logged.substr(0, logged.find('\n') + 1),
              "-o BatchMode=yes -o ConnectTimeout=5 -o ServerAliveInterval=5 -o ServerAliveCountMax=2 -- root@hub1.test "
              "catalogue\n");

    write_file(dir + "/hub3-up", "");
    EXPECT_EQ(run(), 0) << read_file(dir + "/tool.log");
    EXPECT_EQ(query(dir + "/hub3.db", sql), rows);
    if (!getenv("SOLVANTRIX_KEEP_TEST_DIRS")) std::filesystem::remove_all(dir);
}

// What ssh runs on the hub's machine: rows cut off, or for a catalogue that
// is a link, change nothing.
TEST(FleetRows, ApplyCatalogueRefusesCutRowsAndLinks) {
    std::string dir = make_temp_directory("fleet-apply");
    make_catalogue(dir + "/hub.db", "INSERT INTO productids VALUES('OWNC00001','Own');");
    // The link leads to a good catalogue, so a refusal can only be due to the link itself.
    symlink((dir + "/hub.db").c_str(), (dir + "/link.db").c_str());
    // Each case has a single thing wrong. The first names the plain file, but its rows lack "end";
    // the second has complete rows, but names the link. The hex is ABCD12345 with the name G, a
    // row that would be easy to spot if it got in.
    struct Case {
        std::string path;
        std::string input;
        std::string output;
    } cases[] = {
        {dir + "/hub.db", "solvantrix-fleet-rows 1\nname 414243443132333435 47\n",
         "solvantrix-hub-fleet: --apply-catalogue " + dir + "/hub.db: the rows end before their last line (cut off?)\n"},
        {dir + "/link.db", "solvantrix-fleet-rows 1\nname 414243443132333435 47\nend\n",
         "solvantrix-hub-fleet: --apply-catalogue " + dir + "/link.db: is not a plain file (a link is refused)\n"},
    };
    for (const Case& c : cases) {
        write_file(dir + "/input", c.input);
        // A shell is used for the sake of the redirection, as the tool reads the rows from its
        // standard input. With exec the tool takes the shell's place, so the process waited for is
        // the tool.
        pid_t pid = start_program({"sh", "-c", std::string("exec '") + SOLVANTRIX_FLEET_TOOL + "' --apply-catalogue '" +
                                                   c.path + "' <'" + dir + "/input'"},
                                  dir, dir + "/apply.log");
        EXPECT_EQ(wait_child_exit(pid, 30000), 1) << c.path;
        EXPECT_EQ(read_file(dir + "/apply.log"), c.output);
    }
    // One query answers for both cases, since the link leads to this same database.
    EXPECT_EQ(query(dir + "/hub.db", "SELECT * FROM productids;"), "OWNC00001|Own\n");
    // The counterpart of the two refusals: the same row, complete and for the plain file, is
    // taken. Without it a tool that refused everything would pass.
    write_file(dir + "/input", "solvantrix-fleet-rows 1\nname 414243443132333435 47\nend\n");
    pid_t pid = start_program({"sh", "-c", std::string("exec '") + SOLVANTRIX_FLEET_TOOL + "' --apply-catalogue '" + dir +
                                               "/hub.db' <'" + dir + "/input'"},
                              dir, dir + "/apply.log");
    EXPECT_EQ(wait_child_exit(pid, 30000), 0) << read_file(dir + "/apply.log");
    EXPECT_EQ(query(dir + "/hub.db", "SELECT * FROM productids ORDER BY id;"), "ABCD12345|G\nOWNC00001|Own\n");
    if (!getenv("SOLVANTRIX_KEEP_TEST_DIRS")) std::filesystem::remove_all(dir);
}

namespace {

// HAProxy's runtime API as the tool meets it: one command a connection,
// answered with an empty line. Records each command.
struct RuntimeStandIn {
    int listener = -1;
    std::thread server;
    // Filled by the serving thread without a lock, so it may be read only after wait() has joined
    // that thread.
    std::vector<std::string> commands;

    // Listening begins here, before the tool is started, so a connection that comes before the
    // thread reaches accept waits in the queue instead of being refused. The path has to be one
    // that does not exist yet and short enough for sun_path, 108 bytes on Linux.
    explicit RuntimeStandIn(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        listener = socket(AF_UNIX, SOCK_STREAM, 0);
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener, 4);
    }
    // Serves the next COUNT connections, in the background.
    void serve(int count) {
        // The earlier thread must have been joined with wait() first: assigning to a std::thread
        // that is still joinable ends the program. COUNT has to match the connections the tool
        // will make, because wait() does not return before all of them have come.
        server = std::thread([this, count] {
            for (int i = 0; i < count; ++i) {
                int c = accept(listener, nullptr, nullptr);
                // Accept fails once the destructor has shut the listener down; that is the
                // thread's way out when fewer connections came than it was told to expect.
                if (c < 0) return;
                std::string line;
                // Read a byte at a time up to the line end, which is left out of the recorded
                // command. A peer that closes early ends the loop too, and what came so far is
                // kept.
                char ch;
                while (recv(c, &ch, 1, 0) == 1 && ch != '\n') line += ch;
                commands.push_back(line);
                // An empty line is what HAProxy answers when a command has nothing to report.
                // MSG_NOSIGNAL makes a peer that has already gone an error of this call, where
                // SIGPIPE would end the whole test program.
                send(c, "\n", 1, MSG_NOSIGNAL);
                close(c);
            }
        });
    }
    void wait() {
        // The check lets wait() be called again after a join, as the destructor does after a test
        // that has waited already.
        if (server.joinable()) server.join();
    }
    ~RuntimeStandIn() {
        // The order matters: the shutdown wakes a thread still blocked in accept, the join lets it
        // finish, and only then is the descriptor closed, so the thread cannot touch a number that
        // has since been given to something else.
        shutdown(listener, SHUT_RDWR);
        wait();
        close(listener);
    }
};

}  // namespace

// A ban, an announce and a drain through the one command, to a live hub on
// this machine and to a stopped hub on a machine reached by ssh (whose key
// runs --serve-hub), with the address ban at HAProxy's runtime API.
TEST(FleetCommands, FanOutToEveryHubAndToHaproxy) {
    std::string dir = make_temp_directory("fleet-commands");
    std::string out = make_out_dir(dir);
    make_catalogue(dir + "/fleet.db", "");
    make_catalogue(dir + "/hub2.db", "");
    // A real hub with its own directory and catalogue. Its control socket goes into the test's
    // directory, and that option has to be set before start().
    HubProcess hub1;
    hub1.args = {"--control", dir + "/hub1.sock"};
    ASSERT_EQ(hub1.start(), "");
    // hub2's line gives /srv/hub2.db, while the forced command below names the test's hub2.db. The
    // messages and the rows further down show that the path in the key's command is the one that
    // counts on the hub's machine.
    write_file(dir + "/fleet.conf", "listen 127.0.0.1:27312\ncatalogue " + dir + "/fleet.db\n"
                                    "hub hub1 127.0.0.1:27313 catalogue " + hub1.dir + "/database.db control " + dir +
                                        "/hub1.sock\n"
                                    "hub hub2 127.0.0.1:27314 ssh hub2.test catalogue /srv/hub2.db\n");
    // The loop does nothing but leave the last argument in $last, and that is the request. Passing
    // it in SSH_ORIGINAL_COMMAND is what sshd does for a key with a forced command. Nothing ever
    // listens on hub2.sock, which makes hub2 the stopped hub.
    write_file(dir + "/ssh", "#!/bin/sh\nfor last; do :; done\n"
                             "SSH_ORIGINAL_COMMAND=$last exec '" + std::string(SOLVANTRIX_FLEET_TOOL) +
                                 "' --serve-hub --catalogue " + dir + "/hub2.db --control " + dir + "/hub2.sock\n");
    chmod((dir + "/ssh").c_str(), 0755);
    // The tool looks for HAProxy's socket under this name in the directory given with --run-dir.
    RuntimeStandIn haproxy(dir + "/solvantrix-fleet.sock");
    // Puts the words where the command line wants them: "--hub NAME" is an option and goes before
    // the fleet file, the command itself after OUTDIR. For --hub hub1 drain on, the first two
    // words go in front and "drain on" to the end.
    auto run = [&](std::vector<std::string> words) {
        std::vector<std::string> argv = {SOLVANTRIX_FLEET_TOOL, "--run-dir", dir, "--ssh", dir + "/ssh"};
        size_t command = words[0] == "--hub" ? 2 : 0;
        argv.insert(argv.end(), words.begin(), words.begin() + command);
        argv.insert(argv.end(), {dir + "/fleet.conf", out});
        argv.insert(argv.end(), words.begin() + command, words.end());
        pid_t pid = start_program(argv, dir, dir + "/tool.log");
        return wait_child_exit(pid, 30000);
    };
    const std::string stopped = "; the hub is not running (cannot connect to '" + dir + "/hub2.sock': No such file or directory)";
    // A ban without an end is stored as NULL; it is shown as "never" so that the expected rows say
    // what is meant.
    const std::string bans = "SELECT kind, value, ifnull(until, 'never'), reason FROM bans;";

    haproxy.serve(1);
    // The result is 0 although hub2 is stopped: a ban can be written into a catalogue and take
    // effect at the next start, so nothing is missed.
    EXPECT_EQ(run({"ban", "add", "ip", "198.51.100.7", "reason", "flood"}), 0);
    haproxy.wait();
    EXPECT_EQ(read_file(dir + "/tool.log"),
              "Kept the ban in the fleet's catalogue " + dir + "/fleet.db.\n"
              "HAProxy refuses 198.51.100.7/32, without a reload (" + out + "/banned.acl).\n"
              "hub hub1: Banned ip 198.51.100.7/32.\n"
              "hub hub2: Wrote the ban into " + dir + "/hub2.db" + stopped + " and holds it from its next start.\n");
    // Safe to read only because wait() came before. The path names the list in HAProxy, so it has
    // to be the same one that the generated configuration uses.
    EXPECT_EQ(haproxy.commands, std::vector<std::string>{"add acl " + out + "/banned.acl 198.51.100.7/32"});
    // The runtime command changes only the list in HAProxy's memory. The file is what it reads at
    // its next start or reload, so the ban has to be in both.
    EXPECT_EQ(read_file(out + "/banned.acl"),
              "# The fleet's address bans, refused at the proxy: one network a line.\n198.51.100.7/32\n");
    for (const std::string& db : {dir + "/fleet.db", dir + "/hub2.db", hub1.dir + "/database.db"})
        EXPECT_EQ(query(db, bans), "ip|198.51.100.7/32|never|flood\n") << db;
    EXPECT_TRUE(hub1.wait_for_log("banned ip 198.51.100.7/32: flood.\n"));

    // The same ban again: HAProxy has it already.
    EXPECT_EQ(run({"ban", "add", "ip", "198.51.100.7/32", "reason", "flood"}), 0);
    // Nothing serves the runtime socket during this run. A connection made here would stay in the
    // queue and be the one that the next serve(1) takes, so the check of the delete command below
    // would fail as well.
    EXPECT_NE(read_file(dir + "/tool.log").find("HAProxy's " + out + "/banned.acl already lists 198.51.100.7/32.\n"),
              std::string::npos);

    // An announce needs the live hub: the stopped one is named.
    EXPECT_EQ(run({"announce", "Restart", "at", "noon"}), 1);
    // hub1 is told although hub2 cannot be. An announce has no catalogue to wait in, so unlike the
    // ban it counts as failed where the hub is not running, and the exit code is 1.
    EXPECT_EQ(read_file(dir + "/tool.log"),
              "hub hub1: Announced to 0 players.\n"
              "solvantrix-hub-fleet: cannot connect to '" + dir + "/hub2.sock': No such file or directory\n"
              "solvantrix-hub-fleet: hub hub2 (hub2.test): its machine's fleet tool refused or failed (exit 1)\n"
              "solvantrix-hub-fleet: not done on: hub2\n");
    // With --hub the command goes to that hub alone, so the stopped hub2 does not turn the result
    // into a failure.
    EXPECT_EQ(run({"--hub", "hub1", "drain", "on"}), 0);
    EXPECT_EQ(read_file(dir + "/tool.log"), "hub hub1: Draining is on.\n");

    haproxy.serve(1);
    EXPECT_EQ(run({"ban", "del", "ip", "198.51.100.7/32"}), 0);
    haproxy.wait();
    // The last command is compared because the add from the first run is still in the list.
    EXPECT_EQ(haproxy.commands.back(), "del acl " + out + "/banned.acl 198.51.100.7/32");
    // The heading stays when the last ban goes: the file is emptied of networks but not removed,
    // since HAProxy's configuration names it.
    EXPECT_EQ(read_file(out + "/banned.acl"), "# The fleet's address bans, refused at the proxy: one network a line.\n");
    for (const std::string& db : {dir + "/fleet.db", dir + "/hub2.db", hub1.dir + "/database.db"})
        EXPECT_EQ(query(db, bans), "") << db;

    // What the fleet does not fan out, and what it cannot read, changes
    // nothing anywhere.
    struct Refused {
        std::vector<std::string> words;
        std::string output;
    } refused[] = {
        {{"kick", "Troll"}, "the fleet takes ban add, ban del, announce and drain"},
        {{"show", "bans"}, "the fleet takes ban add, ban del, announce and drain"},
        {{"ban", "add", "ip", "300.1.2.3"}, "not an IPv4 network or address: 300.1.2.3"},
        {{"drain", "maybe"}, "drain takes on or off"},
        {{"announce", "Hi\nban", "add", "ip", "198.51.100.0/24"}, "a command has no control bytes (nor line ends)"},
        {{"--hub", "hub1", "ban", "add", "nick", "Troll"}, "--hub: a ban is for the whole fleet"},
    };
    for (const Refused& r : refused) {
        EXPECT_EQ(run(r.words), 2) << r.output;
        // The comparison is of the whole log, so a refusal is one line, with no "Kept the ban"
        // before it: the command is judged before anything is changed.
        EXPECT_EQ(read_file(dir + "/tool.log"), "solvantrix-hub-fleet: " + r.output + "\n");
    }
    EXPECT_EQ(query(dir + "/fleet.db", "SELECT count(*) FROM bans;"), "0\n");
    if (!getenv("SOLVANTRIX_KEEP_TEST_DIRS")) std::filesystem::remove_all(dir);
}

// What a hub machine's forced command takes from ssh: the two requests and
// nothing else, whatever bytes come.
TEST(FleetCommands, ServeHubTakesOnlyItsRequests) {
    std::string dir = make_temp_directory("fleet-serve");
    make_catalogue(dir + "/hub.db", "");
    // The refusal gives the length of the request and not its text, so bytes from the other side
    // do not end up in a terminal or a log.
    const std::string refused = "solvantrix-hub-fleet: --serve-hub takes \"catalogue\", \"control HEX\" or \"exporter "
                                "...\", not what ssh was asked (";
    // The lengths are counted by hand: "catalogue; touch " is 17 bytes and "/owned" 6, with the
    // directory's name between them. 6b69636b is "kick", which shows two stages: without an
    // argument it fails as a command, while "kick Troll" is well formed and is refused because the
    // fleet does not take it.
    struct Case {
        std::string request;
        std::string output;
    } cases[] = {
        {"", refused + "0 bytes)\n"},
        {"catalogue; touch " + dir + "/owned", refused + std::to_string(17 + dir.size() + 6) + " bytes)\n"},
        {"control", refused + "7 bytes)\n"},
        {"control 6b69636b", "solvantrix-hub-fleet: kick takes one address, MAC or nickname (in double quotes if it has "
                             "spaces)\n"},
        {"control zz", refused + "10 bytes)\n"},
        {"control " + hex("kick Troll"), "solvantrix-hub-fleet: the fleet takes ban add, ban del, announce and drain\n"},
        // A second line would reach the hub as a command of its own.
        {"control " + hex("announce Hi\nban add ip 198.51.100.0/24"),
         "solvantrix-hub-fleet: a command has no control bytes (nor line ends)\n"},
        {"control " + hex("announce Hi\r"), "solvantrix-hub-fleet: a command has no control bytes (nor line ends)\n"},
    };
    for (const Case& c : cases) {
        // env puts the request into the tool's environment as one argument, with no shell in
        // between, so semicolons and line ends arrive as they are written in the table.
        pid_t pid = start_program({"env", "SSH_ORIGINAL_COMMAND=" + c.request, SOLVANTRIX_FLEET_TOOL, "--serve-hub",
                                   "--catalogue", dir + "/hub.db", "--control", dir + "/hub.sock"},
                                  dir, dir + "/serve.log");
        EXPECT_EQ(wait_child_exit(pid, 30000), 1) << c.request;
        EXPECT_EQ(read_file(dir + "/serve.log"), c.output) << c.request;
    }
    // The file would exist if the request had been handed to a shell at any point.
    EXPECT_FALSE(std::filesystem::exists(dir + "/owned"));
    EXPECT_EQ(query(dir + "/hub.db", "SELECT count(*) FROM bans;"), "0\n");
    if (!getenv("SOLVANTRIX_KEEP_TEST_DIRS")) std::filesystem::remove_all(dir);
}

// A hub's machine, before its hub starts, pulls the rows the last run
// published, from the proxy machine's key that serves them and nothing
// else; one that cannot get them says so in one line and changes nothing.
TEST(FleetRows, HubPullsThePublishedRowsAtItsStart) {
    std::string dir = make_temp_directory("fleet-pull");
    std::string out = make_out_dir(dir);
    // Two bans, one without an end and one whose end, 1, is far in the past; the pull is to bring
    // only the first.
    make_catalogue(dir + "/fleet.db", "INSERT INTO productids VALUES('ABCD12345','Game 1');"
                                      "INSERT INTO crosslinks VALUES('LINK12345','ABCD12345');"
                                      "INSERT INTO bans VALUES('nick','Troll',NULL,'flood');"
                                      "INSERT INTO bans VALUES('ip','198.51.100.0/24',1,'long ended');");
    make_catalogue(dir + "/hub.db", "INSERT INTO productids VALUES('OWNC00001','Own');");
    // The hub's line has neither catalogue nor ssh, so the fleet's run has no way to write to
    // hub.db. Whatever appears in it below came through the pull.
    write_file(dir + "/fleet.conf", "listen 127.0.0.1:27312\ncatalogue " + dir + "/fleet.db\nhub hub1 127.0.0.1:27313\n");
    write_file(dir + "/haproxy", "#!/bin/sh\nexit 0\n");
    chmod((dir + "/haproxy").c_str(), 0755);
    // The proxy machine as the hub machine's ssh reaches it: its key's
    // forced command, or no answer at all.
    write_file(dir + "/ssh", "#!/bin/sh\nfor last; do :; done\n[ -e " + dir + "/down ] && { echo 'ssh: connect to host "
                             "proxy.test port 22: Connection refused' >&2; exit 255; }\n"
                             "SSH_ORIGINAL_COMMAND=$last exec '" + std::string(SOLVANTRIX_FLEET_TOOL) + "' --serve-rows " +
                                 out + "\n");
    chmod((dir + "/ssh").c_str(), 0755);
    // Takes the whole command line, because this test plays both machines: the proxy's, which
    // publishes and serves, and the hub's, which pulls.
    auto run = [&](const std::vector<std::string>& argv) {
        pid_t pid = start_program(argv, dir, dir + "/tool.log");
        return wait_child_exit(pid, 30000);
    };
    const std::vector<std::string> pull = {SOLVANTRIX_FLEET_TOOL, "--ssh", dir + "/ssh", "--pull", "root@proxy.test",
                                           "--catalogue", dir + "/hub.db"};
    const std::string sql = "SELECT * FROM productids ORDER BY id; SELECT * FROM crosslinks; SELECT * FROM bans;";
    const std::string unchanged = "OWNC00001|Own\n";

    // Nothing has been published yet. The log has a line from each side: the serving tool gives
    // the reason, and the pulling one says what it means for the hub. The exit code tells of the
    // failure, while the catalogue stays usable as it was.
    EXPECT_EQ(run(pull), 1);
    EXPECT_EQ(read_file(dir + "/tool.log"),
              "solvantrix-hub-fleet: --serve-rows " + out + ": no rows published yet\n"
              "solvantrix-hub-fleet: --pull root@proxy.test: its machine's fleet tool refused or failed (exit 1); the hub "
              "starts with the rows its catalogue has\n");
    EXPECT_EQ(query(dir + "/hub.db", sql), unchanged);

    // An ordinary run of the tool leaves the rows in OUTDIR, where --serve-rows finds them; no
    // separate step publishes them.
    ASSERT_EQ(run({SOLVANTRIX_FLEET_TOOL, "--run-dir", dir, "--haproxy", dir + "/haproxy", dir + "/fleet.conf", out}), 0)
        << read_file(dir + "/tool.log");
    // The rows exist now, so the failure that follows is due to the connection alone, and its
    // message differs from the one before.
    write_file(dir + "/down", "");
    EXPECT_EQ(run(pull), 1);
    EXPECT_EQ(read_file(dir + "/tool.log"),
              "ssh: connect to host proxy.test port 22: Connection refused\n"
              "solvantrix-hub-fleet: --pull root@proxy.test: cannot reach root@proxy.test with " + dir + "/ssh; the hub "
              "starts with the rows its catalogue has\n");
    EXPECT_EQ(query(dir + "/hub.db", sql), unchanged);

    std::filesystem::remove(dir + "/down");
    EXPECT_EQ(run(pull), 0) << read_file(dir + "/tool.log");
    // The counts are of the rows that were sent, so the ended ban is missing here already and not
    // only from the catalogue.
    EXPECT_EQ(read_file(dir + "/tool.log"), "Pulled the fleet's rows from root@proxy.test into " + dir +
                                                "/hub.db: 1 names, 1 crosslinks, 1 bans.\n");
    // The ban in force, not the one that has ended.
    EXPECT_EQ(query(dir + "/hub.db", sql), "ABCD12345|Game 1\nOWNC00001|Own\nLINK12345|ABCD12345\nnick|Troll|NULL|flood\n");

    // The proxy machine's key gives the rows and nothing else.
    for (const std::string& request : {std::string(""), std::string("rows; id"), std::string("catalogue")}) {
        // "catalogue" is a valid request for a hub's key but not for this one, and "rows; id"
        // begins with the right word: the request has to match as a whole. These runs come after
        // the publishing, so a refusal cannot be mistaken for missing rows.
        EXPECT_EQ(run({"env", "SSH_ORIGINAL_COMMAND=" + request, SOLVANTRIX_FLEET_TOOL, "--serve-rows", out}), 1);
        EXPECT_EQ(read_file(dir + "/tool.log"), "solvantrix-hub-fleet: --serve-rows takes \"rows\" alone\n") << request;
    }
    if (!getenv("SOLVANTRIX_KEEP_TEST_DIRS")) std::filesystem::remove_all(dir);
}

// A proxy machine that takes the connection and then never answers must not
// hold its hub's start for longer than the pull's 20 s.
TEST(FleetRows, PullGivesUpOnASilentProxyMachineAfterTwentySeconds) {
    std::string dir = make_temp_directory("fleet-pull-silent");
    make_catalogue(dir + "/hub.db", "INSERT INTO productids VALUES('OWNC00001','Own');");
    // exec, so that the process the tool ends is the one holding the pipe.
    write_file(dir + "/ssh", "#!/bin/sh\nexec sleep 120\n");
    chmod((dir + "/ssh").c_str(), 0755);
    // The steady clock does not jump when the system's time is set, so the measured wait holds.
    auto started = std::chrono::steady_clock::now();
    pid_t pid = start_program({SOLVANTRIX_FLEET_TOOL, "--ssh", dir + "/ssh", "--pull", "root@proxy.test", "--catalogue",
                               dir + "/hub.db"},
                              dir, dir + "/tool.log");
    // The 40 s allowed here have to be longer than the tool's own 20 s; otherwise this wait would
    // end the run before the tool gave up by itself.
    EXPECT_EQ(wait_child_exit(pid, 40000), 1);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(waited, 19.5);
    EXPECT_LT(waited, 30.0);
    EXPECT_EQ(read_file(dir + "/tool.log"),
              "solvantrix-hub-fleet: --pull root@proxy.test: no answer from root@proxy.test within 20 s; the hub starts "
              "with the rows its catalogue has\n");
    EXPECT_EQ(query(dir + "/hub.db", "SELECT * FROM productids;"), "OWNC00001|Own\n");
    if (!getenv("SOLVANTRIX_KEEP_TEST_DIRS")) std::filesystem::remove_all(dir);
}

// With --deliver-exporters each exporter's drop-in reaches its hub's
// machine over ssh, byte for byte the one in OUTDIR, and the exporter is
// restarted only when the drop-in changed; the key takes no other drop-in.
TEST(FleetRows, ExporterDropInsReachTheHubMachines) {
    std::string dir = make_temp_directory("fleet-exporter");
    std::string out = make_out_dir(dir), units = dir + "/etc";
    // Stands for the directory under which the unit's drop-in is installed. The
    // solvantrix-hub-exporter.service.d below it is not made here, so the tool has to create it.
    std::filesystem::create_directory(units);
    chmod(units.c_str(), 0755);
    make_catalogue(dir + "/fleet.db", "");
    make_catalogue(dir + "/hub1.db", "");
    write_file(dir + "/fleet.conf", "listen 127.0.0.1:27312\ncatalogue " + dir + "/fleet.db\nprometheus 198.18.0.30\n"
                                    "hub hub1 127.0.0.1:27313 exporter 198.18.0.11:9312 catalogue /srv/hub1.db ssh "
                                    "root@hub1.test\n");
    write_file(dir + "/haproxy", "#!/bin/sh\nexit 0\n");
    // Records its arguments, a line for each call, so the test sees which systemctl commands were
    // run and in which order without touching the machine's services.
    write_file(dir + "/systemctl", "#!/bin/sh\necho \"$*\" >>" + dir + "/systemctl.log\n");
    const std::string drop_in = units + "/solvantrix-hub-exporter.service.d/fleet.conf";
    // The forced command of the hub's key. Where the drop-in goes and which systemctl is run are
    // fixed here, on the hub's side; the request from the proxy's machine has no say in either.
    const std::vector<std::string> serve = {SOLVANTRIX_FLEET_TOOL, "--serve-hub", "--catalogue", dir + "/hub1.db",
                                            "--exporter-drop-in", drop_in, "--systemctl", dir + "/systemctl"};
    std::string key;
    // Each word in single quotes, so the shell script below passes them on unchanged.
    for (const std::string& word : serve) key += "'" + word + "' ";
    write_file(dir + "/ssh", "#!/bin/sh\nfor last; do :; done\nSSH_ORIGINAL_COMMAND=$last exec " + key + "\n");
    for (const char* program : {"/haproxy", "/systemctl", "/ssh"}) chmod((dir + program).c_str(), 0755);
    auto run = [&](const std::vector<std::string>& argv) {
        pid_t pid = start_program(argv, dir, dir + "/tool.log");
        return wait_child_exit(pid, 30000);
    };
    const std::vector<std::string> tool = {SOLVANTRIX_FLEET_TOOL, "--run-dir", dir, "--haproxy", dir + "/haproxy",
                                           "--ssh", dir + "/ssh", "--deliver-exporters", dir + "/fleet.conf", out};
    // The reload has to come first: systemd would otherwise restart the exporter with the unit as
    // it knew it before the new drop-in.
    const std::string restarted = "daemon-reload\nrestart -- solvantrix-hub-exporter\n";

    EXPECT_EQ(run(tool), 0) << read_file(dir + "/tool.log");
    std::string log = read_file(dir + "/tool.log");
    // Only the end of the log is compared, from the last line about hub1; the lines of the
    // ordinary run before it are the subject of other tests.
    EXPECT_EQ(log.substr(log.rfind("hub hub1: ")),
              "hub hub1: Wrote " + drop_in + " and restarted solvantrix-hub-exporter.\n");
    // The request carries only the name, the addresses and the fleet file's path, and the hub's
    // side makes the text from them. Equal files show that both sides generate the same.
    EXPECT_EQ(read_file(drop_in), read_file(out + "/exporter-hub1.conf"));
    EXPECT_NE(read_file(drop_in).find("\nIPAddressAllow=198.18.0.30\n"), std::string::npos);
    EXPECT_EQ(read_file(dir + "/systemctl.log"), restarted);

    EXPECT_EQ(run(tool), 0) << read_file(dir + "/tool.log");
    log = read_file(dir + "/tool.log");
    EXPECT_EQ(log.substr(log.rfind("hub hub1: ")),
              "hub hub1: The exporter's drop-in " + drop_in + " is as the fleet file has it.\n");
    // The log still has just the two lines of the first run, so the unchanged drop-in caused
    // neither a reload nor a restart, either of which would have added a line.
    EXPECT_EQ(read_file(dir + "/systemctl.log"), restarted);

    // What the key refuses leaves the drop-in and the exporter alone.
    const std::string form = "solvantrix-hub-fleet: an exporter request is NAME ADDRESS:PORT PROMETHEUS and the fleet "
                             "file's path\n";
    const std::string path = hex("/etc/fleet.conf");
    struct Case {
        std::vector<std::string> argv;
        std::string request;
        std::string output;
    } cases[] = {
        {serve, "exporter hub1 198.18.0.11:9312 300.1.2.3 " + path,
         "solvantrix-hub-fleet: the exporter request: prometheus needs the one IPv4 ADDRESS it scrapes from\n"},
        {serve, "exporter hub1 198.18.0.11:9312 0.0.0.0/0 " + path, form},
        {serve, "exporter hub1 198.18.0.11:9312 198.18.0.30 " + path + " extra", form},
        {serve, "exporter hub1;reboot 198.18.0.11:9312 198.18.0.30 " + path, form},
        {serve, "exporter hub1 198.18.0.11:9312 198.18.0.30 " + hex("/etc/a b"), form},
        {{SOLVANTRIX_FLEET_TOOL, "--serve-hub", "--catalogue", dir + "/hub1.db"},
         "exporter hub1 198.18.0.11:9312 198.18.0.30 " + path,
         "solvantrix-hub-fleet: --serve-hub: this key installs no exporter drop-in (no --exporter-drop-in PATH)\n"},
    };
    // Taken before the refused requests, so the comparison after the loop covers all of them at
    // once.
    std::string before = read_file(drop_in);
    for (const Case& c : cases) {
        std::vector<std::string> argv = {"env", "SSH_ORIGINAL_COMMAND=" + c.request};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        EXPECT_EQ(run(argv), 1) << c.request;
        EXPECT_EQ(read_file(dir + "/tool.log"), c.output) << c.request;
    }
    EXPECT_EQ(read_file(drop_in), before);
    EXPECT_EQ(read_file(dir + "/systemctl.log"), restarted);
    if (!getenv("SOLVANTRIX_KEEP_TEST_DIRS")) std::filesystem::remove_all(dir);
}

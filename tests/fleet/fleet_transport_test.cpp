// The rows on their way to a hub's machine, and the tool that sends them
// over ssh to itself there: a stand-in ssh runs the remote command here,
// or answers as ssh does when a machine cannot be reached.
#include "fleet_transport.h"
#include "catalogue_query.h"
#include "files.h"
#include "hub_process.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void make_catalogue(const std::string& path, const std::string& extra) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string sql = read_file(std::string(SOLVANTRIX_SOURCE_DIR) + "/share/catalogue.sql") + extra;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

}  // namespace

TEST(FleetRows, TextCarriesEveryByteAndShowsACut) {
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
    ASSERT_EQ(parse_rows_text(text, back), "");
    EXPECT_EQ(back.names, rows.names);
    EXPECT_EQ(back.crosslinks, rows.crosslinks);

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
    std::string out = dir + "/out";
    std::filesystem::create_directory(out);
    chmod(out.c_str(), 0755);
    make_catalogue(dir + "/fleet.db", "INSERT INTO productids VALUES('ABCD12345','Game 1');"
                                      "INSERT INTO crosslinks VALUES('LINK12345','ABCD12345');");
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
    auto run = [&] {
        pid_t pid = start_program({SOLVANTRIX_FLEET_TOOL, "--run-dir", dir, "--haproxy", dir + "/haproxy", "--ssh",
                                   dir + "/ssh", "--remote-program", SOLVANTRIX_FLEET_TOOL, dir + "/fleet.conf", out},
                                  dir, dir + "/tool.log");
        return wait_child_exit(pid, 30000);
    };
    const std::string rows = "ABCD12345|Game 1\nOWNC00001|Own\nLINK12345|ABCD12345\n";
    const std::string sql = "SELECT * FROM productids ORDER BY id; SELECT * FROM crosslinks;";
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(read_file(dir + "/tool.log"),
              "Wrote " + out + "/haproxy.cfg for 3 hubs and 1 crosslinks.\n"
              "Copied the catalogue's names and crosslinks to hub hub1 (root@hub1.test:" + dir + "/hub1.db).\n"
              "Copied the catalogue's names and crosslinks to hub hub2 (" + dir + "/hub2.db).\n"
              "ssh: connect to host hub3.test port 22: No route to host\n"
              "solvantrix-hub-fleet: cannot copy the catalogue to hub hub3 (hub3.test:" + dir + "/hub3.db): cannot reach "
              "hub3.test with " + dir + "/ssh\n"
              "solvantrix-hub-fleet: not in step with the fleet's catalogue: hub3; run this command again once they can "
              "be reached\n");
    EXPECT_EQ(query(dir + "/hub1.db", sql), rows);
    EXPECT_EQ(query(dir + "/hub2.db", sql), rows);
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
    symlink((dir + "/hub.db").c_str(), (dir + "/link.db").c_str());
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
        pid_t pid = start_program({"sh", "-c", std::string("exec '") + SOLVANTRIX_FLEET_TOOL + "' --apply-catalogue '" +
                                                   c.path + "' <'" + dir + "/input'"},
                                  dir, dir + "/apply.log");
        EXPECT_EQ(wait_child_exit(pid, 30000), 1) << c.path;
        EXPECT_EQ(read_file(dir + "/apply.log"), c.output);
    }
    EXPECT_EQ(query(dir + "/hub.db", "SELECT * FROM productids;"), "OWNC00001|Own\n");
    write_file(dir + "/input", "solvantrix-fleet-rows 1\nname 414243443132333435 47\nend\n");
    pid_t pid = start_program({"sh", "-c", std::string("exec '") + SOLVANTRIX_FLEET_TOOL + "' --apply-catalogue '" + dir +
                                               "/hub.db' <'" + dir + "/input'"},
                              dir, dir + "/apply.log");
    EXPECT_EQ(wait_child_exit(pid, 30000), 0) << read_file(dir + "/apply.log");
    EXPECT_EQ(query(dir + "/hub.db", "SELECT * FROM productids ORDER BY id;"), "ABCD12345|G\nOWNC00001|Own\n");
    if (!getenv("SOLVANTRIX_KEEP_TEST_DIRS")) std::filesystem::remove_all(dir);
}

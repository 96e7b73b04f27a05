// Bans: an address refused at admission, a MAC, nickname or product code
// refused at login; kept in the catalogue across a restart; ended by the
// clock; and a catalogue without the bans table changes nothing.
#include "control_client.h"

#include "files.h"
#include "hub/bans.h"

#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using BansTest = ControlFixture;

// Nine characters, the longest product code that "ban add code" takes.
const std::string CODE = "ABCD12345";
const std::string YARA_AT_LOGIN = "Yara (MAC: 02:00:00:00:00:01 - IP: 127.0.0.3)";

// Built from the effective uid at run time, so the expected lines hold under whichever account
// runs the tests.
std::string operator_name() { return "Operator uid " + std::to_string(geteuid()); }

// The statement that docs/moderation.md gives for an old catalogue: its
// indented line that begins so.
std::string guide_statement() {
    // The guide is read from the source tree, so the tests run the very text that operators are
    // told to use.
    std::istringstream guide(read_file(SOLVANTRIX_SOURCE_DIR "/docs/moderation.md"));
    // Reads line by line, so the statement has to stand on one line of the guide. The four spaces
    // of indentation are part of the match and are then cut off.
    for (std::string line; std::getline(guide, line);)
        if (line.rfind("    CREATE TABLE IF NOT EXISTS bans", 0) == 0) return line.substr(4);
    // Empty means that no line matched; the caller asserts on it before running the statement.
    return "";
}

// The restart as far as the bans are concerned: the hub's start reads them
// back from the catalogue into an empty list.
void restart_bans() {
    // The list is emptied first, so a ban seen afterwards must have come from the catalogue and
    // not from memory.
    ban_list = BanList{};
    bans_load();
}

TEST_F(BansTest, AnAddressBanRefusesAtAdmissionWithALineAMinutePerAddress) {
    ControlClient c = operator_connect();
    EXPECT_EQ(command(c, "ban add ip 127.0.0.0/30 reason flood"), "Banned ip 127.0.0.0/30.\n\n");
    EXPECT_EQ(take_log(), operator_name() + " banned ip 127.0.0.0/30: flood.\n");
    // 127.0.0.3 is inside, 127.0.0.4 is not.
    for (int attempt = 0; attempt < 3; ++attempt) {
        TestClient banned = TestClient::connect_from(client_address(1), port);
        pass();
        EXPECT_TRUE(banned.closed_by_peer());
    }
    // Three refusals give one line, because the first opens a minute in which further ones from
    // that address are silent.
    EXPECT_EQ(take_log(), "Refused Connection from 127.0.0.3: banned (ip 127.0.0.0/30).\n");
    // A refused connection leaves no user behind in the registry.
    EXPECT_EQ(registry.user_count, 0u);
    TestClient other = connect(2);
    EXPECT_EQ(take_log(), "New Connection from 127.0.0.4.\n");
    other.close();
    pass();
    // Throws away the line for the client just closed, so that the next check sees only what the
    // banned address causes.
    take_log();
    // 59 seconds after the logged refusal the address is still refused, but silently.
    advance_time(59);
    TestClient again = TestClient::connect_from(client_address(1), port);
    pass();
    EXPECT_TRUE(again.closed_by_peer());
    EXPECT_EQ(take_log(), "");
    // Now 60 seconds have passed since the logged line, so it is written again. The silent refusal
    // at 59 did not restart the minute, or this one would be silent too.
    advance_time(1);
    TestClient later = TestClient::connect_from(client_address(1), port);
    pass();
    EXPECT_TRUE(later.closed_by_peer());
    EXPECT_EQ(take_log(), "Refused Connection from 127.0.0.3: banned (ip 127.0.0.0/30).\n");
}

struct LoginBanCase {
    std::string ban;        // the value after "ban add "
    std::string name;       // as lines name it
};

TEST_F(BansTest, MacNicknameAndCodeBansRefuseAtLoginThenDrop) {
    const LoginBanCase cases[] = {
        {"mac 02:00:00:00:00:01", "mac 02:00:00:00:00:01"},
        {"nick Yara", "nick Yara"},
        {"code ABCD12345", "code ABCD12345"},
    };
    ControlClient c = operator_connect();
    // Yara's login matches all three bans. Each round lifts its ban before the next one adds
    // another, so the refusal can only come from the ban under test.
    for (const LoginBanCase& k : cases) {
        SCOPED_TRACE(k.ban);
        EXPECT_EQ(command(c, "ban add " + k.ban), "Banned " + k.name + ".\n\n");
        // The connection itself is admitted: these kinds can be judged only once the login has
        // told the MAC, nickname and code.
        TestClient y = connect(1);
        take_log();
        y.send(make_login(client_mac(1), "Yara", CODE));
        pass();
        EXPECT_TRUE(y.closed_by_peer());
        EXPECT_EQ(take_log(), "Refused Login of " + YARA_AT_LOGIN + ": banned (" + k.name +
                                  ").\nDropped Connection to 127.0.0.3.\n");
        // Others log in as ever.
        TestClient x = login(2, "Xena", "WXYZ98765", client_mac(2));
        x.close();
        pass();
        EXPECT_EQ(command(c, "ban del " + k.ban), "Lifted the ban on " + k.name + ".\n\n");
        // Xena's leaving comes first because pass() handled her closed connection before the "ban
        // del" was sent.
        EXPECT_EQ(take_log(), "Xena (MAC: 02:00:00:00:00:02 - IP: 127.0.0.4) stopped playing WXYZ98765.\n" +
                                  operator_name() + " lifted the ban on " + k.name + ".\n");
    }
    // A banned player's unknown code was never added to the catalogue.
    EXPECT_EQ(catalogue_query("SELECT id FROM productids ORDER BY id;"),
              (std::vector<std::vector<std::string>>{{"WXYZ98765"}}));
    // With the three bans lifted, the same MAC, nickname and code get in.
    TestClient y = login(1, "Yara", CODE, client_mac(1));
    EXPECT_NE(find_user("Yara"), nullptr);
}

TEST_F(BansTest, ACodeBanAlsoRefusesACodeCrosslinkedToIt) {
    // The client sends OLDC00001, which is not banned itself; the crosslink turns it into
    // ABCD12345.
    catalogue_exec("INSERT INTO crosslinks(id_from, id_to) VALUES('OLDC00001', 'ABCD12345');");
    ControlClient c = operator_connect();
    command(c, "ban add code ABCD12345");
    TestClient y = connect(1);
    take_log();
    y.send(make_login(client_mac(1), "Yara", "OLDC00001"));
    pass();
    // The crosslink line comes before the refusal: the ban is checked against the code that
    // results, not the one sent.
    EXPECT_EQ(take_log(), "Crosslinked OLDC00001 to ABCD12345.\nRefused Login of " + YARA_AT_LOGIN +
                              ": banned (code ABCD12345).\nDropped Connection to 127.0.0.3.\n");
}

TEST_F(BansTest, BansAreKeptInTheCatalogueAcrossARestart) {
    ControlClient c = operator_connect();
    command(c, "ban add nick \"Big Yara\" for 1h reason impersonation");
    command(c, "ban add ip 10.1.2.3");
    command(c, "ban add mac 0a:0b:0c:0d:0e:0f for 2d");
    // The fixture's clock stands at 1000000, so 1h gives 1000000 + 3600 = 1003600 and 2d gives
    // 1000000 + 172800 = 1172800. A ban without "for" is stored with NULL. Values are stored in
    // one form: a lone address gets /32 and a MAC is put in capitals.
    EXPECT_EQ(catalogue_query("SELECT kind, value, until, reason FROM bans ORDER BY rowid;"),
              (std::vector<std::vector<std::string>>{{"nick", "Big Yara", "1003600", "impersonation"},
                                                     {"ip", "10.1.2.3/32", "NULL", ""},
                                                     {"mac", "0A:0B:0C:0D:0E:0F", "1172800", ""}}));
    // A NULL end is shown as "never", and an empty reason still leaves its tab, so each row keeps
    // four columns.
    const std::string listing = "# kind\tvalue\tuntil\treason\n"
                                "nick\tBig Yara\t1970-01-12T14:46:40Z\timpersonation\n"
                                "ip\t10.1.2.3/32\tnever\t\n"
                                "mac\t0A:0B:0C:0D:0E:0F\t1970-01-14T13:46:40Z\t\n\n";
    EXPECT_EQ(command(c, "show bans"), listing);
    // The same ban again replaces it rather than adding a second.
    EXPECT_EQ(command(c, "ban add ip 10.1.2.3/32"), "Banned ip 10.1.2.3/32.\n\n");
    restart_bans();
    // The same listing as before the restart: the ip ban given twice is there once, still between
    // the other two.
    EXPECT_EQ(command(c, "show bans"), listing);
    TestClient y = connect(1);
    take_log();
    y.send(make_login(client_mac(1), "Big Yara", CODE));
    pass();
    EXPECT_EQ(take_log(), "Refused Login of Big Yara (MAC: 02:00:00:00:00:01 - IP: 127.0.0.3): banned (nick Big "
                          "Yara).\nDropped Connection to 127.0.0.3.\n");
}

TEST_F(BansTest, ABanEndsByItselfWhenItsTimeHasCome) {
    ControlClient c = operator_connect();
    // 90 seconds from 13:46:40 is 13:48:10.
    EXPECT_EQ(command(c, "ban add nick Yara for 90s"), "Banned nick Yara until 1970-01-12T13:48:10Z.\n\n");
    command(c, "ban add nick Xena");
    EXPECT_EQ(take_log(), operator_name() + " banned nick Yara until 1970-01-12T13:48:10Z.\n" + operator_name() +
                              " banned nick Xena.\n");
    // One second before the end the ban still refuses.
    advance_time(89);
    pass();
    TestClient y = connect(1);
    take_log();
    y.send(make_login(client_mac(1), "Yara", CODE));
    pass();
    EXPECT_EQ(take_log(), "Refused Login of " + YARA_AT_LOGIN + ": banned (nick Yara).\nDropped Connection to 127.0.0.3.\n");
    // At exactly 90 seconds the ban is over. pass() alone ends it and logs so; no login is needed
    // to set it off.
    advance_time(1);
    pass();
    EXPECT_EQ(take_log(), "Ban on nick Yara ended.\n");
    // The ended ban is gone from the catalogue too, while the one without an end stays, so the
    // restart below cannot bring Yara's back.
    EXPECT_EQ(catalogue_query("SELECT kind, value FROM bans;"),
              (std::vector<std::vector<std::string>>{{"nick", "Xena"}}));
    restart_bans();
    TestClient again = login(1, "Yara", CODE, client_mac(1));
    EXPECT_NE(find_user("Yara"), nullptr);
}

TEST_F(BansTest, ABanEndedWhileTheHubWasDownIsNotLoadedAsInForce) {
    // Written straight into the table, past the hub's list, with an end one second before the
    // fixture's clock of 1000000. Only the load can meet it.
    catalogue_exec("INSERT INTO bans(kind, value, until) VALUES('nick', 'Yara', 999999);");
    restart_bans();
    TestClient y = login(1, "Yara", CODE, client_mac(1));
    EXPECT_NE(find_user("Yara"), nullptr);
}

TEST_F(BansTest, BadBansAreRefusedWithOneLine) {
    ControlClient c = operator_connect();
    const std::pair<std::string, std::string> cases[] = {
        {"ban add host example", "error: a ban is on ip, mac, nick or code, not 'host'\n\n"},
        {"ban add ip 10.0.0.1/8", "error: not an IPv4 network or address: 10.0.0.1/8\n\n"},
        {"ban add ip 300.0.0.1", "error: not an IPv4 network or address: 300.0.0.1\n\n"},
        {"ban add mac 02-00-00-00-00-01", "error: not a MAC address (six hexadecimal bytes with colons): 02-00-00-00-00-01\n\n"},
        {"ban add code abcd12345", "error: not a product code (1 to 9 of A-Z and 0-9): abcd12345\n\n"},
        {"ban add code ABCD123456", "error: not a product code (1 to 9 of A-Z and 0-9): ABCD123456\n\n"},
        {"ban add nick " + std::string(129, 'n'), "error: a nickname has 1 to 128 bytes\n\n"},
        {"ban del nick Nobody", "error: no ban on nick Nobody\n\n"},
    };
    for (const auto& [line, reply] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(command(c, line), reply);
    }
    // A refused command leaves no trace, neither in the log nor, as the next check shows, in the
    // catalogue.
    EXPECT_EQ(take_log(), "");
    EXPECT_EQ(catalogue_query("SELECT count(*) FROM bans;"), (std::vector<std::vector<std::string>>{{"0"}}));
}

TEST_F(BansTest, ACatalogueWithoutTheBansTableBansNothingAndRefusesBanAdd) {
    catalogue_exec("INSERT INTO bans(kind, value) VALUES('nick', 'Yara');");
    catalogue_exec("DROP TABLE bans;");
    // The load now finds no table at all and has to leave the list empty.
    restart_bans();
    TestClient y = login(1, "Yara", CODE, client_mac(1));
    EXPECT_NE(find_user("Yara"), nullptr);
    ControlClient c = operator_connect();
    // The ban is refused outright rather than kept in memory only, where the next restart would
    // lose it.
    EXPECT_EQ(command(c, "ban add nick Xena"),
              "error: the catalogue has no bans table, so no ban could outlast a restart\n\n");
    EXPECT_EQ(command(c, "show bans"), "# kind\tvalue\tuntil\treason\n\n");
    // The moderation guide's statement adds the table; the next ban then
    // works, and outlasts a restart.
    std::string statement = guide_statement();
    ASSERT_NE(statement, "") << "docs/moderation.md has no CREATE TABLE IF NOT EXISTS bans line";
    catalogue_exec(statement);
    // There is no restart between adding the table and this ban, so the hub has to find the new
    // table while it runs.
    EXPECT_EQ(command(c, "ban add nick Xena for 1h reason spam"), "Banned nick Xena until 1970-01-12T14:46:40Z.\n\n");
    restart_bans();
    EXPECT_EQ(command(c, "show bans"), "# kind\tvalue\tuntil\treason\nnick\tXena\t1970-01-12T14:46:40Z\tspam\n\n");
}

}  // namespace

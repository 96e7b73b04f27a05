// The status page in process: the document byte for byte, display names
// from the catalogue, the points where it is rewritten, and how it is
// replaced on disk (never half written, nothing left behind).
#include "files.h"
#include "hub_fixture.h"

#include "catalogue/catalogue.h"
#include "groups/groups.h"
#include "platform/clock.h"
#include "status/status_page.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string CODE = "ABCD12345";
const std::string OTHER_CODE = "WXYZ67890";
const std::string HEAD =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<?xml-stylesheet type=\"text/xsl\" href=\"status.xsl\"?>\n";
const std::string EMPTY_PAGE = HEAD + "<solvantrix usercount=\"0\">\n</solvantrix>";

std::string page() { return read_file(STATUS_PAGE_PATH); }

std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
    return names;
}

// A page with one game of one player in no group.
std::string one_player_page(const std::string& name_attribute) {
    return HEAD + "<solvantrix usercount=\"1\">\n\t<game name=\"" + name_attribute +
           "\" usercount=\"1\">\n\t\t<group name=\"Groupless\" usercount=\"1\" />\n\t</game>\n</solvantrix>";
}

// Counts the rewrites of www/status.xml: a page renamed into place, or
// one written in place and closed, each counts once. Changes are watched
// too, only so that two closes in a row are never merged into one event.
struct RewriteCounter {
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    RewriteCounter() {
        EXPECT_GE(inotify_add_watch(fd, "www", IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY), 0);
    }
    ~RewriteCounter() { close(fd); }
    int take() {
        int count = 0;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) return count;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((e->mask & (IN_MOVED_TO | IN_CLOSE_WRITE)) && e->len > 0 && std::string(e->name) == "status.xml")
                    ++count;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }
};

using StatusPageTest = HubFixture;

class StatusPageNoCatalogueTest : public HubFixture {
protected:
    StatusPageNoCatalogueTest() { with_catalogue = false; }
};

TEST_F(StatusPageTest, EmptyHubGivesTheHeaderAndTheClosingTag) {
    // Written by the loop start in SetUp.
    EXPECT_EQ(page(), EMPTY_PAGE);
}

TEST_F(StatusPageTest, PopulatedRegistryNewestFirst) {
    catalogue_exec("INSERT INTO productids(id, name) VALUES('ABCD12345', 'Star Rally & \"Co\" <II>');");
    const std::string long_nickname(NICKNAME_SIZE, 'd');  // no zero byte in the field
    TestClient alice = join(1, "Alice", CODE, client_mac(1), std::string("red\0Q!", 6));
    TestClient bob = join(2, "Bob", CODE, client_mac(2), "red");
    TestClient carol = login(3, "Carol", CODE, client_mac(3));
    TestClient dave = join(4, long_nickname, CODE, client_mac(4), "blue");
    TestClient erin = login(5, "Erin", CODE, client_mac(5));
    TestClient frank = join(6, "Frank", OTHER_CODE, client_mac(6), "Explorer");
    TestClient gina = join(7, "Gina", OTHER_CODE, client_mac(7), "beta");
    TestClient hank = join(8, "Hank", OTHER_CODE, client_mac(8), "Explorer");
    TestClient waiting = connect(9);
    // The login added the other code with itself as its name; without a row
    // the page shows the code all the same.
    catalogue_exec("DELETE FROM productids WHERE id='WXYZ67890';");
    write_status_page();
    EXPECT_EQ(page(), HEAD +
                          "<solvantrix usercount=\"9\">\n"
                          "\t<game name=\"WXYZ67890\" usercount=\"3\">\n"
                          "\t\t<group name=\"beta\" usercount=\"1\">\n"
                          "\t\t\t<user>Gina</user>\n"
                          "\t\t</group>\n"
                          "\t\t<group name=\"Explorer\" usercount=\"2\">\n"
                          "\t\t\t<user>Hank</user>\n"
                          "\t\t\t<user>Frank</user>\n"
                          "\t\t</group>\n"
                          "\t</game>\n"
                          "\t<game name=\"Star Rally &amp; &quot;Co&quot; &lt;II&gt;\" usercount=\"5\">\n"
                          "\t\t<group name=\"blue\" usercount=\"1\">\n"
                          "\t\t\t<user>" + std::string(127, 'd') + "</user>\n"
                          "\t\t</group>\n"
                          "\t\t<group name=\"red\" usercount=\"2\">\n"
                          "\t\t\t<user>Bob</user>\n"
                          "\t\t\t<user>Alice</user>\n"
                          "\t\t</group>\n"
                          "\t\t<group name=\"Groupless\" usercount=\"2\" />\n"
                          "\t</game>\n"
                          "</solvantrix>");
}

struct DisplayNameCase {
    const char* what;
    std::string before_login;  // SQL run before the login
    std::string after_login;   // SQL run after it, then the page is rewritten
    std::string name_attribute;
};

TEST_F(StatusPageTest, DisplayNameFromTheCatalogue) {
    const DisplayNameCase cases[] = {
        {"name of the row", "INSERT INTO productids VALUES('ABCD12345', 'Star Rally');", "", "Star Rally"},
        {"NULL name", "INSERT INTO productids VALUES('ABCD12345', NULL);", "", ""},
        // A catalogue made before the code became the key may hold two.
        {"first of two rows",
         "DROP TABLE productids; CREATE TABLE productids(id TEXT NOT NULL, name TEXT);"
         "INSERT INTO productids VALUES('ABCD12345', 'First'); INSERT INTO productids VALUES('ABCD12345', 'Second');",
         "", "First"},
        {"row added by the login", "", "", "ABCD12345"},
        {"no row", "", "DELETE FROM productids;", "ABCD12345"},
        {"no productids table", "", "DROP TABLE productids;", ""},
        {"crosslinked to a code without a row", "INSERT INTO crosslinks VALUES('ABCD12345', 'WXYZ67890');", "",
         "WXYZ67890"},
        {"crosslinked to a code with a row",
         "INSERT INTO crosslinks VALUES('ABCD12345', 'WXYZ67890'); INSERT INTO productids VALUES('WXYZ67890', 'Target');",
         "", "Target"},
    };
    for (const auto& k : cases) {
        catalogue_exec("DROP TABLE IF EXISTS productids; DROP TABLE IF EXISTS crosslinks;");
        create_catalogue(CATALOGUE_PATH);
        if (!k.before_login.empty()) catalogue_exec(k.before_login);
        TestClient c = login(1, "Alice", CODE, client_mac(1));
        if (!k.after_login.empty()) {
            catalogue_exec(k.after_login);
            write_status_page();
        }
        EXPECT_EQ(page(), one_player_page(k.name_attribute)) << k.what;
        c.close();
        pass();
        take_log();
        ASSERT_EQ(registry.user_count, 0u);
    }
}

TEST_F(StatusPageNoCatalogueTest, EmptyNameWhenTheCatalogueHasNoTables) {
    TestClient c = login(1, "Alice", CODE, client_mac(1));
    // Opening the missing catalogue created an empty database.
    EXPECT_TRUE(std::filesystem::is_regular_file(CATALOGUE_PATH));
    EXPECT_EQ(page(), one_player_page(""));
}

TEST_F(StatusPageNoCatalogueTest, NoGamesWhenTheCatalogueCannotBeOpened) {
    // The loop start already created an empty database; put a directory in its place.
    std::filesystem::remove(CATALOGUE_PATH);
    ASSERT_TRUE(std::filesystem::create_directory(CATALOGUE_PATH));
    TestClient a = join(1, "Alice", CODE, client_mac(1), "red");
    TestClient b = login(2, "Bob", CODE, client_mac(2));
    EXPECT_EQ(page(), HEAD + "<solvantrix usercount=\"2\">\n</solvantrix>");
}

// Client text that no XML parser would take as it is.
const std::string HOSTILE_NICKNAMES[] = {
    "<script>alert(1)</script>",
    "a\"b'c&d",
    "]]>",
    "ctl\x01\x1B[31m",
    "bad\xFF\xFE utf8",
    "\xC3(",
    "cut\xE2\x82",
    "nonchar\xEF\xBF\xBF",
    "surrogate\xED\xA0\x80",
    "overlong\xC0\xAF",
    "\x7F" "del",
    "tab\tcr\rlf\n",
    std::string(125, 'x') + "\xE2\x82\xAC",
};

// What a parser reads back from the page for each of them, in page order
// (newest member first). A carriage return reads back as a line feed.
const std::string HOSTILE_READ_BACK[] = {
    std::string(125, 'x'),
    "tab\tcr\nlf\n",
    "\x7F" "del",
    "overlong\xEF\xBF\xBD\xEF\xBF\xBD",
    "surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
    "nonchar\xEF\xBF\xBD",
    "cut\xEF\xBF\xBD\xEF\xBF\xBD",
    "\xEF\xBF\xBD(",
    "bad\xEF\xBF\xBD\xEF\xBF\xBD utf8",
    "ctl\xEF\xBF\xBD\xEF\xBF\xBD[31m",
    "]]>",
    "a\"b'c&d",
    "<script>alert(1)</script>",
};

TEST_F(StatusPageTest, HostileTextStillGivesWellFormedXml) {
    catalogue_exec("INSERT INTO productids VALUES('ABCD12345', 'Evil\x02 <Game> & \xFF');");
    std::vector<TestClient> clients;
    int index = 1;
    for (const auto& nickname : HOSTILE_NICKNAMES) {
        clients.push_back(join(index, nickname, CODE, client_mac(index), "g1"));
        ++index;
    }
    ASSERT_EQ(registry.user_count, std::size(HOSTILE_NICKNAMES));
    ASSERT_EQ(system("xmllint --noout www/status.xml 2>xmllint.err"), 0) << read_file("xmllint.err");
    // A second parser reads the names back.
    const char* script =
        "import sys, xml.etree.ElementTree as E\n"
        "root = E.parse('www/status.xml').getroot()\n"
        "out = sys.stdout.buffer\n"
        "for g in root.iter('game'):\n"
        "    out.write(('game=' + g.get('name') + '\\x00').encode())\n"
        "for u in root.iter('user'):\n"
        "    out.write((u.text + '\\x00').encode())\n";
    std::ofstream("read_back.py") << script;
    ASSERT_EQ(system("python3 read_back.py >read_back.out 2>read_back.err"), 0) << read_file("read_back.err");
    std::string expected = std::string("game=Evil\xEF\xBF\xBD <Game> & \xEF\xBF\xBD") + '\0';
    for (const auto& text : HOSTILE_READ_BACK) expected += text + '\0';
    EXPECT_EQ(read_file("read_back.out"), expected);
}

struct RewriteStep {
    const char* what;
    std::function<void()> act;
    int rewrites;
};

TEST_F(StatusPageTest, RewrittenAtEachPopulationChangeAndOnlyThere) {
    RewriteCounter counter;
    TestClient a, b, c, d, e, f;
    auto send_login = [&](TestClient& client, int index, const std::string& nickname) {
        client.send(make_login(client_mac(index), nickname, CODE));
        pass();
    };
    auto send_join = [&](TestClient& client, const std::string& group) {
        client.send(build_join_request(make_group_name(group)));
        pass();
    };
    const RewriteStep steps[] = {
        {"loop start", [&] { hub_start(); }, 1},
        {"admission", [&] { a = connect(1); }, 1},
        {"refused admission",
         [&] {
             TestClient again = TestClient::connect_from(client_address(1), port);
             pass();
             EXPECT_TRUE(again.closed_by_peer());
         },
         0},
        {"login", [&] { send_login(a, 1, "Alice"); }, 1},
        {"ping", [&] { a.send_opcode(OP_PING); pass(); }, 0},
        {"scan", [&] { a.send_opcode(OP_SCAN); pass(); a.read_available(20); }, 0},
        {"join creating a group", [&] { send_join(a, "red"); }, 1},
        {"second admission", [&] { b = connect(2); }, 1},
        {"second login", [&] { send_login(b, 2, "Bob"); }, 1},
        {"join of an open group", [&] { send_join(b, "red"); }, 1},
        {"chat", [&] { a.send(build_chat_request("hello")); pass(); }, 0},
        {"leave", [&] { b.send_opcode(OP_LEAVE); pass(); }, 1},
        {"leave without a group drops", [&] { b.send_opcode(OP_LEAVE); pass(); }, 1},
        {"third admission", [&] { c = connect(3); }, 1},
        {"invalid login drops", [&] { send_login(c, 3, ""); }, 1},
        {"fourth admission and login", [&] { d = connect(4); send_login(d, 4, "Dave"); }, 2},
        {"invalid group name drops", [&] { send_join(d, "bad-name"); }, 1},
        {"join while in a group leaves, then drops", [&] { send_join(a, "blue"); }, 2},
        {"members set up", [&] {
             e = connect(5); send_login(e, 5, "Erin"); send_join(e, "red");
             f = connect(6); send_login(f, 6, "Fay"); send_join(f, "red");
         }, 6},
        {"closed connection of a member leaves, then drops", [&] { f.close(); pass(); }, 2},
        {"timed-out member leaves, then drops", [&] { advance_time(15); pass(); }, 2},
        {"another member and a player in no group", [&] {
             a = connect(1); send_login(a, 1, "Alice"); send_join(a, "red");
             b = connect(2); send_login(b, 2, "Bob");
         }, 5},
        {"shutdown", [&] { hub_shutdown(listener); listener = -1; }, 3},
    };
    for (const auto& step : steps) {
        step.act();
        EXPECT_EQ(counter.take(), step.rewrites) << step.what << "\n" << take_log();
        take_log();
    }
    EXPECT_EQ(page(), EMPTY_PAGE);
}

TEST_F(StatusPageTest, AReaderOfTheOldPageKeepsItWhole) {
    TestClient a = login(1, "Alice", CODE, client_mac(1));
    const std::string before = page();
    int reader = open(STATUS_PAGE_PATH, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    TestClient b = login(2, "Bob", CODE, client_mac(2));
    std::string held(before.size() + 100, '\0');
    ssize_t n = pread(reader, held.data(), held.size(), 0);
    close(reader);
    ASSERT_GE(n, 0);
    held.resize(static_cast<size_t>(n));
    EXPECT_EQ(held, before);
    EXPECT_NE(page(), before);
    EXPECT_NE(page().find("<solvantrix usercount=\"2\">"), std::string::npos);
}

TEST_F(StatusPageTest, NothingButThePageIsLeftInWww) {
    TestClient a = join(1, "Alice", CODE, client_mac(1), "red");
    TestClient b = login(2, "Bob", CODE, client_mac(2));
    b.close();
    pass();
    EXPECT_EQ(entries("www"), std::set<std::string>{"status.xml"});
    struct stat st {};
    ASSERT_EQ(stat(STATUS_PAGE_PATH, &st), 0);
    // A web server running as another user must be able to read it.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(StatusPageTest, MissingWwwIsASilentNoOp) {
    std::filesystem::remove_all("www");
    const std::set<std::string> before = entries(".");
    TestClient a = join(1, "Alice", CODE, client_mac(1), "red");
    write_status_page();
    a.close();
    pass();
    EXPECT_EQ(entries("."), before);
    EXPECT_EQ(before, std::set<std::string>{"database.db"});
}

TEST_F(StatusPageTest, PageThatIsADirectoryLeavesNothingBehind) {
    std::filesystem::remove(STATUS_PAGE_PATH);
    ASSERT_TRUE(std::filesystem::create_directory(STATUS_PAGE_PATH));
    TestClient a = login(1, "Alice", CODE, client_mac(1));
    write_status_page();
    EXPECT_EQ(entries("www"), std::set<std::string>{"status.xml"});
    EXPECT_TRUE(std::filesystem::is_empty(STATUS_PAGE_PATH));
}

TEST_F(StatusPageTest, FailedWriteKeepsTheOldPageAndLeavesNothingBehind) {
    // Listed beforehand, so that the login only reads the catalogue.
    catalogue_exec("INSERT INTO productids VALUES('ABCD12345', 'Star Rally');");
    TestClient a = connect(1);
    const std::string before = page();
    ASSERT_EQ(before, HEAD + "<solvantrix usercount=\"1\">\n</solvantrix>");
    // Files may grow to 150 bytes only, so the next, longer page fails.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 150;
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    a.send(make_login(client_mac(1), std::string(100, 'n'), CODE));
    pass();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
    ASSERT_NE(registry.games, nullptr);
    EXPECT_EQ(page(), before);
    EXPECT_EQ(entries("www"), std::set<std::string>{"status.xml"});
    write_status_page();
    EXPECT_NE(page().find("usercount=\"1\">\n\t\t<group name=\"Groupless\""), std::string::npos);
}

// The system refuses to put a rewrite in place (here: the page's name is
// taken by a directory, as on Windows by a reader without FILE_SHARE_DELETE).
// The page is written again at a later pass, not at every pass, once the
// refusal is gone.
TEST_F(StatusPageTest, RefusedRewriteIsRetriedAtALaterPass) {
    TestClient a = login(1, "Alice", CODE, client_mac(1));
    std::filesystem::remove(STATUS_PAGE_PATH);
    ASSERT_TRUE(std::filesystem::create_directory(STATUS_PAGE_PATH));
    TestClient b = connect(2);
    uint64_t refused_at = clock_monotonic_ms();
    ASSERT_TRUE(status_page_refused());
    EXPECT_EQ(entries("www"), std::set<std::string>{"status.xml"});
    std::filesystem::remove(STATUS_PAGE_PATH);
    pass(20);
    if (clock_monotonic_ms() - refused_at < STATUS_PAGE_RETRY_MS) {
        EXPECT_FALSE(std::filesystem::exists(STATUS_PAGE_PATH)) << "retried at once, not a few times a second";
        EXPECT_TRUE(status_page_refused());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(STATUS_PAGE_RETRY_MS + 50));
    pass();
    EXPECT_FALSE(status_page_refused());
    EXPECT_EQ(page(), HEAD + "<solvantrix usercount=\"2\">\n\t<game name=\"ABCD12345\" usercount=\"1\">\n"
                             "\t\t<group name=\"Groupless\" usercount=\"1\" />\n\t</game>\n</solvantrix>");
    EXPECT_EQ(entries("www"), std::set<std::string>{"status.xml"});
}

// At shutdown the empty page is retried for a while: a refusal that ends
// within the second still leaves the page showing nobody; one that does
// not end gives up after the second.
TEST_F(StatusPageTest, ShutdownRetriesTheEmptyPageForASecond) {
    struct Case {
        int refusal_ms;  // how long the refusal lasts; -1: all along
        bool empty_page;
    };
    for (Case c : {Case{300, true}, Case{-1, false}}) {
        TestClient a = join(1, "Alice", CODE, client_mac(1), "red");
        const std::string before = page();
        std::filesystem::remove(STATUS_PAGE_PATH);
        ASSERT_TRUE(std::filesystem::create_directory(STATUS_PAGE_PATH));
        std::thread lift;
        if (c.refusal_ms >= 0)
            lift = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.refusal_ms));
                std::filesystem::remove(STATUS_PAGE_PATH);
            });
        uint64_t start = clock_monotonic_ms();
        hub_shutdown(listener);
        uint64_t took = clock_monotonic_ms() - start;
        listener = -1;
        if (lift.joinable()) lift.join();
        EXPECT_EQ(status_page_refused(), !c.empty_page) << c.refusal_ms;
        if (c.empty_page) {
            EXPECT_EQ(page(), EMPTY_PAGE);
        } else {
            EXPECT_TRUE(std::filesystem::is_directory(STATUS_PAGE_PATH));
            EXPECT_GE(took, STATUS_PAGE_FINAL_RETRY_MS);
            std::filesystem::remove(STATUS_PAGE_PATH);
        }
        EXPECT_EQ(entries("www"), c.empty_page ? std::set<std::string>{"status.xml"} : std::set<std::string>{});
        static const uint8_t LOOPBACK[4] = {127, 0, 0, 1};
        listener = open_listener_at(LOOPBACK, port);
        ASSERT_NE(listener, -1);
        take_log();
        write_file(STATUS_PAGE_PATH, before);
    }
}

// Past the first second of a shutdown, the drops' rewrites come at most
// every STATUS_PAGE_SHUTDOWN_PACE_MS: of the six rewrites three members'
// leaves and drops ask for in a moment, the first is made, the rest held
// back, and the last page, the empty one, written at the end.
TEST_F(StatusPageTest, LongShutdownPacesItsRewritesAndWritesTheLastPage) {
    TestClient a = join(1, "Alice", CODE, client_mac(1), "red");
    TestClient b = join(2, "Bob", CODE, client_mac(2), "red");
    TestClient c = join(3, "Carol", CODE, client_mac(3), "red");
    RewriteCounter counter;
    status_page_pace_shutdown();
    std::this_thread::sleep_for(std::chrono::milliseconds(STATUS_PAGE_SHUTDOWN_FULL_MS + 20));
    uint64_t start = clock_monotonic_ms();
    while (registry.users) drop_user(registry.users);
    bool in_a_moment = clock_monotonic_ms() - start < STATUS_PAGE_SHUTDOWN_PACE_MS;
    int during = counter.take();
    status_page_finish();
    if (in_a_moment) {
        EXPECT_EQ(during, 1);
    }
    EXPECT_EQ(counter.take(), 1);
    EXPECT_EQ(page(), EMPTY_PAGE);
    EXPECT_EQ(take_log(),
              "Carol (MAC: 02:00:00:00:00:03 - IP: 127.0.0.5) left ABCD12345 group red.\n"
              "Carol (MAC: 02:00:00:00:00:03 - IP: 127.0.0.5) stopped playing ABCD12345.\n"
              "Bob (MAC: 02:00:00:00:00:02 - IP: 127.0.0.4) left ABCD12345 group red.\n"
              "Bob (MAC: 02:00:00:00:00:02 - IP: 127.0.0.4) stopped playing ABCD12345.\n"
              "Alice (MAC: 02:00:00:00:00:01 - IP: 127.0.0.3) left ABCD12345 group red.\n"
              "Alice (MAC: 02:00:00:00:00:01 - IP: 127.0.0.3) stopped playing ABCD12345.\n");
}

// A page that exists but may not be written stays as it is, as when it
// cannot be opened for writing; the rename must not replace it.
TEST_F(StatusPageTest, UnwritablePageStaysAsItIs) {
    TestClient a = login(1, "Alice", CODE, client_mac(1));
    { std::ofstream(STATUS_PAGE_PATH, std::ios::trunc) << "frozen"; }
    ASSERT_EQ(chmod(STATUS_PAGE_PATH, 0444), 0);
    if (geteuid() != 0) {
        write_status_page();
    } else {
        // Root may write anything; an unprivileged writer that can create
        // files in www/ but not write the page shows the rule.
        ASSERT_EQ(chmod(".", 0755), 0);
        ASSERT_EQ(chmod("www", 0777), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            write_status_page();
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "cannot run as an unprivileged user";
    }
    EXPECT_EQ(page(), "frozen");
    EXPECT_EQ(entries("www"), std::set<std::string>{"status.xml"});
}

}  // namespace

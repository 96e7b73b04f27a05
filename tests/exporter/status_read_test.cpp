// The exporter's reading of the status page: which pages count as status
// pages, how their counts are summed, and the exact text the library's
// serializer makes of them, hostile names included.
#include "hub_probe.h"
#include "metrics.h"
#include "status_read.h"

#include "child_process.h"
#include "files.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>
#include <sstream>
#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// The opening lines of a page, an XML declaration and a stylesheet instruction, each ended by a
// line feed. Tests put it before the root element; the case "without the declarations" leaves it
// out and still expects a status page.
static const std::string HEAD =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<?xml-stylesheet type=\"text/xsl\" href=\"status.xsl\"?>\n";

// The counts as one line per figure, for exact comparison.
static std::string describe(const HubCounts& c) {
    // The order of the lines is part of the comparison: totals first, then each game followed
    // directly by its groups, indented by two spaces.
    std::string s = "users=" + std::to_string(c.users) + " waiting=" + std::to_string(c.waiting) + "\n";
    // Games and groups come out in the order the containers of HubCounts iterate. The expected
    // texts are in name order and not in page order, so LOBBY1 is listed before LOBBY2 although
    // the page has them the other way round.
    for (const auto& [name, g] : c.games) {
        s += "game[" + name + "] players=" + std::to_string(g.players) + " groups=" + std::to_string(g.groups) +
             " groupless=" + std::to_string(g.groupless) + "\n";
        for (const auto& [group, n] : g.group_players) s += "  group[" + group + "]=" + std::to_string(n) + "\n";
    }
    return s;
}

// One page and what parse_status_page must make of it. For a refused page counts stays empty and
// is not compared.
struct PageCase {
    const char* what;
    std::string page;
    std::string error;     // empty: a status page
    std::string counts;    // describe() of it
};

// The error texts are compared whole, the XML parser's own wording after "not well-formed XML: "
// included, so a parser that words its errors differently fails here even if it refuses the same
// pages.
TEST(StatusPageParse, PagesAndTheirCounts) {
    // One game of 4 players: 1 in LOBBY2, 2 in LOBBY1 and 1 in no group. The self-closing
    // Groupless element carries that last count and is not a group, hence groups=2. LOBBY2 stands
    // first so that the expected text shows the sorting.
    const std::string rally =
        "\t<game name=\"Star Rally\" usercount=\"4\">\n"
        "\t\t<group name=\"LOBBY2\" usercount=\"1\">\n\t\t\t<user>b</user>\n\t\t</group>\n"
        "\t\t<group name=\"LOBBY1\" usercount=\"2\">\n\t\t\t<user>a</user>\n\t\t\t<user>c</user>\n\t\t</group>\n"
        "\t\t<group name=\"Groupless\" usercount=\"1\" />\n"
        "\t</game>\n";
    // Waiting is the root's usercount less the players of all games, 5 - 4 = 1 in the Star Rally
    // case, so a page with more players than users must be refused. Merged games add their group
    // counts: A appears in both, giving groups=2 but one line with 1 + 1 members. Star Rally uses
    // up place 2 among the games without names. The usercount of 19 digits would fit 64 bits and
    // is refused all the same. Pages holding zero bytes pass an explicit length, since a string
    // made from a plain literal ends at the first one.
    const PageCase cases[] = {
        {"no users", HEAD + "<solvantrix usercount=\"0\">\n</solvantrix>", "", "users=0 waiting=0\n"},
        {"users not logged in", HEAD + "<solvantrix usercount=\"3\">\n</solvantrix>", "", "users=3 waiting=3\n"},
        {"a game with two groups and a groupless player", HEAD + "<solvantrix usercount=\"5\">\n" + rally + "</solvantrix>",
         "",
         "users=5 waiting=1\ngame[Star Rally] players=4 groups=2 groupless=1\n  group[LOBBY1]=2\n  group[LOBBY2]=1\n"},
        // A real group may be called Groupless: it has members listed.
        {"a group named Groupless",
         HEAD + "<solvantrix usercount=\"3\">\n\t<game name=\"ABCD12345\" usercount=\"3\">\n"
                "\t\t<group name=\"Groupless\" usercount=\"2\">\n\t\t\t<user>a</user>\n\t\t\t<user>b</user>\n\t\t</group>\n"
                "\t\t<group name=\"Groupless\" usercount=\"1\" />\n\t</game>\n</solvantrix>",
         "", "users=3 waiting=0\ngame[ABCD12345] players=3 groups=1 groupless=1\n  group[Groupless]=2\n"},
        // Two codes with one display name are one label set: summed, group
        // by group.
        {"two games of one name",
         HEAD + "<solvantrix usercount=\"3\">\n"
                "\t<game name=\"Star Rally\" usercount=\"2\">\n\t\t<group name=\"A\" usercount=\"1\">\n"
                "\t\t\t<user>x</user>\n\t\t</group>\n\t\t<group name=\"Groupless\" usercount=\"1\" />\n\t</game>\n"
                "\t<game name=\"Star Rally\" usercount=\"1\">\n\t\t<group name=\"A\" usercount=\"1\">\n"
                "\t\t\t<user>y</user>\n\t\t</group>\n\t</game>\n</solvantrix>",
         "", "users=3 waiting=0\ngame[Star Rally] players=3 groups=2 groupless=1\n  group[A]=2\n"},
        // Games without a name (no catalogue, or a locked one) are kept apart
        // by their place counted from the oldest, the last on the page.
        {"games without names",
         HEAD + "<solvantrix usercount=\"6\">\n"
                "\t<game name=\"\" usercount=\"3\">\n\t\t<group name=\"Groupless\" usercount=\"3\" />\n\t</game>\n"
                "\t<game name=\"Star Rally\" usercount=\"2\">\n\t\t<group name=\"Groupless\" usercount=\"2\" />\n\t</game>\n"
                "\t<game name=\"\" usercount=\"1\">\n\t\t<group name=\"A\" usercount=\"1\">\n\t\t\t<user>y</user>\n"
                "\t\t</group>\n\t</game>\n</solvantrix>",
         "",
         "users=6 waiting=0\ngame[(unnamed 1)] players=1 groups=1 groupless=0\n  group[A]=1\n"
         "game[(unnamed 3)] players=3 groups=0 groupless=3\ngame[Star Rally] players=2 groups=0 groupless=2\n"},
        // A name that looks like a label of the exporter's own is not given
        // to a game: such games are counted with the other games.
        {"names like the exporter's own labels",
         HEAD + "<solvantrix usercount=\"4\">\n"
                "\t<game name=\"(other games)\" usercount=\"1\">\n\t\t<group name=\"Groupless\" usercount=\"1\" />\n\t</game>\n"
                "\t<game name=\"(unnamed 1)\" usercount=\"1\">\n\t\t<group name=\"Groupless\" usercount=\"1\" />\n\t</game>\n"
                "\t<game name=\"(unnamed x)\" usercount=\"1\">\n\t\t<group name=\"Groupless\" usercount=\"1\" />\n\t</game>\n"
                "\t<game name=\"(unnamed )\" usercount=\"1\">\n\t\t<group name=\"Groupless\" usercount=\"1\" />\n\t</game>\n"
                "</solvantrix>",
         "",
         "users=4 waiting=0\ngame[(other games)] players=2 groups=0 groupless=2\n"
         "game[(unnamed )] players=1 groups=0 groupless=1\ngame[(unnamed x)] players=1 groups=0 groupless=1\n"},
        {"entities, a raw line feed and a tab in a name",
         HEAD + "<solvantrix usercount=\"1\">\n\t<game name=\"a&quot;b\\c&lt;&amp;\nd\te &#10;\" usercount=\"1\">\n"
                "\t\t<group name=\"Groupless\" usercount=\"1\" />\n\t</game>\n</solvantrix>",
         "", "users=1 waiting=0\ngame[a\"b\\c<&\nd\te \n] players=1 groups=0 groupless=1\n"},
        {"without the declarations", "<solvantrix usercount=\"2\"/>", "", "users=2 waiting=2\n"},
        {"empty", "", "not well-formed XML: No document element found", ""},
        {"half-written", HEAD + "<solvantrix usercount=\"5\">\n" + rally.substr(0, 60),
         "not well-formed XML: Error parsing element attribute", ""},
        {"cut after the last game", HEAD + "<solvantrix usercount=\"5\">\n" + rally,
         "not well-formed XML: Start-end tags mismatch", ""},
        {"ill-formed", HEAD + "<solvantrix usercount=\"1\"><game name=\"x\" usercount=\"1\"></solvantrix>",
         "not well-formed XML: Start-end tags mismatch", ""},
        {"unquoted attribute", "<solvantrix usercount=1></solvantrix>",
         "not well-formed XML: Error parsing element attribute", ""},
        {"foreign", "<?xml version=\"1.0\"?>\n<html><body>502 Bad Gateway</body></html>", "not a status page", ""},
        {"not XML at all", "users: 3\n", "not well-formed XML: No document element found", ""},
        {"no usercount", "<solvantrix></solvantrix>", "no usercount", ""},
        {"negative usercount", "<solvantrix usercount=\"-1\"></solvantrix>", "no usercount", ""},
        {"usercount with a space", "<solvantrix usercount=\" 1\"></solvantrix>", "no usercount", ""},
        {"usercount too long", "<solvantrix usercount=\"1000000000000000000\"></solvantrix>", "no usercount", ""},
        {"game without usercount", "<solvantrix usercount=\"1\"><game name=\"x\"/></solvantrix>",
         "a game without name or usercount", ""},
        {"game without name", "<solvantrix usercount=\"1\"><game usercount=\"1\"/></solvantrix>",
         "a game without name or usercount", ""},
        {"group without usercount",
         "<solvantrix usercount=\"1\"><game name=\"x\" usercount=\"1\"><group name=\"A\"/></game></solvantrix>",
         "a group without name or usercount", ""},
        {"more players than users", "<solvantrix usercount=\"1\"><game name=\"x\" usercount=\"2\"/></solvantrix>",
         "more players than users", ""},
        {"invalid UTF-8", "<solvantrix usercount=\"1\"><game name=\"\xff\" usercount=\"1\"/></solvantrix>",
         "not UTF-8", ""},
        {"a zero byte", std::string("<solvantrix usercount=\"0\">\0</solvantrix>", 38), "not UTF-8", ""},
        {"UTF-16", std::string("\xff\xfe<\0s\0/\0>\0", 10), "not UTF-8", ""},
    };
    // The half-written page ends inside an attribute value: the game line of rally takes 40
    // characters, so the first 60 stop after name="LOBBY. The page cut after the last game lacks
    // only the closing root tag, and that too must be refused.
    for (const PageCase& k : cases) {
        // All cases share the assertions below, so the trace is what tells which page failed.
        SCOPED_TRACE(k.what);
        // Fresh for each case, so that no games or totals of one page can show up in the next.
        HubCounts counts;
        EXPECT_EQ(parse_status_page(k.page, counts), k.error);
        // Counts are compared for accepted pages only; what a refused page leaves in them is not
        // laid down here.
        if (k.error.empty()) {
            EXPECT_EQ(describe(counts), k.counts);
        }
    }
}

// Runs the Prometheus library's own text serializer, so that the tests compare what a scraper
// would receive, with headings, label escaping and number format. An empty vector gives an empty
// string.
static std::string serialized(const std::vector<prometheus::MetricFamily>& families) {
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return out.str();
}

TEST(StatusPageMetrics, RefusedPageGivesUpZeroAlone) {
    // The first argument is the error text of parse_status_page, and a non-empty one means a
    // refused page. The empty counts and the age of 3 are passed but must not come out: a series
    // of zero users would look like a hub with nobody on it.
    EXPECT_EQ(serialized(hub_metrics("not a status page", HubCounts{}, 3)),
              "# HELP solvantrix_hub_up 1 when the hub's status page was read and is a whole status page, else 0.\n"
              "# TYPE solvantrix_hub_up gauge\n"
              "solvantrix_hub_up 0\n");
}

// Backslash, double quote and line feed escaped as the format requires;
// U+FFFD (what the hub writes for bytes that are not UTF-8) kept as it is.
TEST(StatusPageMetrics, HostileNamesComeOutEscaped) {
    // The page has 4 users, 3 of them in the game, hence 1 waiting. Of the 3 players 2 are in G1
    // and 1 is in no group.
    HubCounts counts;
    // The user name with a quote, a backslash and a line feed must have no effect on the metrics:
    // the expected text below has no user names, only counts.
    ASSERT_EQ(parse_status_page(HEAD + "<solvantrix usercount=\"4\">\n"
                                       "\t<game name=\"q&quot;b\\s\nl\xEF\xBF\xBD\" usercount=\"3\">\n"
                                       "\t\t<group name=\"G1\" usercount=\"2\">\n\t\t\t<user>&quot;\\\n</user>\n"
                                       "\t\t\t<user>x</user>\n\t\t</group>\n"
                                       "\t\t<group name=\"Groupless\" usercount=\"1\" />\n\t</game>\n</solvantrix>",
                                counts),
              "");
    // The label as it stands in the output, after the C++ escapes are resolved: a backslash before
    // the quote, two backslashes for one, and a backslash with the letter n in place of the line
    // feed. The three bytes of U+FFFD pass unchanged.
    const std::string game = "game=\"q\\\"b\\\\s\\nl\xEF\xBF\xBD\"";
    // An empty error text means a good page. The whole output is compared, so the order of the
    // families, their help texts and the age of 2.5 as the last sample are all fixed here. No
    // limits are given, so the default ones apply.
    EXPECT_EQ(serialized(hub_metrics("", counts, 2.5)),
              "# HELP solvantrix_hub_up 1 when the hub's status page was read and is a whole status page, else 0.\n"
              "# TYPE solvantrix_hub_up gauge\n"
              "solvantrix_hub_up 1\n"
              "# HELP solvantrix_hub_users Users connected to the hub, logged in or not.\n"
              "# TYPE solvantrix_hub_users gauge\n"
              "solvantrix_hub_users 4\n"
              "# HELP solvantrix_hub_waiting_users Connected users that are not logged in to a game.\n"
              "# TYPE solvantrix_hub_waiting_users gauge\n"
              "solvantrix_hub_waiting_users 1\n"
              "# HELP solvantrix_hub_games Games on the status page, each counted once.\n"
              "# TYPE solvantrix_hub_games gauge\n"
              "solvantrix_hub_games 1\n"
              "# HELP solvantrix_hub_other_games Games summed into the game=\"(other games)\" series, beyond the "
              "exporter's --max-games.\n"
              "# TYPE solvantrix_hub_other_games gauge\n"
              "solvantrix_hub_other_games 0\n"
              "# HELP solvantrix_hub_game_players Players logged in to a game.\n"
              "# TYPE solvantrix_hub_game_players gauge\n"
              "solvantrix_hub_game_players{" + game + "} 3\n"
              "# HELP solvantrix_hub_game_groups Groups open in a game.\n"
              "# TYPE solvantrix_hub_game_groups gauge\n"
              "solvantrix_hub_game_groups{" + game + "} 1\n"
              "# HELP solvantrix_hub_game_groupless_players Players of a game that are in no group.\n"
              "# TYPE solvantrix_hub_game_groupless_players gauge\n"
              "solvantrix_hub_game_groupless_players{" + game + "} 1\n"
              "# HELP solvantrix_hub_group_players Members of a group.\n"
              "# TYPE solvantrix_hub_group_players gauge\n"
              "solvantrix_hub_group_players{" + game + ",group=\"G1\"} 2\n"
              "# HELP solvantrix_hub_status_page_age_seconds Seconds since the hub last wrote its status page; "
              "grows while the hub is stopped.\n"
              "# TYPE solvantrix_hub_status_page_age_seconds gauge\n"
              "solvantrix_hub_status_page_age_seconds 2.5\n");
}

// The reader takes regular files only, never through a link, and none over
// the limit; the age is measured from the file's modification time.
TEST(StatusPageFile, ReadsRegularFilesWithinTheLimit) {
    // An empty string stands for failure. The test has to stop then, because the paths below would
    // otherwise begin at the root directory.
    std::string dir = make_scratch_dir("exporter-read");
    ASSERT_NE(dir, "");
    // Reused by all the reads; its content is looked at only after the one read that succeeds.
    PageFile page;
    EXPECT_EQ(read_page_file(dir + "/none.xml", 100, page), "missing");
    EXPECT_EQ(read_page_file(dir, 100, page), "not a regular file");
    // A blocking open of a FIFO for reading waits until a writer comes. None exists here, so the
    // reader has to find out the file's type without such an open, or this test would hang and not
    // fail.
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_page_file(dir + "/fifo", 100, page), "not a regular file");
    // A link is not followed, whatever it points at.
    write_file(dir + "/good.xml", "x");
    // The targets are relative and resolve from the directory the link is in. They cover a regular
    // file that would be readable by itself, a FIFO, a directory and a name that does not exist.
    const char* links[][2] = {{"good.xml", "to-good.xml"}, {"fifo", "to-fifo.xml"}, {".", "to-dir.xml"},
                              {"none.xml", "dangling.xml"}};
    // The link itself decides the answer: the dangling one is "a symbolic link" and not "missing",
    // and the one to good.xml is refused although its target is a small regular file.
    for (const auto& [target, link] : links) {
        SCOPED_TRACE(link);
        ASSERT_EQ(symlink(target, (dir + "/" + link).c_str()), 0);
        EXPECT_EQ(read_page_file(dir + "/" + link, 100, page), "a symbolic link");
    }
    // A FIFO with a writer that holds it open would still not end.
    int writer = open((dir + "/fifo").c_str(), O_RDWR | O_NONBLOCK);
    // On Linux a FIFO opened for both reading and writing does not wait for another process, so
    // the test gets its writer without a second thread.
    ASSERT_GE(writer, 0);
    EXPECT_EQ(read_page_file(dir + "/fifo", 100, page), "not a regular file");
    close(writer);
    // One byte over the limit of 100 is refused, while the page of exactly 100 bytes below is
    // accepted: the limit itself is still allowed.
    write_file(dir + "/big.xml", std::string(101, 'x'));
    EXPECT_EQ(read_page_file(dir + "/big.xml", 100, page), "larger than the limit");
    write_file(dir + "/page.xml", std::string(100, 'x'));
    // Sets the modification time 30 seconds back, so that an age taken from the time of reading,
    // which would be near 0, cannot pass.
    auto when = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(30);
    std::filesystem::last_write_time(dir + "/page.xml", when);
    EXPECT_EQ(read_page_file(dir + "/page.xml", 100, page), "");
    EXPECT_EQ(page.text, std::string(100, 'x'));
    // page.modified is compared as seconds since the epoch of the system clock. The filesystem
    // clock may count from another epoch, so the time set above is not compared directly. The
    // tolerance of 2 seconds covers the time the test takes and coarse file timestamps.
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(now - page.modified, 30, 2);
    std::filesystem::remove_all(dir);
}

// A page of games given as name, players and groups (name, members); the
// players beyond the groups' members are in no group.
struct PageGame {
    // Goes into the page as it is, without XML escaping, and so must not contain a quote, an
    // ampersand or a less-than sign. The same holds for group names.
    std::string name;
    // Must be at least the sum of the groups' members; page_of works out the Groupless count from
    // the difference.
    uint64_t players;
    std::vector<std::pair<std::string, uint64_t>> groups;
};

// Writes the games in the order given. {"ABCD00001", 3, {{"a", 1}}} becomes a game of usercount 3
// with a group "a" listing one user and a Groupless element of 2.
static std::string page_of(const std::vector<PageGame>& games) {
    uint64_t users = 0;
    std::string body;
    for (const PageGame& g : games) {
        // The root's usercount is the sum of all players, so these pages have no waiting users and
        // cannot be refused for having more players than users.
        users += g.players;
        body += "\t<game name=\"" + g.name + "\" usercount=\"" + std::to_string(g.players) + "\">\n";
        uint64_t grouped = 0;
        for (const auto& [group, members] : g.groups) {
            grouped += members;
            body += "\t\t<group name=\"" + group + "\" usercount=\"" + std::to_string(members) + "\">\n";
            // One user element per member, as on a real page: a listed member is what tells a real
            // group from the Groupless element.
            for (uint64_t m = 0; m < members; ++m) body += "\t\t\t<user>u</user>\n";
            body += "\t\t</group>\n";
        }
        // Written only when somebody is left over. The comparison also keeps the unsigned
        // subtraction from wrapping round.
        if (g.players > grouped)
            body += "\t\t<group name=\"Groupless\" usercount=\"" + std::to_string(g.players - grouped) + "\" />\n";
        body += "\t</game>\n";
    }
    return HEAD + "<solvantrix usercount=\"" + std::to_string(users) + "\">\n" + body + "</solvantrix>";
}

// The sample lines of the families named, in order.
static std::string samples_of(const std::string& text, const std::vector<std::string>& families) {
    std::istringstream in(text);
    std::string out;
    // The lines come out in the order of the text, not in that of the families asked for. A name
    // must stand at the start of the line and be followed by a brace or a space, which leaves out
    // the HELP and TYPE lines and any longer name that begins the same way.
    for (std::string line; std::getline(in, line);)
        for (const std::string& f : families)
            if (line.rfind(f + "{", 0) == 0 || line.rfind(f + " ", 0) == 0) out += line + "\n";
    return out;
}

// Games, the limits put on them, and the sample lines that must result. The page is made by
// page_of and goes through the real parser, so parsing and capping are tested together.
struct LimitCase {
    const char* what;
    std::vector<PageGame> games;
    // First the number of games that get series of their own, then the number of groups in each
    // such game.
    SeriesLimits limits;
    std::string samples;  // of solvantrix_hub_other_games, _game_players, _game_groups, _group_players
};

TEST(StatusPageMetrics, SeriesAreCappedWithExactTotals) {
    // In the first case the games of 3 and 4 players are kept and print in name order, not by
    // size. The rest add up to 1 + 2 players, 2 groups and 1 + 2 members, which share one "(other
    // groups)" series. In the fourth case w and y are kept with 3 members each, and x and z give 1
    // + 2 = 3. The two limits differ at 0: without game series the "(other games)" sums remain,
    // without group series no group sample is written at all. A game or group that bears a
    // bucket's name is added to that bucket even when the limit has room, so no label set appears
    // twice.
    const LimitCase cases[] = {
        {"the games with most players; the rest summed",
         {{"ABCD00001", 3, {{"a", 1}}}, {"ABCD00002", 1, {{"b", 1}}}, {"ABCD00003", 4, {}}, {"ABCD00004", 2, {{"c", 2}}}},
         {2, 10},
         "solvantrix_hub_other_games 2\n"
         "solvantrix_hub_game_players{game=\"ABCD00001\"} 3\n"
         "solvantrix_hub_game_players{game=\"ABCD00003\"} 4\n"
         "solvantrix_hub_game_players{game=\"(other games)\"} 3\n"
         "solvantrix_hub_game_groups{game=\"ABCD00001\"} 1\n"
         "solvantrix_hub_game_groups{game=\"ABCD00003\"} 0\n"
         "solvantrix_hub_game_groups{game=\"(other games)\"} 2\n"
         "solvantrix_hub_group_players{game=\"ABCD00001\",group=\"a\"} 1\n"
         "solvantrix_hub_group_players{game=\"(other games)\",group=\"(other groups)\"} 3\n"},
        {"ties go to the first names",
         {{"ABCD00003", 1, {}}, {"ABCD00001", 1, {}}, {"ABCD00002", 1, {}}},
         {2, 10},
         "solvantrix_hub_other_games 1\n"
         "solvantrix_hub_game_players{game=\"ABCD00001\"} 1\n"
         "solvantrix_hub_game_players{game=\"ABCD00002\"} 1\n"
         "solvantrix_hub_game_players{game=\"(other games)\"} 1\n"
         "solvantrix_hub_game_groups{game=\"ABCD00001\"} 0\n"
         "solvantrix_hub_game_groups{game=\"ABCD00002\"} 0\n"
         "solvantrix_hub_game_groups{game=\"(other games)\"} 0\n"},
        {"no game series at all",
         {{"ABCD00001", 2, {{"a", 2}}}, {"ABCD00002", 1, {}}},
         {0, 10},
         "solvantrix_hub_other_games 2\n"
         "solvantrix_hub_game_players{game=\"(other games)\"} 3\n"
         "solvantrix_hub_game_groups{game=\"(other games)\"} 1\n"
         "solvantrix_hub_group_players{game=\"(other games)\",group=\"(other groups)\"} 2\n"},
        {"the largest groups; the rest summed",
         {{"ABCD00001", 9, {{"x", 1}, {"y", 3}, {"z", 2}, {"w", 3}}}},
         {50, 2},
         "solvantrix_hub_other_games 0\n"
         "solvantrix_hub_game_players{game=\"ABCD00001\"} 9\n"
         "solvantrix_hub_game_groups{game=\"ABCD00001\"} 4\n"
         "solvantrix_hub_group_players{game=\"ABCD00001\",group=\"w\"} 3\n"
         "solvantrix_hub_group_players{game=\"ABCD00001\",group=\"y\"} 3\n"
         "solvantrix_hub_group_players{game=\"ABCD00001\",group=\"(other groups)\"} 3\n"},
        {"no group series",
         {{"ABCD00001", 2, {{"x", 1}}}},
         {50, 0},
         "solvantrix_hub_other_games 0\n"
         "solvantrix_hub_game_players{game=\"ABCD00001\"} 2\n"
         "solvantrix_hub_game_groups{game=\"ABCD00001\"} 1\n"},
        {"a game and a group named like the buckets",
         {{"(other games)", 2, {{"g", 1}}}, {"ABCD00001", 3, {{"(other groups)", 1}, {"h", 2}}}},
         {50, 10},
         "solvantrix_hub_other_games 1\n"
         "solvantrix_hub_game_players{game=\"ABCD00001\"} 3\n"
         "solvantrix_hub_game_players{game=\"(other games)\"} 2\n"
         "solvantrix_hub_game_groups{game=\"ABCD00001\"} 2\n"
         "solvantrix_hub_game_groups{game=\"(other games)\"} 1\n"
         "solvantrix_hub_group_players{game=\"ABCD00001\",group=\"h\"} 2\n"
         "solvantrix_hub_group_players{game=\"ABCD00001\",group=\"(other groups)\"} 1\n"
         "solvantrix_hub_group_players{game=\"(other games)\",group=\"(other groups)\"} 1\n"},
    };
    // Only the families the limits act on; the groupless players are checked by the test with
    // 10,000 codes.
    const std::vector<std::string> families = {"solvantrix_hub_other_games", "solvantrix_hub_game_players",
                                               "solvantrix_hub_game_groups", "solvantrix_hub_group_players"};
    for (const LimitCase& k : cases) {
        SCOPED_TRACE(k.what);
        HubCounts counts;
        // Has to succeed before the metrics are worth comparing: an error here means that page_of
        // wrote a page the parser refuses.
        ASSERT_EQ(parse_status_page(page_of(k.games), counts), "");
        // The age of 0 is of no matter, as its family is not among those picked out.
        EXPECT_EQ(samples_of(serialized(hub_metrics("", counts, 0, k.limits)), families), k.samples);
    }
}

// The sum of a family's sample values, and how many samples it has.
static std::pair<double, size_t> family_total(const std::string& text, const std::string& family) {
    // Takes just the lines of this one family, so the number of lines is the number of samples.
    std::istringstream in(samples_of(text, {family}));
    double sum = 0;
    size_t n = 0;
    // The value follows the last space of the line. Searching from the front would go wrong on
    // label values with a space in them, such as "(other games)". The sums are of whole numbers
    // far below 2^53, so a double holds them exactly and the tests may compare for equality.
    for (std::string line; std::getline(in, line); ++n) sum += std::stod(line.substr(line.rfind(' ') + 1));
    return {sum, n};
}

// 10,000 invented codes, as a client that logs in again and again with a
// fresh one makes them: the series stay within the default limits (50
// games, 10 groups each) and every total stays exact.
TEST(StatusPageMetrics, TenThousandInventedCodesMakeBoundedSeries) {
    // Totals of what is built below: 9950 + 6225 = 16175 players, 4975 + 600 = 5575 groups and
    // 4975 + 3900 = 8875 players in groups, which leaves 7300 in none.
    std::vector<PageGame> games;
    char code[16];
    uint64_t players = 0, groups = 0, grouped = 0;
    for (int i = 0; i < 9950; ++i) {
        // Nine characters and the terminating zero, so 16 bytes are enough. Every second game gets
        // one group with one member, named by the five digits of the code. The strings copy from
        // the buffer, so it can be written again in the next round.
        snprintf(code, sizeof code, "ABCD%05d", i);
        games.push_back({code, 1, i % 2 ? std::vector<std::pair<std::string, uint64_t>>{{code + 4, 1}}
                                        : std::vector<std::pair<std::string, uint64_t>>{}});
    }
    // The 50 busiest games sort last by name, each with 12 groups.
    for (int i = 0; i < 50; ++i) {
        // Sorting last by name makes sure that they are chosen for their players: a selection by
        // name alone would keep ABCD codes instead.
        snprintf(code, sizeof code, "WXYZ%05d", i);
        // From 100 to 149 players, always more than the 1 + 2 + ... + 12 = 78 members of the
        // groups, so each of these games also has groupless players.
        PageGame g{code, 100u + static_cast<uint64_t>(i), {}};
        // G0 to G11 have 1 to 12 members. With a limit of 10 the two smallest, G0 and G1, are left
        // over and sum to 3, the number looked for further down.
        for (int j = 0; j < 12; ++j) g.groups.push_back({"G" + std::to_string(j), 1u + static_cast<uint64_t>(j)});
        games.push_back(g);
    }
    // The expected totals are added up from the test's own list and not from the parsed counts, so
    // that players lost in parsing would show as well.
    for (const PageGame& g : games) {
        players += g.players;
        groups += g.groups.size();
        for (const auto& group : g.groups) grouped += group.second;
    }
    HubCounts counts;
    ASSERT_EQ(parse_status_page(page_of(games), counts), "");
    // Called without limits on purpose, to test the defaults.
    std::string text = serialized(hub_metrics("", counts, 0));
    // The number of games is taken before the capping: it stays at 10000 while 9950 of them have
    // gone into the bucket.
    EXPECT_EQ(samples_of(text, {"solvantrix_hub_games", "solvantrix_hub_other_games"}),
              "solvantrix_hub_games 10000\nsolvantrix_hub_other_games 9950\n");
    // 51 samples are the 50 games kept and the one "(other games)" series. Comparing the sum as
    // well proves that capping moves players into the bucket and drops none.
    EXPECT_EQ(family_total(text, "solvantrix_hub_game_players"), std::make_pair(double(players), size_t(51)));
    EXPECT_EQ(family_total(text, "solvantrix_hub_game_groups"), std::make_pair(double(groups), size_t(51)));
    EXPECT_EQ(family_total(text, "solvantrix_hub_game_groupless_players"),
              std::make_pair(double(players - grouped), size_t(51)));
    // 50 games with 10 groups and the rest of theirs, and the other games'.
    EXPECT_EQ(family_total(text, "solvantrix_hub_group_players"), std::make_pair(double(grouped), size_t(50 * 11 + 1)));
    // The line feed after each number makes the search exact; without it a value of 100 would also
    // be found in 1000.
    for (int i = 0; i < 50; ++i) {
        snprintf(code, sizeof code, "WXYZ%05d", i);
        EXPECT_NE(text.find(std::string("solvantrix_hub_game_players{game=\"") + code + "\"} " +
                            std::to_string(100 + i) + "\n"),
                  std::string::npos)
            << code;
        EXPECT_NE(text.find(std::string("solvantrix_hub_group_players{game=\"") + code +
                            "\",group=\"(other groups)\"} 3\n"),
                  std::string::npos)
            << code;
    }
    // None of the invented codes may reach the output, neither as a game label nor in any other
    // place.
    EXPECT_EQ(text.find("ABCD"), std::string::npos);
    EXPECT_NE(text.find("solvantrix_hub_game_players{game=\"(other games)\"} 9950\n"), std::string::npos);
}

// The kernel's TCP table: which lines count as the hub's port listening.
TEST(HubProbe, ListeningSocketsOfTheTable) {
    // 127.0.0.1 as this machine's byte order writes it.
    const std::string lo = htonl(1) == 1 ? "7F000001" : "0100007F";
    // The heading line that the kernel puts first. It is part of every table below and must not be
    // taken for a socket.
    const std::string head = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";
    // One line of the table: local address and port, remote address and port, and state, all in
    // hexadecimal. The fields after the state are fixed filler here.
    auto row = [](const std::string& local, const std::string& remote, const std::string& state) {
        return "   0: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000  1000\n";
    };
    struct Case {
        const char* what;
        std::string table, host;
        bool listening;
    };
    const Case cases[] = {
        {"any address, listening", head + row("00000000:6AB0", "00000000:0000", "0A"), "0.0.0.0", true},
        {"any address, asked for loopback", head + row("00000000:6AB0", "00000000:0000", "0A"), "127.0.0.1", true},
        {"loopback, asked for loopback", head + row(lo + ":6AB0", "00000000:0000", "0A"), "127.0.0.1", true},
        {"loopback, asked for any", head + row(lo + ":6AB0", "00000000:0000", "0A"), "0.0.0.0", true},
        {"another address", head + row(lo + ":6AB0", "00000000:0000", "0A"), "198.51.100.7", false},
        {"another port", head + row("00000000:6AB1", "00000000:0000", "0A"), "0.0.0.0", false},
        // A connection of a player to the port, established (01), is no
        // listener; nor is one on its way out (06).
        {"only connections", head + row(lo + ":6AB0", lo + ":9C40", "01") + row(lo + ":6AB0", lo + ":9C41", "06"),
         "0.0.0.0", false},
        {"among others", head + row(lo + ":0016", "00000000:0000", "0A") + row(lo + ":6AB0", lo + ":9C40", "01") +
                             row("00000000:6AB0", "00000000:0000", "0A"),
         "0.0.0.0", true},
        {"the heading alone", head, "0.0.0.0", false},
        {"a line that is not a socket", head + "garbage\n", "0.0.0.0", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Port 27312 is 6AB0 in hexadecimal (6 * 4096 + 10 * 256 + 11 * 16), the port in the rows
        // above. Unlike the address, it is written the same way on every machine.
        EXPECT_EQ(tcp_table_lists_listener(k.table, k.host, 27312), k.listening);
    }
}

// A listener of the test's own on a loopback address: sock_diag finds it on
// its address and on 0.0.0.0, not on another address nor, once closed, at
// all, and agrees with the kernel's table in every case.
TEST(HubProbe, SockDiagAsksForOnePort) {
    // The port in the zeroed address stays 0, so bind lets the kernel choose a free one and the
    // test does not depend on a fixed port.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(0x7f000a01);  // 127.0.10.1
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(s, 1), 0);
    socklen_t length = sizeof at;
    // Overwrites the address with the one really bound; only now is the port chosen by the kernel
    // known.
    getsockname(s, reinterpret_cast<sockaddr*>(&at), &length);
    unsigned port = ntohs(at.sin_port);
    // Reads the table anew at each call, so that it shows the sockets of that moment. The path
    // gives the IPv4 table of the network namespace this process is in.
    auto table = [] {
        std::ifstream in("/proc/self/net/tcp");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    // The expected answer is an int because sock_diag_listening is compared by value: any result
    // other than 1 or 0 fails the case. The neighbouring port is normally the next one up, but the
    // one below when the port is 65535, the highest there is.
    struct Case {
        const char* host;
        unsigned port;
        int listening;
    } cases[] = {
        {"127.0.10.1", port, 1},
        {"0.0.0.0", port, 1},
        {"127.0.10.2", port, 0},
        {"127.0.10.1", port == 65535 ? port - 1 : port + 1, 0},
    };
    // Both probes get the same question, one through a query for the port and one through the
    // table, and must agree.
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.host) + ":" + std::to_string(k.port));
        EXPECT_EQ(sock_diag_listening(k.host, k.port), k.listening);
        EXPECT_EQ(tcp_table_lists_listener(table(), k.host, k.port), k.listening == 1);
    }
    // The socket accepted no connection, so nothing of it lingers after closing and the port can
    // be asked for again at once.
    close(s);
    EXPECT_EQ(sock_diag_listening("127.0.10.1", port), 0);
    EXPECT_EQ(sock_diag_listening("0.0.0.0", port), 0);
}

TEST(HubProbe, ListeningIsOneSampleOrNone) {
    std::vector<prometheus::MetricFamily> out;
    // A value of -1 adds neither a sample nor the family's headings, so an unknown state does not
    // read as 0, which would say that nothing listens.
    add_port_listening(-1, out);
    EXPECT_EQ(serialized(out), "");
    // Goes into the same vector: the single family expected below also shows that the call with -1
    // left nothing behind.
    add_port_listening(0, out);
    EXPECT_EQ(serialized(out),
              "# HELP solvantrix_hub_port_listening 1 when a socket listens on the hub's port (the exporter's "
              "--hub-listen), else 0.\n"
              "# TYPE solvantrix_hub_port_listening gauge\n"
              "solvantrix_hub_port_listening 0\n");
}

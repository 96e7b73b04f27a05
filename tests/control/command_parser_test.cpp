// The command parser alone: what each line is read as, and the one line of
// explanation for each line it refuses.
#include "hub/control_commands.h"

#include <gtest/gtest.h>

namespace {

// One line and the parts it must be read as. The last three members have defaults, so a row spells
// them out only when it needs a value other than "no duration, not quoted, off" or one that comes
// after it.
struct ParseCase {
    std::string line;
    ControlVerb verb;
    // kind is set for bans only. argument is the one value a command acts on, without its quotes;
    // text is free text, a ban's reason or an announcement.
    std::string kind, argument, text;
    // In seconds whatever unit was typed: 15m is 900 and 7d is 604800. 0 means that no "for" was
    // given.
    int64_t duration = 0;
    bool quoted = false;
    bool on = false;
};

TEST(CommandParser, ReadsEveryCommandAndItsParts) {
    // Position decides what a word is: in "nick for for 10s" the first "for" is the nickname and
    // the second starts the duration, while after "reason" everything is text, even "for 7d". One
    // space after "reason" or "announce" is the separator and any others are kept, so two spaces
    // leave a text that begins with one. Inside quotes a backslash makes the next quote or
    // backslash literal.
    const ParseCase cases[] = {
        {"help", ControlVerb::Help, "", "", ""},
        {"quit", ControlVerb::Quit, "", "", ""},
        {"show info", ControlVerb::ShowInfo, "", "", ""},
        {"  show   info  ", ControlVerb::ShowInfo, "", "", ""},
        {"show users", ControlVerb::ShowUsers, "", "", ""},
        {"show users ABCD12345", ControlVerb::ShowUsers, "", "ABCD12345", ""},
        {"show games", ControlVerb::ShowGames, "", "", ""},
        {"show bans", ControlVerb::ShowBans, "", "", ""},
        {"kick 127.0.0.3", ControlVerb::Kick, "", "127.0.0.3", ""},
        {"kick 02:00:00:00:00:01", ControlVerb::Kick, "", "02:00:00:00:00:01", ""},
        {"kick Yara", ControlVerb::Kick, "", "Yara", ""},
        {"kick \"Big \\\"Y\\\" \\\\ara\"", ControlVerb::Kick, "", "Big \"Y\" \\ara", "", 0, true},
        {"kick \"127.0.0.3\"", ControlVerb::Kick, "", "127.0.0.3", "", 0, true},
        {"ban add ip 10.0.0.0/8", ControlVerb::BanAdd, "ip", "10.0.0.0/8", ""},
        {"ban add nick \"A B\" for 90", ControlVerb::BanAdd, "nick", "A B", "", 90},
        {"ban add mac 02:00:00:00:00:01 for 15m", ControlVerb::BanAdd, "mac", "02:00:00:00:00:01", "", 900},
        {"ban add code ABCD12345 for 2h reason  cheats,  twice ", ControlVerb::BanAdd, "code", "ABCD12345",
         " cheats,  twice ", 7200},
        {"ban add nick X for 7d", ControlVerb::BanAdd, "nick", "X", "", 604800},
        {"ban add nick X reason for 7d", ControlVerb::BanAdd, "nick", "X", "for 7d"},
        {"ban add nick for for 10s", ControlVerb::BanAdd, "nick", "for", "", 10},
        {"ban del ip 10.0.0.0/8", ControlVerb::BanDel, "ip", "10.0.0.0/8", ""},
        {"announce  Back in 5 minutes ", ControlVerb::Announce, "", "", " Back in 5 minutes "},
        {"announce " + std::string(63, 'x'), ControlVerb::Announce, "", "", std::string(63, 'x')},
        {"drain on", ControlVerb::Drain, "", "", "", 0, false, true},
        {"drain off", ControlVerb::Drain, "", "", ""},
    };
    for (const ParseCase& k : cases) {
        SCOPED_TRACE(k.line);
        ControlCommand c = parse_control_command(k.line);
        // An empty problem marks a line that was accepted. It is checked first, so a line wrongly
        // refused shows its explanation at the top of the failure.
        EXPECT_EQ(c.problem, "");
        EXPECT_EQ(c.verb, k.verb);
        EXPECT_EQ(c.kind, k.kind);
        EXPECT_EQ(c.argument, k.argument);
        EXPECT_EQ(c.text, k.text);
        // Every part is compared in every case, so a value that strays into a part the command
        // does not use is caught as well.
        EXPECT_EQ(c.duration_seconds, k.duration);
        EXPECT_EQ(c.argument_quoted, k.quoted);
        EXPECT_EQ(c.on, k.on);
    }
}

TEST(CommandParser, RefusesWithOneLineThatSaysWhatWasWrong) {
    // Several rows sit just past a limit: 64 bytes of announcement where 63 are accepted, a
    // duration of 0, and 36501d, which is refused with the same line as a bad unit. Command words
    // are matched by case, so "Show" is unknown. Bytes that cannot be printed are escaped in the
    // explanation, which keeps it on one line. Empty quotes count as a missing value, and
    // "forever" is a word of its own, not "for" with something after it.
    const std::pair<std::string, std::string> cases[] = {
        {"", "empty command"},
        {"   ", "empty command"},
        {"frobnicate", "unknown command 'frobnicate' (try help)"},
        {"\"help\"", "unknown command 'help' (try help)"},
        {"help me", "help takes nothing"},
        {"Show info", "unknown command 'Show' (try help)"},
        {"bad\x01\x7F", "unknown command 'bad\\x01\\x7F' (try help)"},
        {"show", "show takes info, users [CODE], games or bans"},
        {"show info now", "show takes info, users [CODE], games or bans"},
        {"show users A B", "show takes info, users [CODE], games or bans"},
        {"kick", "kick takes one address, MAC or nickname (in double quotes if it has spaces)"},
        {"kick Big Yara", "kick takes one address, MAC or nickname (in double quotes if it has spaces)"},
        {"kick \"\"", "kick takes one address, MAC or nickname (in double quotes if it has spaces)"},
        {"kick \"Yara", "a quoted word has no closing quote"},
        {"kick \"Ya\"ra", "a closing quote must end its word"},
        {"ban", "ban takes add or del, a kind (ip, mac, nick, code) and a value"},
        {"ban add ip", "ban takes add or del, a kind (ip, mac, nick, code) and a value"},
        {"ban add \"\" Yara", "ban takes add or del, a kind (ip, mac, nick, code) and a value"},
        {"ban del nick \"\"", "ban takes add or del, a kind (ip, mac, nick, code) and a value"},
        {"ban remove ip 1.2.3.4", "ban takes add or del, a kind (ip, mac, nick, code) and a value"},
        {"ban add nick X for", "for takes a duration such as 90s, 15m, 2h or 7d"},
        {"ban add nick X for 0", "for takes a duration such as 90s, 15m, 2h or 7d"},
        {"ban add nick X for 5w", "for takes a duration such as 90s, 15m, 2h or 7d"},
        {"ban add nick X for -5", "for takes a duration such as 90s, 15m, 2h or 7d"},
        {"ban add nick X for 36501d", "for takes a duration such as 90s, 15m, 2h or 7d"},
        {"ban add nick X for 999999999999", "for takes a duration such as 90s, 15m, 2h or 7d"},
        {"ban add nick X reason", "reason takes a text"},
        {"ban add nick X reason ", "reason takes a text"},
        {"ban add nick X forever", "unexpected 'forever' in ban add"},
        {"ban del nick X for 1h", "unexpected 'for' in ban del"},
        {"announce", "announce takes a text"},
        {"announce ", "announce takes a text"},
        {"announce " + std::string(64, 'x'), "an announcement has at most 63 bytes, this one 64"},
        {"drain", "drain takes on or off"},
        {"drain yes", "drain takes on or off"},
    };
    for (const auto& [line, problem] : cases) {
        SCOPED_TRACE(line);
        ControlCommand c = parse_control_command(line);
        // A refusal is told by the verb, so a caller that switches on the verb cannot run a line
        // that was only partly read.
        EXPECT_EQ(c.verb, ControlVerb::Refused);
        // The problem is the bare sentence, with no "error: " before it and no newline after it.
        EXPECT_EQ(c.problem, problem);
    }
}

}  // namespace

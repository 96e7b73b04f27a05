// The hub's command line as parse_command_line reads it: what it accepts,
// and the exact line it gives for what it refuses.
#include "hub/options.h"
#include "platform/service.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// Runs tables of words through parse_command_line and compares the action, the options and the
// problem text that come back. parse puts the program's name in front, so a table row holds just
// the words after it, and the text helpers turn parsed addresses and networks back into strings
// that a row can state plainly. A refused row gives its problem in full, as the item complained
// of, or as null, and the loop that reads the table builds the expected line from that. Rows for
// service options depend on service_supported(), so what the service tests check differs by
// platform.
static ParsedCommandLine parse(std::vector<const char*> words) {
    // words is a copy, so the caller's row stays without the program's name; loops that look at
    // k.words after the call rely on that. Only pointers are copied: the strings must live until
    // the parse is done.
    words.insert(words.begin(), "solvantrix-hub");
    return parse_command_line(static_cast<int>(words.size()), words.data());
}

static std::string cidr_text(const Ipv4Cidr& c) {
    return std::to_string(c.network[0]) + "." + std::to_string(c.network[1]) + "." +
           std::to_string(c.network[2]) + "." + std::to_string(c.network[3]) + "/" +
           std::to_string(c.prefix_length);
}

static std::string listen_text(const HubOptions& o) {
    const uint8_t* a = o.listen_address;
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]) + ":" + std::to_string(o.listen_port);
}

static std::string trusted_text(const HubOptions& o) {
    std::string out;
    // The comma goes in front of the second and later networks, so an empty list gives "" and the
    // text also pins the order in which the networks were given.
    for (const Ipv4Cidr& c : o.trusted_proxies) out += (out.empty() ? "" : ",") + cidr_text(c);
    return out;
}

// listen and trusted are compared in every row, so a row must state the defaults for whatever its
// words leave alone, also when the action is to show help or the version.
struct AcceptedCase {
    std::vector<const char*> words;
    CommandAction action;
    const char* listen;
    const char* trusted;
};

TEST(OptionsTest, AcceptedCommandLines) {
    // The rows with --trust-wide-proxy-networks put it once after the list and once before it, and
    // the last two swap --help and --version: neither order may change the result.
    const AcceptedCase cases[] = {
        {{}, CommandAction::RunHub, "0.0.0.0:27312", ""},
        {{"--listen", "127.0.0.1:0"}, CommandAction::RunHub, "127.0.0.1:0", ""},
        {{"--listen=10.1.2.3:65535"}, CommandAction::RunHub, "10.1.2.3:65535", ""},
        {{"--listen", "255.255.255.255:1"}, CommandAction::RunHub, "255.255.255.255:1", ""},
        {{"--proxy-protocol-from", "10.0.0.0/8,192.168.1.7"}, CommandAction::RunHub, "0.0.0.0:27312",
         "10.0.0.0/8,192.168.1.7/32"},
        {{"--proxy-protocol-from=0.0.0.0/0", "--trust-wide-proxy-networks"}, CommandAction::RunHub, "0.0.0.0:27312",
         "0.0.0.0/0"},
        {{"--trust-wide-proxy-networks", "--proxy-protocol-from", "64.0.0.0/2"}, CommandAction::RunHub,
         "0.0.0.0:27312", "64.0.0.0/2"},
        {{"--proxy-protocol-from", "10.0.0.0/8"}, CommandAction::RunHub, "0.0.0.0:27312", "10.0.0.0/8"},
        // Repeated lists add up.
        {{"--proxy-protocol-from", "127.0.9.0/24", "--listen", "127.0.0.1:27400", "--proxy-protocol-from",
          "172.16.0.0/12"},
         CommandAction::RunHub, "127.0.0.1:27400", "127.0.9.0/24,172.16.0.0/12"},
        {{"--help"}, CommandAction::ShowHelp, "0.0.0.0:27312", ""},
        {{"--version"}, CommandAction::ShowVersion, "0.0.0.0:27312", ""},
        {{"--version", "--help"}, CommandAction::ShowHelp, "0.0.0.0:27312", ""},
        {{"--help", "--version"}, CommandAction::ShowHelp, "0.0.0.0:27312", ""},
    };
    for (const AcceptedCase& k : cases) {
        // The row's words go into each failure message, since the same four checks serve the whole
        // table and a line number would not tell which row failed.
        std::string shown;
        for (const char* w : k.words) shown += std::string(w) + " ";
        ParsedCommandLine parsed = parse(k.words);
        EXPECT_EQ(parsed.problem, "") << shown;
        EXPECT_EQ(parsed.action, k.action) << shown;
        EXPECT_EQ(listen_text(parsed.options), k.listen) << shown;
        EXPECT_EQ(trusted_text(parsed.options), k.trusted) << shown;
    }
}

// problem is the exact text; null stands for the complaint about the last
// word as a --listen value, and for a --proxy-protocol-from list the
// complaint about the item given.
struct RefusedCase {
    std::vector<const char*> words;
    // The test of wide networks reuses this struct with the offending item here, and puts its own
    // wording round it.
    const char* problem;
};

TEST(OptionsTest, RefusedCommandLinesNameTheirProblem) {
    const char* BAD_LISTEN = " is not ADDRESS:PORT, an IPv4 address and a port from 0 to 65535 (e.g. 0.0.0.0:27312)";
    const char* BAD_CIDR = " is not an IPv4 network such as 10.0.0.0/8 or an IPv4 address";
    // Many rows sit just past a limit: port 65536, prefix 33, address byte 256. Others would be a
    // good number but for a leading zero, such as 027312 and 127.0.0.01. A comma at either end of
    // a list makes an empty item, which is refused and quoted as ''.
    const RefusedCase cases[] = {
        {{"--bogus"}, "unknown option '--bogus' (see --help)"},
        {{"--bogus=1"}, "unknown option '--bogus' (see --help)"},
        {{"-h"}, "unknown option '-h' (see --help)"},
        {{"listen"}, "unexpected argument 'listen' (see --help)"},
        {{"--help", "extra"}, "unexpected argument 'extra' (see --help)"},
        {{"--listen"}, "--listen needs a value (see --help)"},
        {{"--proxy-protocol-from"}, "--proxy-protocol-from needs a value (see --help)"},
        {{"--help=yes"}, "--help takes no value"},
        {{"--listen", "127.0.0.1:1", "--listen", "127.0.0.1:2"}, "--listen given twice"},
        {{"--listen", "127.0.0.1"}, nullptr},
        {{"--listen", "127.0.0.1:"}, nullptr},
        {{"--listen", ":27312"}, nullptr},
        {{"--listen", "127.0.0.1:65536"}, nullptr},
        {{"--listen", "127.0.0.1:027312"}, nullptr},
        {{"--listen", "127.0.0.1:-1"}, nullptr},
        {{"--listen", "127.0.0.256:1"}, nullptr},
        {{"--listen", "127.0.0:1"}, nullptr},
        {{"--listen", "127.0.0.1.1:1"}, nullptr},
        {{"--listen", "127.0.0.01:1"}, nullptr},
        {{"--listen", "localhost:27312"}, nullptr},
        {{"--listen", "[::1]:27312"}, nullptr},
        {{"--listen="}, nullptr},
        {{"--proxy-protocol-from", "10.0.0.0/33"}, "10.0.0.0/33"},
        {{"--proxy-protocol-from", "10.0.0.0/"}, "10.0.0.0/"},
        {{"--proxy-protocol-from", "10.0.0/8"}, "10.0.0/8"},
        {{"--proxy-protocol-from", "10.0.0.0/8,"}, ""},
        {{"--proxy-protocol-from", ",10.0.0.0/8"}, ""},
        {{"--proxy-protocol-from", "::1/128"}, "::1/128"},
        {{"--proxy-protocol-from", "10.0.0.0/8 "}, "10.0.0.0/8 "},
    };
    for (const RefusedCase& k : cases) {
        std::string shown;
        for (const char* w : k.words) shown += std::string(w) + " ";
        std::string expected;
        if (!k.problem) {
            const char* w = k.words.back();
            // "--listen=" is 9 characters long, so the joined form leaves what follows it: the row
            // "--listen=" expects '' in the message. In the two-word form the last word is itself
            // the value.
            const char* value = strncmp(w, "--listen=", 9) == 0 ? w + 9 : w;
            expected = std::string("--listen: '") + value + "'" + BAD_LISTEN;
        } else if (k.words.size() == 2 && strcmp(k.words[0], "--proxy-protocol-from") == 0) {
            expected = std::string("--proxy-protocol-from: '") + k.problem + "'" + BAD_CIDR;
        } else {
            expected = k.problem;
        }
        ParsedCommandLine parsed = parse(k.words);
        EXPECT_EQ(parsed.action, CommandAction::Refuse) << shown;
        EXPECT_EQ(parsed.problem, expected) << shown;
    }
}

TEST(OptionsTest, ListenBacklogGrowsOnlyForProxies) {
    // Setting only the listen address leaves the backlog at 128; one trusted address, without any
    // prefix, is enough to raise it to 1024.
    EXPECT_EQ(listen_backlog_for(parse({}).options), 128);
    EXPECT_EQ(listen_backlog_for(parse({"--listen", "127.0.0.1:0"}).options), 128);
    EXPECT_EQ(listen_backlog_for(parse({"--proxy-protocol-from", "127.0.0.1"}).options), 1024);
}

// Wider than a /8 only with the option that says so, wherever it stands.
TEST(OptionsTest, WideTrustedNetworksNeedTheirOwnOption) {
    // Starts with the closing quote, because the loop below opens the quote just before the item.
    const char* TAIL = "' is wider than a /8, and every address in it could claim to be any player; add "
                       "--trust-wide-proxy-networks if that is meant";
    const RefusedCase cases[] = {
        {{"--proxy-protocol-from", "0.0.0.0/0"}, "0.0.0.0/0"},
        {{"--proxy-protocol-from=0.0.0.0/1"}, "0.0.0.0/1"},
        {{"--proxy-protocol-from", "10.0.0.0/8,8.0.0.0/7"}, "8.0.0.0/7"},
        {{"--proxy-protocol-from", "127.0.0.1", "--proxy-protocol-from", "0.0.0.0/0"}, "0.0.0.0/0"},
    };
    for (const RefusedCase& k : cases) {
        ParsedCommandLine parsed = parse(k.words);
        EXPECT_EQ(parsed.action, CommandAction::Refuse) << k.problem;
        EXPECT_EQ(parsed.problem, std::string("--proxy-protocol-from: '") + k.problem + TAIL);
    }
    ParsedCommandLine twice = parse({"--trust-wide-proxy-networks", "--trust-wide-proxy-networks"});
    EXPECT_EQ(twice.problem, "--trust-wide-proxy-networks given twice");
}

TEST(OptionsTest, NetworkWithHostBitsIsRefusedNotWidened) {
    ParsedCommandLine parsed = parse({"--proxy-protocol-from", "10.0.0.0/8,10.1.2.3/16"});
    EXPECT_EQ(parsed.action, CommandAction::Refuse);
    EXPECT_EQ(parsed.problem, "--proxy-protocol-from: '10.1.2.3/16' has bits set past its prefix length");
}

struct ContainsCase {
    const char* cidr;
    uint8_t address[4];
    bool inside;
};

TEST(OptionsTest, CidrContainsExactlyItsNetwork) {
    const ContainsCase cases[] = {
        {"10.0.0.0/8", {10, 255, 255, 255}, true},
        {"10.0.0.0/8", {11, 0, 0, 0}, false},
        {"10.0.0.0/8", {9, 255, 255, 255}, false},
        {"127.0.9.0/25", {127, 0, 9, 127}, true},
        {"127.0.9.0/25", {127, 0, 9, 128}, false},
        {"192.168.1.7", {192, 168, 1, 7}, true},
        {"192.168.1.7", {192, 168, 1, 6}, false},
        {"0.0.0.0/0", {203, 0, 113, 9}, true},
        {"128.0.0.0/1", {127, 255, 255, 255}, false},
        {"128.0.0.0/1", {128, 0, 0, 0}, true},
    };
    for (const ContainsCase& k : cases) {
        // The /0 and /1 rows would be refused without the wide option; the narrower rows are
        // accepted with it just the same.
        ParsedCommandLine parsed = parse({"--proxy-protocol-from", k.cidr, "--trust-wide-proxy-networks"});
        // Must be an ASSERT: the next line reads element 0, which does not exist if the list came
        // back empty.
        ASSERT_EQ(parsed.options.trusted_proxies.size(), 1u) << k.cidr;
        EXPECT_EQ(cidr_contains(parsed.options.trusted_proxies[0], k.address), k.inside) << k.cidr;
    }
}

TEST(OptionsTest, VersionAndErrorLines) {
    EXPECT_EQ(version_line(), std::string("solvantrix-hub ") + SOLVANTRIX_EXPECTED_VERSION + "\n");
    // error_line adds the program's name and the line end, which is why the problem texts in the
    // other tests have neither.
    EXPECT_EQ(error_line("--listen given twice"), "solvantrix-hub: --listen given twice\n");
    std::string usage = usage_text();
    // rfind from position 0 can match only at the very start, so 0 means that the usage text
    // begins with this line; the text after it is not checked here.
    EXPECT_EQ(usage.rfind("Usage: solvantrix-hub [--listen ADDRESS:PORT] [--proxy-protocol-from CIDR[,CIDR...]]\n", 0),
              0u);
}

// The service options, where the platform has services (Windows), and
// refused as a bad command line where it has none.
struct ServiceCase {
    std::vector<const char*> words;
    CommandAction action;  // Refuse: problem names why
    // Compared only when the row is not refused, as is hub_words.
    const char* name;
    std::vector<std::string> hub_words;
    // Null has two meanings: with services, the complaint about the last word as a --name value;
    // without them, the complaint that the first word is a service option.
    const char* problem;
};

TEST(OptionsTest, ServiceOptions) {
    const std::string NAME_RULE = " is not 1 to 64 letters, digits, '-' or '_'";
    // One character past the limit of 64. A row below keeps a pointer into this string, so it must
    // outlive the table.
    const std::string long_name(65, 'n');
    // These rows run on every platform. Help wins over --install-service where services exist;
    // where they do not, the refusal wins over help.
    std::vector<ServiceCase> cases = {
        {{"--name", "Hub2"}, CommandAction::Refuse, "", {}, "--name goes with --install-service or --remove-service"},
        {{"--help", "--install-service"}, service_supported() ? CommandAction::ShowHelp : CommandAction::Refuse,
         DEFAULT_SERVICE_NAME, {}, service_supported() ? "" : "--install-service: services are for Windows; here systemd runs the hub"},
    };
    if (service_supported()) {
        std::vector<ServiceCase> windows = {
            {{"--install-service"}, CommandAction::InstallService, "solvantrix-hub", {}, ""},
            {{"--install-service", "--name", "Hub_2-b", "--listen", "127.0.0.1:27400", "--proxy-protocol-from",
              "10.0.0.0/8"},
             CommandAction::InstallService, "Hub_2-b", {"--listen=127.0.0.1:27400", "--proxy-protocol-from=10.0.0.0/8"}, ""},
            {{"--remove-service", "--name=Hub2"}, CommandAction::RemoveService, "Hub2", {}, ""},
            {{"--run-service", "--name", "Hub2", "--listen=127.0.0.1:0"}, CommandAction::RunService, "Hub2",
             {"--listen=127.0.0.1:0"}, ""},
            {{"--install-service", "--remove-service"}, CommandAction::Refuse, "", {},
             "--remove-service cannot go with another service option"},
            {{"--install-service", "--install-service"}, CommandAction::Refuse, "", {}, "--install-service given twice"},
            {{"--remove-service", "--listen", "127.0.0.1:1"}, CommandAction::Refuse, "", {},
             "--remove-service takes no other option than --name"},
            {{"--install-service", "--name", "a\\b"}, CommandAction::Refuse, "", {}, nullptr},
            {{"--install-service", "--name", "a b"}, CommandAction::Refuse, "", {}, nullptr},
            {{"--install-service", "--name="}, CommandAction::Refuse, "", {}, nullptr},
            {{"--install-service", "--name", long_name.c_str()}, CommandAction::Refuse, "", {}, nullptr},
        };
        cases.insert(cases.end(), windows.begin(), windows.end());
    } else {
        // Each row is the option alone, because the loop below takes the first word as the one
        // that the problem names.
        for (const char* option : {"--install-service", "--remove-service", "--run-service"})
            cases.push_back({{option}, CommandAction::Refuse, "", {},
                             nullptr});
    }
    for (const ServiceCase& k : cases) {
        std::string shown;
        for (const char* w : k.words) shown += std::string(w) + " ";
        ParsedCommandLine parsed = parse(k.words);
        EXPECT_EQ(parsed.action, k.action) << shown;
        std::string problem;
        if (k.problem) {
            problem = k.problem;
        } else if (service_supported()) {
            // "--name=" is 7 characters long, so the joined form leaves the bare value, which is
            // '' for the row that gives none.
            const char* w = k.words.back();
            problem = std::string("--name: '") + (strncmp(w, "--name=", 7) == 0 ? w + 7 : w) + "'" + NAME_RULE;
        } else {
            problem = std::string(k.words[0]) + ": services are for Windows; here systemd runs the hub";
        }
        EXPECT_EQ(parsed.problem, problem) << shown;
        // Refused rows hold only placeholders for the name and the hub's words, so they stop here.
        if (k.action == CommandAction::Refuse) continue;
        EXPECT_EQ(parsed.service_name, k.name) << shown;
        EXPECT_EQ(parsed.hub_words, k.hub_words) << shown;
    }
}

// The service's data folder: with an install (or the manager's run) only,
// and in a form the service's quoted command line keeps whole.
TEST(OptionsTest, ServiceDataFolder) {
    const std::string RULE = " is not a folder without quotes or a trailing backslash";
    struct Case {
        std::vector<const char*> words;
        std::string data_dir;  // "" with the problem when refused
        std::string problem;
    };
    // Refused on every platform with the same text. The two rows with --install-service after a
    // bad folder expect the complaint about the folder, even where services do not exist, and the
    // last row shows that a bad value is reported ahead of the missing --install-service. On a
    // Windows command line a backslash before the closing quote escapes it, so a folder ending in
    // one would run on into the next words.
    std::vector<Case> cases = {
        {{"--data-dir", "D:\\Hub data"}, "", "--data-dir goes with --install-service"},
        {{"--data-dir", "D:\\Hub data\\", "--install-service"}, "", "--data-dir: 'D:\\Hub data\\'" + RULE},
        {{"--data-dir=D:\\\"x", "--install-service"}, "", "--data-dir: 'D:\\\"x'" + RULE},
        {{"--data-dir="}, "", "--data-dir: ''" + RULE},
    };
    if (service_supported()) {
        // A space in the folder is fine, unlike in a control name. --remove-service counts as no
        // install, and gets the same text as a folder given alone.
        std::vector<Case> windows = {
            {{"--install-service", "--data-dir", "D:\\Hub data"}, "D:\\Hub data", ""},
            {{"--run-service", "--name", "Hub2", "--data-dir", "D:\\Hub data"}, "D:\\Hub data", ""},
            {{"--remove-service", "--data-dir", "D:\\Hub data"}, "", "--data-dir goes with --install-service"},
        };
        cases.insert(cases.end(), windows.begin(), windows.end());
    }
    for (const Case& c : cases) {
        ParsedCommandLine parsed = parse(c.words);
        EXPECT_EQ(parsed.problem, c.problem) << c.words[0] << " " << c.words.back();
        // Ties the two results together: the action is Refuse exactly when the row expects a
        // problem.
        EXPECT_EQ(parsed.action == CommandAction::Refuse, !c.problem.empty()) << c.words.back();
        // A refused row expects an empty folder, even where the folder itself is well formed, as
        // with --remove-service.
        EXPECT_EQ(parsed.service_data_dir, c.data_dir) << c.words.back();
    }
}

// The service's control pipe: a name its command line keeps as one word.
TEST(OptionsTest, ServiceControlPath) {
    // GTEST_SKIP returns from the test, so nothing below runs without services, and the test is
    // reported as skipped, not passed.
    if (!service_supported()) GTEST_SKIP() << "services are for Windows";
    const std::string RULE = " holds a space or a quote, which a service's command line cannot carry";
    struct Case {
        std::vector<const char*> words;
        std::string problem;
    };
    // Both a bare name and a full pipe path are accepted. The last row gives the same 'my hub'
    // that is refused above, but without a service option, and passes: the rule binds only a
    // control name that a service's command line must carry.
    const Case cases[] = {
        {{"--install-service", "--control", "hub-1"}, ""},
        {{"--install-service", "--control", "\\\\.\\pipe\\hub-1"}, ""},
        {{"--install-service", "--control", "my hub"}, "--control: 'my hub'" + RULE},
        {{"--install-service", "--control=a\"b"}, "--control: 'a\"b'" + RULE},
        {{"--control", "my hub"}, ""},
    };
    for (const Case& c : cases) {
        ParsedCommandLine parsed = parse(c.words);
        EXPECT_EQ(parsed.problem, c.problem) << c.words.back();
    }
}

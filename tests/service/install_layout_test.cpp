// What `cmake --install` puts where: the programs, the share files the
// first-run step copies, the unit that runs them, and nothing outside the
// prefix and the unit directory.
#include "installed_tree.h"

#include "hub/pending.h"
#include "hub/registry.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>

namespace fs = std::filesystem;

static bool under(const std::string& path, const std::string& dir) {
    return path.compare(0, dir.size() + 1, dir + "/") == 0;
}

static std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(InstallLayout, ProgramsShareFilesAndUnitAreInstalledBelowDestdir) {
    const InstalledTree& tree = installed_tree();
    ASSERT_EQ(tree.error, "");
    for (const std::string& program : {tree.hub(), tree.prepare()}) {
        SCOPED_TRACE(program);
        EXPECT_TRUE(fs::is_regular_file(program));
        EXPECT_EQ(mode_of(program) & 0111, 0111);
    }
    EXPECT_EQ(read_file(tree.share() + "/catalogue.sql"), read_file(SOLVANTRIX_SOURCE_DIR "/share/catalogue.sql"));

    // Every shipped www/ file, world-readable for a web server; hidden files
    // in the source tree are not shipped.
    std::string source_www = SOLVANTRIX_SOURCE_DIR "/share/www";
    if (fs::is_directory(source_www)) {
        for (const auto& entry : fs::recursive_directory_iterator(source_www)) {
            std::string relative = fs::relative(entry.path(), source_www).string();
            SCOPED_TRACE(relative);
            std::string installed = tree.share() + "/www/" + relative;
            if (entry.path().filename().string()[0] == '.') {
                EXPECT_FALSE(fs::exists(installed));
            } else if (entry.is_regular_file() && relative.find("/.") == std::string::npos) {
                EXPECT_EQ(read_file(installed), read_file(entry.path()));
                EXPECT_EQ(mode_of(installed), 0644);
            }
        }
    }

    // Everything lands below DESTDIR in the prefix or in the unit directory.
    std::vector<std::string> stray;
    for (const auto& entry : fs::recursive_directory_iterator(tree.destdir)) {
        if (entry.is_directory()) continue;
        std::string installed = entry.path().string().substr(tree.destdir.size());
        if (!under(installed, SOLVANTRIX_INSTALL_PREFIX) && !under(installed, SOLVANTRIX_INSTALL_UNITDIR))
            stray.push_back(installed);
    }
    EXPECT_EQ(stray, std::vector<std::string>{});
}

// The unit names the installed programs (ExecStartPre= runs the step with the
// installed share directory, so it takes no arguments) and its documentation.
TEST(InstallLayout, UnitRunsTheInstalledProgramsInItsStateDirectory) {
    const InstalledTree& tree = installed_tree();
    ASSERT_EQ(tree.error, "");
    std::vector<std::string> lines = lines_of(read_file(tree.unit()));
    auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    const std::string expected[] = {
        "ExecStartPre=" SOLVANTRIX_INSTALL_BINDIR "/solvantrix-hub-prepare",
        "ExecStart=" SOLVANTRIX_INSTALL_BINDIR "/solvantrix-hub --control /run/solvantrix-hub/control.sock",
        "Requires=solvantrix-hub.socket",
        "DynamicUser=yes",
        "StateDirectory=solvantrix-hub",
        "WorkingDirectory=%S/solvantrix-hub",
        "KillSignal=SIGTERM",
        "Restart=on-failure",
        "SyslogLevelPrefix=no",
        "WantedBy=multi-user.target",
    };
    for (const std::string& line : expected) EXPECT_TRUE(has(line)) << line;
    std::string documentation;
    for (const std::string& line : lines)
        if (line.rfind("Documentation=file://", 0) == 0) documentation = line.substr(21);
    ASSERT_NE(documentation, "");
    EXPECT_EQ(read_file(tree.at(documentation)), read_file(SOLVANTRIX_SOURCE_DIR "/README.md"));
}

// Behind a proxy a hub holds its users and as many connections waiting for
// their header; both units leave room for those and for the hub's files
// (the listener, the page, the catalogue and its journal, the streams).
TEST(InstallLayout, UnitsLeaveDescriptorsForUsersPendingConnectionsAndFiles) {
    constexpr long FILES = 64;
    for (const char* unit : {"solvantrix-hub.service.in", "solvantrix-hub@.service.in"}) {
        SCOPED_TRACE(unit);
        long limit = 0;
        for (const std::string& line : lines_of(read_file(std::string(SOLVANTRIX_SOURCE_DIR "/packaging/systemd/") + unit)))
            if (line.rfind("LimitNOFILE=", 0) == 0) limit = std::stol(line.substr(12));
        EXPECT_GE(limit, long{MAX_USERS} + long{MAX_PENDING} + FILES);
    }
}

// The fleet file is the one an operator edits: it is installed in the
// configuration directory (a conffile in the package), as shipped.
TEST(InstallLayout, FleetFileInTheConfigurationDirectory) {
    const InstalledTree& tree = installed_tree();
    ASSERT_EQ(tree.error, "");
    std::string installed = tree.at(SOLVANTRIX_INSTALL_SYSCONFDIR "/solvantrix-hub/fleet.conf");
    EXPECT_EQ(read_file(installed), read_file(SOLVANTRIX_SOURCE_DIR "/share/fleet/fleet.conf"));
    EXPECT_EQ(mode_of(installed), 0644);
}

// The values of the unit's KEY= lines, in order.
static std::vector<std::string> unit_values(const std::string& unit, const std::string& key) {
    std::vector<std::string> values;
    for (const std::string& line : lines_of(read_file(std::string(SOLVANTRIX_SOURCE_DIR "/packaging/systemd/") + unit)))
        if (line.rfind(key + "=", 0) == 0) values.push_back(line.substr(key.size() + 1));
    return values;
}

// The path after --control on the ExecStart= line.
static std::string control_path_of(const std::string& unit) {
    std::vector<std::string> starts = unit_values(unit, "ExecStart");
    if (starts.size() != 1) return "";
    size_t at = starts[0].find("--control ");
    if (at == std::string::npos) return "";
    std::string rest = starts[0].substr(at + 10);
    return rest.substr(0, rest.find(' '));
}

// Each hub is handed the socket systemd makes at the path its --control
// names (at another path the hub would make its own, out of the operators'
// reach), for the group the package makes; its exporter asks the same
// socket, as a member of that group.
TEST(InstallLayout, EachHubAndItsExporterUseTheSocketMadeForTheOperators) {
    using Values = std::vector<std::string>;
    struct Case {
        std::string hub, hub_unit, socket, socket_unit, exporter, path;
    };
    const Case cases[] = {
        {"solvantrix-hub.service.in", "solvantrix-hub.service", "solvantrix-hub.socket.in", "solvantrix-hub.socket",
         "solvantrix-hub-exporter.service.in", "/run/solvantrix-hub/control.sock"},
        {"solvantrix-hub@.service.in", "solvantrix-hub@%i.service", "solvantrix-hub@.socket.in",
         "solvantrix-hub@%i.socket", "solvantrix-hub-exporter@.service.in",
         "/run/solvantrix-hub-instances/%i/control.sock"},
    };
    Values group_lines;
    for (const std::string& line : lines_of(read_file(SOLVANTRIX_SOURCE_DIR "/packaging/sysusers/solvantrix-hub.conf")))
        if (!line.empty() && line[0] != '#') group_lines.push_back(line);
    EXPECT_EQ(group_lines, Values{"g solvantrix-hub-admin -"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hub);
        EXPECT_EQ(control_path_of(c.hub), c.path);
        EXPECT_EQ(unit_values(c.hub, "Requires"), Values{c.socket_unit});
        EXPECT_EQ(unit_values(c.hub, "After"), (Values{"network.target", c.socket_unit}));
        EXPECT_EQ(unit_values(c.hub, "RuntimeDirectory"), Values{});
        EXPECT_EQ(unit_values(c.socket, "ListenStream"), Values{c.path});
        EXPECT_EQ(unit_values(c.socket, "SocketUser"), Values{"root"});
        EXPECT_EQ(unit_values(c.socket, "SocketGroup"), Values{"solvantrix-hub-admin"});
        EXPECT_EQ(unit_values(c.socket, "SocketMode"), Values{"0660"});
        EXPECT_EQ(unit_values(c.socket, "PartOf"), Values{c.hub_unit});
        EXPECT_EQ(control_path_of(c.exporter), c.path);
        EXPECT_EQ(unit_values(c.exporter, "SupplementaryGroups"), Values{"solvantrix-hub-admin"});
    }
}

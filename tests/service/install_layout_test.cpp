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
        "RuntimeDirectory=solvantrix-hub",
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

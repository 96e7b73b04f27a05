// The benchmark's direct-against-HAProxy run on a population small enough
// for every CI run: it must start both hubs and HAProxy on ports of their
// own, drive both populations through every phase, count every relay and
// write its file. No figure is judged here; figures are for make bench.
#include "files.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>

TEST(BenchVersusProxySmoke, SmallRunMeasuresBothHubsAndWritesItsFile) {
    const std::string dir = make_temp_directory("solvantrix-bench-proxy-smoke");
    ASSERT_NE(dir, "");
    // 40 messages per hub at 200 per second, 7 relays each.
    const std::string command = std::string(SOLVANTRIX_BENCH_BINARY) +
                                " --versus-proxy --populations 16 --rounds 1 --idle-seconds 1 --messages 40 "
                                "--rate 200 --out " + dir + " >" + dir + "/stdout 2>" + dir + "/stderr";
    const int status = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << read_file(dir + "/stderr");
    const std::string out = read_file(dir + "/stdout");
    const std::string md = read_file(dir + "/results-proxy.md");
    for (const char* row : {"| 16 clients | direct | through HAProxy | ratio | ratio per round |\n",
                            "| relay p50 (ms) | ", "| relay p99 (ms) | ", "| login storm (s) | ",
                            "| hub CPU in the storm (s) | ", "| hub idle CPU (% of one core) | ",
                            "| relays timed (lost) | 280 (0) | 280 (0) | | last round |\n"}) {
        EXPECT_NE(out.find(row), std::string::npos) << row << "\n" << out;
        EXPECT_NE(md.find(row), std::string::npos) << row << "\n" << md;
    }
    EXPECT_NE(read_file(dir + "/stderr").find("16 clients, direct and through HAProxy, round 1 of 1:"),
              std::string::npos);
    std::filesystem::remove_all(dir);
}

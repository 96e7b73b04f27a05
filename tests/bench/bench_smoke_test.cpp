// The benchmark program itself, on a population small enough for every CI
// run: it must drive both servers through every phase, count every relay and
// write its two files. No figure is judged here; figures are for make bench.
#include "files.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

TEST(BenchSmoke, SmallRunMeasuresEveryPhaseAndWritesItsFiles) {
    char temp[] = "/tmp/solvantrix-bench-smoke-XXXXXX";
    ASSERT_NE(mkdtemp(temp), nullptr);
    std::string dir = temp;
    // Two rounds of 40 messages per server at 200 per second, 7 relays each.
    std::string command = std::string(SOLVANTRIX_BENCH_BINARY) + " --populations 16 --rounds 2 --idle-seconds 1 --messages 40 --rate 200 --out " +
                          dir + " >" + dir + "/stdout 2>" + dir + "/stderr";
    int status = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(dir + "/stderr");
    std::string out = read_file(dir + "/stdout");
    std::string md = read_file(dir + "/results.md");
    EXPECT_NE(out.find("| clients | storm (s) | idle CPU (% of one core) | relay p50 / p99 / max (ms) | relays timed | "
                       "status page rewrite (ms) | hub peak RSS (MiB) |\n"),
              std::string::npos)
        << out;
    // Every relay of every message arrived and was counted, for the hub...
    EXPECT_NE(out.find(" | 280 | "), std::string::npos) << out;
    // ...and for the baseline, whose run reports the same count on stderr.
    EXPECT_NE(read_file(dir + "/stderr").find("(280 relays)"), std::string::npos);
    // The largest population is measured in rounds and reported as medians.
    EXPECT_NE(out.find("| 16 (median of 2) | "), std::string::npos) << out;
    EXPECT_NE(read_file(dir + "/stderr").find("16 clients, round 2 of 2:"), std::string::npos);
    EXPECT_NE(out.find("At 16 clients: idle CPU ratio "), std::string::npos) << out;
    EXPECT_NE(md.find(out.substr(out.find("| clients |"))), std::string::npos) << "results.md holds the table";
    EXPECT_NE(md.find("(capacity.png)"), std::string::npos);
    std::string dat = read_file(dir + "/results.dat");
    std::istringstream lines(dat);
    std::string header, row;
    std::getline(lines, header);
    std::getline(lines, row);
    EXPECT_EQ(header, "# clients hub_idle_cpu_percent baseline_idle_cpu_percent hub_relay_p99_ms baseline_relay_p99_ms");
    std::istringstream fields(row);
    int clients = 0;
    double hub_cpu = -1, base_cpu = -1, hub_p99 = -1, base_p99 = -1;
    fields >> clients >> hub_cpu >> base_cpu >> hub_p99 >> base_p99;
    EXPECT_EQ(clients, 16);
    EXPECT_GT(hub_cpu, 0);
    EXPECT_GT(base_cpu, 0);
    EXPECT_GT(hub_p99, 0);
    EXPECT_GT(base_p99, 0);
    std::filesystem::remove_all(dir);
}

// Between rounds the benchmark lets itself go again: to the CPUs it was
// started on (taskset's), never to every CPU of the machine, so a run kept
// off other work's CPUs stays off them in every round.
TEST(BenchSmoke, EveryRoundStaysOnTheCpusItWasStartedOn) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> three;
    for (int cpu = 0; cpu < CPU_SETSIZE && three.size() < 3; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) three.push_back(cpu);
    if (three.size() < 3 || sysconf(_SC_NPROCESSORS_ONLN) <= 3) GTEST_SKIP() << "needs more than three CPUs";
    char temp[] = "/tmp/solvantrix-bench-cpus-XXXXXX";
    ASSERT_NE(mkdtemp(temp), nullptr);
    std::string dir = temp;
    std::string set = std::to_string(three[0]) + "," + std::to_string(three[1]) + "," + std::to_string(three[2]);
    std::string command = "taskset -c " + set + " " + SOLVANTRIX_BENCH_BINARY +
                          " --populations 8 --rounds 3 --idle-seconds 1 --messages 0 --out " + dir + " >" + dir +
                          "/stdout 2>" + dir + "/stderr";
    int status = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << read_file(dir + "/stderr");
    std::istringstream lines(read_file(dir + "/stderr"));
    std::string line;
    int rounds = 0;
    while (std::getline(lines, line)) {
        int a = -1, b = -1, c = -1, of = -1;
        if (sscanf(line.c_str(), "  on CPUs %d (the clients), %d and %d (the servers), of the %d it may use", &a, &b,
                   &c, &of) != 4)
            continue;
        ++rounds;
        EXPECT_EQ(of, 3) << line;
        std::vector<int> chosen = {a, b, c};
        std::sort(chosen.begin(), chosen.end());
        EXPECT_EQ(chosen, three) << line;
    }
    EXPECT_EQ(rounds, 3) << read_file(dir + "/stderr");
    std::filesystem::remove_all(dir);
}

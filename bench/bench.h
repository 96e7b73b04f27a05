// The capacity benchmark: a population of loopback clients driven against a
// server process (the hub, or the bare polling loop it is compared with),
// and the figures measured on it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

using BenchClock = std::chrono::steady_clock;

// What one server is measured with, for one population.
struct LoadPlan {
    int clients = 0;
    double ping_seconds = 5;    // each client pings this often
    double idle_seconds = 10;   // the idle CPU window
    int messages = 0;           // chat messages for the relay latency
    double message_rate = 0;    // messages per second, over all groups
};

// Figures of one run. Times in seconds unless named otherwise.
struct RunFigures {
    double storm_seconds = 0;   // first connect until the last host notice
    double idle_cpu_percent = 0;
    double p50_ms = 0, p99_ms = 0, max_ms = 0;
    size_t samples = 0;         // relays received
    size_t missing = 0;         // relays that never arrived
    double peak_rss_mib = 0;
};

// Empties the hub's standard output while it runs.
struct LogDrain {
    int fd = -1;                   // read end of the hub's stdout pipe
    std::thread thread;
    std::atomic<bool> ready{false};  // the hub has said it listens
    std::atomic<uint16_t> port{0};    // the port it named then
    std::atomic<size_t> bytes{0};  // log bytes taken so far
    std::string head;              // start of the log, until ready
};

// A server process that the benchmark started and will stop.
struct Server {
    pid_t pid = -1;
    uint16_t port = 0;
    std::string dir;       // working directory, removed at stop
    std::shared_ptr<LogDrain> log_drain;  // the hub's only
    // The Windows hub under Wine: the prefix it runs in, alone, and the
    // prefix's server, which does part of the hub's work (its sockets' waits).
    std::string wine_prefix;
    pid_t wineserver = -1;
    std::string wineserver_program;
};

struct BenchPaths {
    std::string hub;       // solvantrix-hub
    std::string prepare;   // solvantrix-hub-prepare
    std::string share;     // share/ with catalogue.sql
    std::string baseline;  // solvantrix-bench-baseline
    // The hub runs under this command (Wine's loader, for solvantrix-hub.exe
    // in hub), or by itself when it is empty.
    std::vector<std::string> launcher;
};

// Prepares dir as the hub's working directory (catalogue, www/); false
// when the first-run step fails.
bool prepare_bench_dir(const BenchPaths& paths, const std::string& dir);
// Starts the hub on an ephemeral loopback port in a fresh working
// directory. Returns "" or what went wrong.
std::string start_hub(const BenchPaths& paths, Server& server);
// Starts the hub with this command line, and takes its port from its start
// line.
std::string start_hub_with(const BenchPaths& paths, Server& server, const std::vector<std::string>& args);
// Starts Debian's HAProxy, one thread, with the shipped share/proxy/haproxy.cfg
// on a free loopback port in front of a hub on 127.0.0.1:hub_port.
std::string start_haproxy(const BenchPaths& paths, Server& server, uint16_t hub_port);
// Starts the baseline on an ephemeral loopback port.
std::string start_baseline(const BenchPaths& paths, Server& server);
// SIGTERM, a bounded wait, SIGKILL if need be; removes the directory and
// releases the lock.
void stop_server(Server& server);

// User plus system time of a process, in seconds (from /proc/<pid>/stat).
bool process_cpu_seconds(pid_t pid, double& seconds);
// Peak resident set size (VmHWM) in MiB, 0 if unknown.
double peak_rss_mib(pid_t pid);
// The CPUs this process may run on, the quietest first (by their busy time
// in a short look at /proc/stat).
std::vector<int> quiet_cpus();
// Keeps a process (0: this one) on one CPU; an empty list lets it go
// anywhere this process was started to run (taskset's CPUs, say).
bool pin_to_cpus(pid_t pid, const std::vector<int>& cpus);
// Lets this process hold every client socket.
std::string raise_open_file_limit(size_t needed);

// Populations of clients against one or more servers at once, driven by
// one thread. Measuring the servers side by side, in the same windows,
// exposes them to the same noise from the rest of the machine.
struct LoadSet;
// Room for clients_per_server clients for each of servers servers, each
// client pinging every ping_seconds once it has joined.
LoadSet* load_create(int clients_per_server, int servers, double ping_seconds);
void load_destroy(LoadSet* load);
// Connects the population of one server at once and waits until each
// client has logged in, joined and received its host notice; the clients
// of servers connected before keep pinging meanwhile. Returns "" or what
// went wrong.
std::string load_storm(LoadSet* load, int server, uint16_t port, double& seconds);
// How many times clients of a server connected anew after a close before
// their join (at most 5 each; the storm's time includes them).
int load_reconnects(const LoadSet* load, int server);
// From now on keeps pids[i] on cpus[(i + r) % n] in the r-th second, so
// that each server spends as long on each CPU as the others: a core that
// is slower, or busier with other work, then weighs on all of them alike.
void load_rotate_cpus(LoadSet* load, const std::vector<pid_t>& pids, const std::vector<int>& cpus);
// Keeps every client pinging for the plan's idle window and reports each
// server's CPU use in it, as % of one core.
std::string load_idle(LoadSet* load, const LoadPlan& plan, const std::vector<pid_t>& pids,
                      std::vector<double>& percents);
// Sends the plan's messages to every server in turn (each server gets the
// plan's rate) and times each relay.
std::string load_relay(LoadSet* load, const LoadPlan& plan, std::vector<RunFigures*> figures);

// The hub's registry filled with this many logged-in users of one game in
// groups of 8, as write_status_page() sees it; and emptied again.
void bench_registry_build(int users);
void bench_registry_free();

// Median time of one status page rewrite with a registry of this many
// logged-in users in groups of 8, in milliseconds.
double status_page_rewrite_ms(int users, const BenchPaths& paths);

// Two hubs side by side, one reached directly and one through HAProxy,
// plan.clients each, rounds times; markdown gets the table of figures and
// ratios (proxied / direct). With control the first hub is behind an HAProxy
// of its own too. Returns "" or what went wrong.
std::string measure_proxy_cost(const BenchPaths& paths, const LoadPlan& plan, int rounds, bool control,
                               std::string& markdown);

// Nearest-rank percentile of sorted values.
double percentile(const std::vector<double>& sorted, double p);

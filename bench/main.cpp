// solvantrix-bench: measures what one hub holds and what it costs, beside a
// bare polling loop of the same structure measured in the same run, and
// writes the figures as a table to standard output and to results.md (with
// results.dat for the plot).
#include "bench.h"
#include "child_process.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

// The limit the issue sets: the hub may cost at most this much more than
// the floor of its own design.
static constexpr double ALLOWED_RATIO = 1.05;

// Holds the command line's choices. The three flags select what main runs: versus_proxy is tested
// before versus_control, so it wins if both are given, and control turns a run into a noise
// measurement instead of selecting one of its own.
struct BenchOptions {
    std::string out_dir = "bench";
    // Each size is a multiple of 8 because the clients join in groups of 8. parse_list enforces
    // this for sizes from the command line, so a default changed here has to keep to it by hand.
    std::vector<int> populations = {128, 512, 1024};
    // The timing and message defaults are set in parse_args. The number of clients is filled in
    // later, on a copy of the plan that each measurement makes for itself.
    LoadPlan plan;
    BenchPaths paths;
    bool control = false;  // measure the baseline against itself
    bool versus_proxy = false;  // a direct hub against one behind HAProxy instead
    bool versus_control = false;  // a hub without --control against one with it instead
    int rounds = 3;        // rounds at the largest population, for a steadier verdict
    // --versus-control-socket for the Windows hub under Wine: the folder of
    // the unpacked zip, Wine's loader and one prefix per hub.
    std::string windows_dir;
    std::string wine = "/usr/lib/wine/wine64";
    // The first prefix belongs to the hub without --control and the second to the hub with it.
    // parse_args insists on exactly two when windows_dir is set, which lets the round index them
    // without a check.
    std::vector<std::string> wine_prefixes;
};

// main uses this in two ways: one per round, holding that round's raw figures, and one per
// population, holding the medians together with the ratios of all its rounds.
struct PopulationFigures {
    int clients = 0;
    RunFigures hub, baseline;
    // Measured once per population, outside the rounds, so unlike the figures around it this is
    // not a median over them.
    double status_page_ms = 0;
    // hub / baseline of each round; the figures above are medians over the
    // rounds when there are several.
    std::vector<double> cpu_ratios, p99_ratios;
};

static const char* const USAGE =
    "Usage: solvantrix-bench [--out DIR] [--populations N,N,...] [--idle-seconds S]\n"
    "                        [--messages N] [--rate PER_SECOND] [--rounds N] [--control]\n"
    "                        [--versus-proxy] [--versus-control-socket]\n"
    "Runs the hub (on an ephemeral loopback port) and a bare polling loop\n"
    "against populations of loopback clients and writes DIR/results.md and\n"
    "DIR/results.dat.\n"
    "--control runs the baseline in the hub's place as well, to show how far\n"
    "two identical servers measured side by side differ. The largest population\n"
    "is measured --rounds times (3) and reported as medians.\n"
    "--versus-proxy measures instead a hub reached directly against one behind\n"
    "HAProxy (share/proxy/haproxy.cfg), at the largest population, both on\n"
    "ephemeral ports, and writes DIR/results-proxy.md; with --control the first\n"
    "hub is behind an HAProxy of its own too.\n"
    "--versus-control-socket measures instead the idle CPU of a hub without\n"
    "--control against one with it and an operator connected, at the largest\n"
    "population, and writes DIR/results-control.md. With --windows DIR (the\n"
    "unpacked zip) and --wine-prefixes A,B it does so for solvantrix-hub.exe\n"
    "under Wine (--wine, /usr/lib/wine/wine64), each hub in a prefix of its own\n"
    "and measured with the prefix's server, the operator solvantrix-hub-ctl.exe on\n"
    "the pipe, and writes DIR/results-control-windows.md (with --control, the\n"
    "second hub the first's twin, DIR/results-control-windows-noise.md).\n";

// Reads comma-separated client counts, each a multiple of 8 from 8 to 4096: "128,512" gives two
// entries, while "100" is refused because 100 % 8 is 4. An empty item, as in "128,,512", reads as
// 0 and is refused too. The defaults are dropped first, and after a false return the vector may
// hold only part of the list.
static bool parse_list(const char* text, std::vector<int>& out) {
    out.clear();
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        int n = atoi(item.c_str());
        if (n <= 0 || n % 8 != 0 || n > 4096) return false;
        out.push_back(n);
    }
    // verdict and main rely on at least one population, so an empty list is an error here.
    return !out.empty();
}

// Returns false for anything it cannot accept, upon which main prints the usage and leaves with 2.
// --help does not return at all: it prints to standard output and exits with 0.
static bool parse_args(int argc, char** argv, BenchOptions& o) {
    o.plan.idle_seconds = 10;
    o.plan.ping_seconds = 5;
    o.plan.messages = 3000;
    o.plan.message_rate = 500;
    // The paths are fixed when the bench is compiled, so it starts the programs of its own build.
    // Only --windows, further down, replaces the hub's.
    o.paths = {SOLVANTRIX_HUB_BINARY, SOLVANTRIX_PREPARE_BINARY, SOLVANTRIX_SOURCE_DIR "/share",
               SOLVANTRIX_BASELINE_BINARY, {}};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // The word after the option, or null when the option is the last one. The flags ignore it,
        // and everything below them uses it up.
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--help") {
            fputs(USAGE, stdout);
            exit(0);
        }
        if (a == "--control") {
            o.control = true;
            continue;
        }
        if (a == "--versus-proxy") {
            o.versus_proxy = true;
            continue;
        }
        if (a == "--versus-control-socket") {
            o.versus_control = true;
            continue;
        }
        // The flags are dealt with above, so whatever arrives here needs a value. An option in
        // last place therefore fails here, whether it is known or not.
        if (!v) return false;
        // Steps over the value, so that the loop does not read it as an option.
        ++i;
        if (a == "--out") o.out_dir = v;
        else if (a == "--populations") { if (!parse_list(v, o.populations)) return false; }
        else if (a == "--idle-seconds") o.plan.idle_seconds = atof(v);
        else if (a == "--messages") o.plan.messages = atoi(v);
        else if (a == "--rate") o.plan.message_rate = atof(v);
        else if (a == "--rounds") o.rounds = atoi(v);
        else if (a == "--windows") o.windows_dir = v;
        else if (a == "--wine") o.wine = v;
        else if (a == "--wine-prefixes") {
            // Empty items are kept, unlike in --populations, and count towards the two prefixes
            // required below: "A,,B" gives three and is refused.
            std::stringstream ss(v);
            o.wine_prefixes.clear();
            for (std::string item; std::getline(ss, item, ',');) o.wine_prefixes.push_back(item);
        }
        else return false;
    }
    // Checked after the loop so that the options may come in any order. --windows makes sense only
    // with --versus-control-socket, and from then on the hub is the .exe, started through Wine as
    // its launcher.
    if (!o.windows_dir.empty()) {
        if (o.wine_prefixes.size() != 2 || !o.versus_control) return false;
        o.paths.hub = o.windows_dir + "/solvantrix-hub.exe";
        o.paths.launcher = {o.wine};
    }
    // Text that is no number reads as 0 and so fails the lower bounds of the rounds, the idle
    // seconds and the rate. Zero messages is a valid choice: measure_population then leaves out
    // the relay stream.
    return o.rounds >= 1 && o.rounds <= 9 && o.plan.idle_seconds > 0 && o.plan.idle_seconds <= 60 && o.plan.messages >= 0 &&
           o.plan.messages <= 100000 && o.plan.message_rate > 0 && o.plan.message_rate <= 5000;
}

// Builds the line that names the machine in every report: the date in UTC, the processors online,
// the processor model and the kernel release.
static std::string machine_line() {
    utsname u{};
    uname(&u);
    std::string model = "unknown processor";
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        // /proc/cpuinfo repeats this entry for each processor, so the first one is enough. Adding
        // 2 to the colon's position skips the colon and the space after it. Where no such entry
        // exists, "unknown processor" stays.
        if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    char date[32];
    time_t now = time(nullptr);
    strftime(date, sizeof date, "%Y-%m-%d", gmtime(&now));
    return std::string(date) + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores (" + model +
           "), Linux " + u.release;
}

// The format must contain exactly one conversion and it must take a double, since that is all that
// is passed. Output beyond 63 characters is cut off.
static std::string format(const char* f, double a) {
    char out[64];
    snprintf(out, sizeof out, f, a);
    return out;
}

// Takes its argument by value because it sorts it, which leaves the caller's rounds in their order
// for list(). An even count gives the mean of the middle two: 1, 2, 3, 4 gives 2.5. No values give
// 0.
static double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Above 1 the first argument costs more: 2.10 against 2.00 gives 1.05. A baseline of zero gives 0
// instead of a division by zero.
static double ratio_of(double hub, double baseline) { return baseline > 0 ? hub / baseline : 0; }

// Joins the ratios in the order of the rounds, with three decimals: 0.98 and 1.012 become "0.980,
// 1.012".
static std::string list(const std::vector<double>& v) {
    std::string out;
    for (double x : v) out += (out.empty() ? "" : ", ") + format("%.3f", x);
    return out;
}

// "1024", or "1024 (median of 3)" for a population measured in rounds.
static std::string population_label(const PopulationFigures& p) {
    // The number of rounds is taken from cpu_ratios, to which main adds one entry per round.
    if (p.cpu_ratios.size() < 2) return std::to_string(p.clients);
    return std::to_string(p.clients) + " (median of " + std::to_string(p.cpu_ratios.size()) + ")";
}

// Builds two Markdown tables with one row per population in each: the hub's own figures first,
// then the hub against the baseline. The same text goes to standard output and into results.md.
static std::string tables(const std::vector<PopulationFigures>& all) {
    std::string t;
    t += "| clients | storm (s) | idle CPU (% of one core) | relay p50 / p99 / max (ms) | relays timed | "
         "status page rewrite (ms) | hub peak RSS (MiB) |\n";
    t += "|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const PopulationFigures& p : all) {
        const RunFigures& h = p.hub;
        // The count of lost relays appears only when there are any, so a row without it means that
        // none went missing.
        t += "| " + population_label(p) + " | " + format("%.2f", h.storm_seconds) + " | " +
             format("%.1f", h.idle_cpu_percent) + " | " + format("%.2f", h.p50_ms) + " / " + format("%.2f", h.p99_ms) +
             " / " + format("%.2f", h.max_ms) + " | " + std::to_string(h.samples) +
             (h.missing ? " (" + std::to_string(h.missing) + " lost)" : "") + " | " +
             format("%.3f", p.status_page_ms) + " | " + format("%.1f", h.peak_rss_mib) + " |\n";
    }
    t += "\n";
    t += "| clients | idle CPU hub / baseline (%) | ratio | relay p99 hub / baseline (ms) | ratio | "
         "baseline relay p50 / max (ms) |\n";
    t += "|---:|---:|---:|---:|---:|---:|\n";
    for (const PopulationFigures& p : all) {
        const RunFigures& h = p.hub;
        const RunFigures& b = p.baseline;
        // The ratio is the median of the rounds' ratios and need not equal the quotient of the two
        // figures printed beside it. With hub values 10, 12, 14 and baseline values 10, 10, 20 the
        // medians are 12 and 10, but the ratios are 1.0, 1.2 and 0.7, so 1.000 is shown.
        t += "| " + population_label(p) + " | " + format("%.1f", h.idle_cpu_percent) + " / " +
             format("%.1f", b.idle_cpu_percent) + " | " + format("%.3f", median(p.cpu_ratios)) + " | " +
             format("%.2f", h.p99_ms) + " / " + format("%.2f", b.p99_ms) + " | " + format("%.3f", median(p.p99_ratios)) +
             " | " + format("%.2f", b.p50_ms) + " / " + format("%.2f", b.max_ms) + " |\n";
    }
    return t;
}

// The verdict at the largest population: within 5 % of the floor or not.
static std::string verdict(const std::vector<PopulationFigures>& all) {
    // Needs at least one population, which parse_list and the defaults provide.
    const PopulationFigures& p = all.back();
    double cpu = median(p.cpu_ratios);
    double p99 = median(p.p99_ratios);
    // The limit itself still passes. The comparison uses the full value while the text shows three
    // decimals, so a ratio of 1.0504 prints as 1.050 and is nevertheless judged to be above the
    // limit.
    auto judge = [](double r) { return r <= ALLOWED_RATIO ? "within 5 % of the baseline" : "MORE than 5 % above the baseline"; };
    std::string rounds = p.cpu_ratios.size() > 1 ? " (median of the rounds' ratios " : " (";
    return "At " + std::to_string(p.clients) + " clients: idle CPU ratio " + format("%.3f", cpu) + rounds +
           list(p.cpu_ratios) + "), " + judge(cpu) + "; relay p99 ratio " + format("%.3f", p99) + rounds +
           list(p.p99_ratios) + "), " + judge(p99) + ".\n";
}

// One figure per field: the median over the rounds.
static RunFigures median_figures(const std::vector<RunFigures>& rounds) {
    // Collects one member from every round through a pointer to member. Each field gets a median
    // of its own, so the result may combine values from different rounds and need not match any
    // single one.
    auto field = [&](double RunFigures::*member) {
        std::vector<double> v;
        for (const RunFigures& r : rounds) v.push_back(r.*member);
        return median(v);
    };
    RunFigures m;
    m.storm_seconds = field(&RunFigures::storm_seconds);
    m.idle_cpu_percent = field(&RunFigures::idle_cpu_percent);
    m.p50_ms = field(&RunFigures::p50_ms);
    m.p99_ms = field(&RunFigures::p99_ms);
    m.max_ms = field(&RunFigures::max_ms);
    m.peak_rss_mib = field(&RunFigures::peak_rss_mib);
    // The counts take the largest value instead of the median, so relays lost in just one round
    // still show in the table.
    for (const RunFigures& r : rounds) {
        m.samples = std::max(m.samples, r.samples);
        m.missing = std::max(m.missing, r.missing);
    }
    return m;
}

// Writes the explanation under the tables in results.md. Only the ping interval, the idle window,
// the messages, their rate and the rounds come from the options. Everything else is fixed text, so
// a change to how the load is driven or measured has to be repeated here.
static std::string method(const BenchOptions& o) {
    std::string m;
    m += "How it is measured (`make bench`: Release build, everything on loopback, one thread driving all "
         "clients with epoll):\n\n";
    m += "- Each population connects at once, every client from its own address (127.10.x.y for the hub, "
         "127.11.x.y for the baseline), all with one product code, in groups of 8. Each client sends its "
         "`LoginRequest` and `JoinRequest` together as soon as its connection is up, and from its join on "
         "pings every " + format("%.0f", o.plan.ping_seconds) + " s, the pings of all clients spread evenly.\n";
    m += "- storm: from the first connect until the last client has received its `HostNotice`, before the "
         "baseline starts. It includes the status page rewrite after every admission, login and join, and "
         "TCP's own connection retries for connections dropped while the listen backlog of 128 is full "
         "during a long pass.\n";
    m += "- the hub's log: its standard output goes into a pipe that the benchmark empties, as the journal "
         "takes it from the service. Each log line is one `write`; into a file on a journalling file system "
         "such a write now and then waits for the file system's commit, which in trials here lengthened the "
         "storm at 1024 clients from about 2.5 s to 5 to 8 s and added about 5 % to the relay p99 and up to "
         "twice the relay max: where latency matters, log to the journal or a pipe, not to a file.\n";
    m += "- idle CPU: user plus system time from /proc/<pid>/stat over one " + format("%.0f", o.plan.idle_seconds) +
         " s window, as % of one core, hub and baseline in the same window.\n";
    // Seven samples per message follow from the groups of 8, where everyone but the sender gets a
    // relay: 3000 messages make up to 21000 samples per server.
    m += "- relay latency: " + std::to_string(o.plan.messages) + " chat messages per server at " +
         format("%.0f", o.plan.message_rate) +
         " per second, hub and baseline messages interleaved, each from a sender picked at random (a fixed "
         "pseudo-random sequence); each of the 7 relays of a message is one sample, from just before the "
         "`ChatRequest` is sent to the `ChatRelay`'s receipt, on one monotonic clock.\n";
    m += "- status page rewrite: median time of one `write_status_page()` in process, on a registry of that "
         "many logged-in users in groups of 8 and a catalogue that names their game.\n";
    m += "- peak RSS: VmHWM from /proc/<pid>/status at the end of the run.\n";
    m += "- baseline: `bench/baseline.cpp`, a bare polling loop with the hub's structure: each pass accepts "
         "every pending connection, makes one non-blocking receive per connection, takes at most one packet "
         "and sleeps 1 ms; it does nothing else but answer a join with a host notice and relay chat to the "
         "sender's group (no records, log, clock, catalogue or status page). A ratio is hub / baseline.\n";
    m += "- fairness: with three CPUs or more, the driver runs on the quietest CPU and the two servers on the "
         "next two, swapping every second through the idle window and the relay stream, so neither gains "
         "from a faster or quieter core. The largest population is measured " + std::to_string(o.rounds) +
         " times; its figures are medians over the rounds, and its ratios the median of the rounds' ratios.\n";
    // These ratios are literals from an earlier control run and do not change with the run being
    // reported.
    m += "- noise: `solvantrix-bench --control` puts a second baseline in the hub's place. On the machine "
         "above, with other work running on it, that gave per-round ratios of 0.95 to 1.01 for idle CPU and "
         "0.92 to 1.14 for relay p99 (medians of three rounds 0.996 and 0.998): a single round's ratio moves "
         "by several per cent by chance alone.\n";
    return m;
}

// Replaces the file if it exists. A path that cannot be opened leaves the stream in a failed
// state, which the return value passes on. The folder is not created, so --out has to name an
// existing one.
static bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

// Progress goes to standard error, which keeps standard output free for the finished tables.
static void report(const char* kind, const RunFigures& f) {
    fprintf(stderr, "  %-8s storm %.2f s, idle CPU %.1f %%, relay p50 %.2f p99 %.2f max %.2f ms (%zu relays), peak RSS %.1f MiB\n",
            kind, f.storm_seconds, f.idle_cpu_percent, f.p50_ms, f.p99_ms, f.max_ms, f.samples, f.peak_rss_mib);
}

// CPUs for one population: the driver's and one per server, the quietest
// ones at the time; empty on a machine with fewer than three.
static std::vector<int> choose_cpus() {
    // The callers rely on the order of this list: they give the first entry to the driver and the
    // next two to the servers.
    std::vector<int> cpus = quiet_cpus();
    // An empty result tells the callers to skip all pinning and swapping and leave the placement
    // to the kernel.
    if (cpus.size() < 3) return {};
    fprintf(stderr, "  on CPUs %d (the clients), %d and %d (the servers), of the %zu it may use\n", cpus[0], cpus[1],
            cpus[2], cpus.size());
    // Cut down only after the message above, which still needs the full count.
    cpus.resize(3);
    return cpus;
}

// Measures the hub and the baseline side by side against one population
// each: the hub's storm first, alone, then the baseline's, then both in the
// same idle window and in one interleaved stream of chat messages, taking
// turns on two CPUs every second.
static bool measure_population(const BenchOptions& o, int clients, PopulationFigures& p) {
    // A copy, since the options are shared by all populations and only the number of clients
    // differs between them.
    LoadPlan plan = o.plan;
    plan.clients = clients;
    std::vector<int> cpus = choose_cpus();
    // The driver moves to its own CPU before any server starts, so that it is out of their way
    // from the first connection on.
    if (!cpus.empty()) pin_to_cpus(0, {cpus[0]});
    Server hub, baseline;
    LoadSet* load = load_create(clients, 2, plan.ping_seconds);
    // With --control the baseline also takes the hub's place, which shows
    // how far two identical servers measured this way differ.
    std::string problem = o.control ? start_baseline(o.paths, hub) : start_hub(o.paths, hub);
    // From here on each step runs only while problem is empty. The first failure thus skips all
    // the later steps, arrives unchanged at the clean-up below and is reported once.
    if (problem.empty() && !cpus.empty()) pin_to_cpus(hub.pid, {cpus[1]});
    if (problem.empty()) problem = load_storm(load, 0, hub.port, p.hub.storm_seconds);
    // Started only now, so that the hub's storm has ended before the second server uses any CPU
    // time.
    if (problem.empty()) problem = start_baseline(o.paths, baseline);
    if (problem.empty() && !cpus.empty()) pin_to_cpus(baseline.pid, {cpus[2]});
    if (problem.empty()) problem = load_storm(load, 1, baseline.port, p.baseline.storm_seconds);
    // Needs both servers running and has to precede the idle window, because the swapping is meant
    // to cover that window and the relay stream alike. The two CPUs are the ones the servers were
    // pinned to above.
    if (problem.empty() && !cpus.empty()) load_rotate_cpus(load, {hub.pid, baseline.pid}, {cpus[1], cpus[2]});
    std::vector<double> cpu;
    if (problem.empty()) problem = load_idle(load, plan, {hub.pid, baseline.pid}, cpu);
    if (problem.empty()) {
        // The results stand in the order of the process ids passed to load_idle: the hub first,
        // then the baseline.
        p.hub.idle_cpu_percent = cpu[0];
        p.baseline.idle_cpu_percent = cpu[1];
    }
    if (problem.empty() && plan.messages > 0) problem = load_relay(load, plan, {&p.hub, &p.baseline});
    if (problem.empty()) {
        // Read while both servers still run, because their entries under /proc disappear with
        // them.
        p.hub.peak_rss_mib = peak_rss_mib(hub.pid);
        p.baseline.peak_rss_mib = peak_rss_mib(baseline.pid);
    }
    // Reached on success and on failure alike, so this also runs for a server that was never
    // started because an earlier step failed.
    stop_server(hub);
    stop_server(baseline);
    load_destroy(load);
    // The driver's pin to one CPU ends with the round, so that it does not carry over into the
    // choice of CPUs for the next.
    pin_to_cpus(0, {});
    // On a false return the figures in p may be filled in only partly, so the caller must not use
    // them. main gives up at that point.
    if (!problem.empty()) {
        fprintf(stderr, "solvantrix-bench: %d clients: %s\n", clients, problem.c_str());
        return false;
    }
    if (!cpus.empty())
        fprintf(stderr, "  (driver on CPU %d; the servers take turns on CPUs %d and %d)\n", cpus[0], cpus[1], cpus[2]);
    report(o.control ? "control" : "hub", p.hub);
    report("baseline", p.baseline);
    return true;
}

// The counterpart of method() for results-proxy.md, and likewise mostly fixed text: the idle
// window, the messages, their rate and the rounds are filled in, while the noise ratios at the end
// are literals.
static std::string proxy_method(const BenchOptions& o) {
    return "How it is measured (`make bench`, after the figures above): two hubs at once, each on an ephemeral "
           "loopback port, one reached directly and one behind Debian's HAProxy with `share/proxy/haproxy.cfg` "
           "as shipped (`send-proxy-v2`, a health check every second) and one thread, the hub started with "
           "`--proxy-protocol-from 127.0.0.1/32`. Each has its own population of the same size, built and "
           "driven as above (clients from 127.10.x.y for the direct hub, 127.11.x.y through HAProxy, so the "
           "proxied hub sees 1024 distinct addresses in the headers). Each storm runs alone, the direct one "
           "first; the idle window (" + format("%.0f", o.plan.idle_seconds) + " s) and the relay stream (" +
           std::to_string(o.plan.messages) + " messages per hub at " + format("%.0f", o.plan.message_rate) +
           " per second, interleaved) are shared. With four CPUs or more the driver, the two hubs (taking "
           "turns every second) and HAProxy each have a CPU of their own. A relay through HAProxy crosses it "
           "twice (request in, relay out), so its latency ratio includes HAProxy's own work; the hub's CPU "
           "figures are the hub process's alone. A client whose connection is closed before its join connects "
           "again (up to 5 times), as a game would; the storm includes those reconnects, counted in the last "
           "row. A ratio is through HAProxy / direct, the median of " +
           std::to_string(o.rounds) + " rounds, each round's ratio listed after it.\n\n"
           "Noise: `solvantrix-bench --versus-proxy --control` puts the first hub behind an HAProxy of its own "
           "too, so that the two hubs differ in nothing. On the machine above, as busy as for the figures, "
           "that gave hub idle CPU ratios of 0.996, 1.014 and 0.996 and relay p99 ratios of 0.934, 0.938 and "
           "1.012: the method itself favours neither hub, and the direct hub's lower idle CPU is the cost of "
           "its connections coming through HAProxy.\n";
}

// The rounds and the table are made by measure_proxy_cost. This function prints the result, writes
// the report and returns the exit status of the process: 1 if measuring or writing failed,
// otherwise 0.
static int versus_proxy(const BenchOptions& o, int clients, const std::string& machine) {
    LoadPlan plan = o.plan;
    plan.clients = clients;
    std::string table;
    std::string problem = measure_proxy_cost(o.paths, plan, o.rounds, o.control, table);
    if (!problem.empty()) {
        fprintf(stderr, "solvantrix-bench: %s\n", problem.c_str());
        return 1;
    }
    printf("\nMachine: %s\n\n%s", machine.c_str(), table.c_str());
    std::string md = "# Behind HAProxy: cost against a direct hub\n\nMeasured by `make bench` on " + machine + ".\n\n" +
                     table + "\n" + proxy_method(o);
    // A noise run has been printed by now but must not replace the real comparison on disk, so it
    // ends before the file is written.
    if (o.control) {
        fprintf(stderr, "solvantrix-bench: a control run; %s/results-proxy.md left as it was\n", o.out_dir.c_str());
        return 0;
    }
    if (!write_file(o.out_dir + "/results-proxy.md", md)) {
        fprintf(stderr, "solvantrix-bench: cannot write %s/results-proxy.md\n", o.out_dir.c_str());
        return 1;
    }
    return 0;
}

// An operator's connection that stays open and says nothing, as a
// forgotten solvantrix-hub-ctl session would; -1 if it cannot connect.
static int connect_operator(const std::string& path) {
    // The caller owns the descriptor returned and has to close it. SOCK_CLOEXEC keeps it out of
    // programs started while it is open, which would otherwise hold the connection open as well.
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return s;
    close(s);
    return -1;
}

// The Windows operator: solvantrix-hub-ctl.exe under Wine on the pipe,
// once it has answered "show info" waiting for its next line on standard
// input, which the caller holds open (input) until the window is over.
struct WineOperator {
    // A value of -1 means there is nothing to stop. stop_wine_operator may therefore be called on
    // an operator that was never started.
    pid_t pid = -1;
    int input = -1;
};

// Returns an empty string once the operator has answered, otherwise the problem. The process may
// already be running when an error is returned, and op then refers to it, so the caller has to
// call stop_wine_operator in either case.
static std::string start_wine_operator(const BenchOptions& o, const Server& hub, const std::string& pipe,
                                       WineOperator& op) {
    int in[2], out[2];
    // Close-on-exec leaves the child with just the two ends handed to it as streams. If it also
    // inherited the writing end of its own input, closing op.input would never give it an end of
    // input.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return "cannot make a pipe";
    ChildOptions streams;
    streams.input_fd = in[0];
    streams.output_fd = out[1];
    // The operator runs in the hub's prefix because a named pipe exists only within one Wine
    // server, and each prefix has its own.
    streams.environment = {"WINEPREFIX=" + hub.wine_prefix, "WINEDEBUG=-all"};
    op.pid = start_child({o.wine, o.windows_dir + "/solvantrix-hub-ctl.exe", "--socket", pipe}, streams);
    close(in[0]);
    // With this copy closed the child holds the writing end, so a read of 0 bytes below means that
    // the operator has gone.
    close(out[1]);
    op.input = in[1];
    const char line[] = "show info\n";
    std::string said;
    // The length leaves out the terminating null: 10 bytes, newline included.
    if (write(op.input, line, sizeof line - 1) == static_cast<ssize_t>(sizeof line - 1)) {
        // With blocking reads a silent operator would hold the loop for ever. This way each empty
        // read costs 10 ms, and 3000 passes make up the 30 s limit.
        fcntl(out[0], F_SETFL, O_NONBLOCK);
        for (int i = 0; i < 3000 && said.find("draining: ") == std::string::npos; ++i) {  // at most 30 s
            char buffer[256];
            ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n == 0) break;
            // The reply may arrive in pieces, so it is gathered and the whole text is searched
            // each time. A marker split across two reads is still found.
            if (n > 0) said.append(buffer, static_cast<size_t>(n));
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Nothing more is read from the operator after its first reply. Its input stays open in op,
    // and that is what keeps it connected through the idle window.
    close(out[0]);
    return said.find("draining: ") == std::string::npos ? "the operator under Wine got no reply on the pipe" : "";
}

static void stop_wine_operator(WineOperator& op) {
    if (op.input >= 0) close(op.input);  // its end of input: it leaves
    if (op.pid > 0) {
        // Gives the operator up to 10 s (1000 waits of 10 ms) to leave by itself after its input
        // has ended, before force is used.
        for (int i = 0; i < 1000 && waitpid(op.pid, nullptr, WNOHANG) != op.pid; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        kill(op.pid, SIGKILL);
        waitpid(op.pid, nullptr, 0);
    }
    // Back to the empty state, so that a second call finds nothing to close or to wait for.
    op = WineOperator{};
}

// One round of the Windows hub under Wine: as below, each hub in its own
// prefix, whose server's time counts with the hub's, and the operator on the
// pipe.
static std::string measure_wine_control_round(const BenchOptions& o, int clients, double& without, double& with) {
    // Sets without and with only if every step succeeded, otherwise they keep the caller's values
    // and the problem is returned.
    LoadPlan plan = o.plan;
    plan.clients = clients;
    std::vector<int> cpus = choose_cpus();
    if (!cpus.empty()) pin_to_cpus(0, {cpus[0]});
    Server plain, controlled;
    plain.wine_prefix = o.wine_prefixes[0];
    controlled.wine_prefix = o.wine_prefixes[1];
    // The process id keeps the pipe's name apart from that of another bench running at the same
    // time.
    std::string pipe = "solvantrix-bench-" + std::to_string(getpid());
    LoadSet* load = load_create(clients, 2, plan.ping_seconds);
    // load_storm has to be given a place for its time, but this comparison concerns idle CPU only,
    // so the value is dropped.
    double storm = 0;
    WineOperator op;
    std::string problem = start_hub_with(o.paths, plain, {"--listen", "127.0.0.1:0"});
    if (problem.empty()) problem = load_storm(load, 0, plain.port, storm);
    // With --control (the noise run) the second hub is the first's twin.
    std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
    if (!o.control) args.insert(args.end(), {"--control", pipe});
    if (problem.empty()) problem = start_hub_with(o.paths, controlled, args);
    if (problem.empty()) problem = load_storm(load, 1, controlled.port, storm);
    // Connected after both storms and before the window opens, so its start and its first reply do
    // not count as idle CPU. The noise run has no pipe and therefore no operator.
    if (problem.empty() && !o.control) problem = start_wine_operator(o, controlled, pipe, op);
    if (problem.empty() && !cpus.empty()) load_rotate_cpus(load, {plain.pid, controlled.pid}, {cpus[1], cpus[2]});
    std::vector<double> cpu;
    // The order of the process ids fixes the indices used below: the two hubs are 0 and 1, their
    // Wine servers 2 and 3.
    if (problem.empty())
        problem = load_idle(load, plan, {plain.pid, controlled.pid, plain.wineserver, controlled.wineserver}, cpu);
    if (problem.empty()) {
        // Each hub is charged with its own prefix's server: 1.2 % for a hub and 2.3 % for its
        // server count as 3.5 %.
        without = cpu[0] + cpu[2];
        with = cpu[1] + cpu[3];
    }
    // The operator goes first, while its hub is still there, so that it can leave on its end of
    // input.
    stop_wine_operator(op);
    stop_server(plain);
    stop_server(controlled);
    load_destroy(load);
    pin_to_cpus(0, {});
    return problem;
}

// One round: a hub without --control and one with it, each with its own
// population, idle side by side in one window as measure_population does.
static std::string measure_control_round(const BenchOptions& o, int clients, double& without, double& with) {
    if (!o.windows_dir.empty()) {
        // Under Wine a client of the second population now and then sees its
        // connection closed during the logins, with or without --control,
        // while the hub logs nothing of it: such a round is made anew, at
        // most three times.
        std::string problem;
        // Only a closed connection leads to another attempt. Success and any other problem return
        // at once, and after the third failure the last message is returned. The case is
        // recognised by its wording, so this text must stay in step with the message the load
        // driver gives.
        for (int attempt = 1; attempt <= 3; ++attempt) {
            problem = measure_wine_control_round(o, clients, without, with);
            if (problem.find("the server closed the connection") == std::string::npos) return problem;
            fprintf(stderr, "  (%s; the round again)\n", problem.c_str());
        }
        return problem;
    }
    // From here on the hubs are native. This path does not look at --control, so one hub always
    // has a control socket and the other does not.
    LoadPlan plan = o.plan;
    plan.clients = clients;
    std::vector<int> cpus = choose_cpus();
    if (!cpus.empty()) pin_to_cpus(0, {cpus[0]});
    Server plain, controlled;
    LoadSet* load = load_create(clients, 2, plan.ping_seconds);
    double storm = 0;
    int operator_fd = -1;
    std::string problem = start_hub_with(o.paths, plain, {"--listen", "127.0.0.1:0"});
    if (problem.empty()) problem = load_storm(load, 0, plain.port, storm);
    if (problem.empty())
        problem = start_hub_with(o.paths, controlled, {"--listen", "127.0.0.1:0", "--control", "control.sock"});
    if (problem.empty()) problem = load_storm(load, 1, controlled.port, storm);
    if (problem.empty()) {
        // The hub was given a relative name for its socket, which is therefore looked for in that
        // hub's own folder.
        operator_fd = connect_operator(controlled.dir + "/control.sock");
        if (operator_fd < 0) problem = "cannot connect to the control socket";
    }
    if (problem.empty() && !cpus.empty()) load_rotate_cpus(load, {plain.pid, controlled.pid}, {cpus[1], cpus[2]});
    std::vector<double> cpu;
    if (problem.empty()) problem = load_idle(load, plan, {plain.pid, controlled.pid}, cpu);
    if (problem.empty()) {
        without = cpu[0];
        with = cpu[1];
    }
    // Held until the idle window is over, since the cost of a connected operator is what the
    // window measures.
    if (operator_fd >= 0) close(operator_fd);
    stop_server(plain);
    stop_server(controlled);
    load_destroy(load);
    pin_to_cpus(0, {});
    return problem;
}

// Runs all rounds first and then writes one report with a row for each. A failed round ends the
// run with 1 before anything is printed to standard output or written, so an earlier report stays
// in place.
static int versus_control(const BenchOptions& o, int clients, const std::string& machine) {
    std::string rows;
    std::vector<double> ratios;
    for (int round = 1; round <= o.rounds; ++round) {
        double without = 0, with = 0;
        std::string problem = measure_control_round(o, clients, without, with);
        if (!problem.empty()) {
            fprintf(stderr, "solvantrix-bench: %s\n", problem.c_str());
            return 1;
        }
        // The hub with --control is divided by the one without: 2.03 % against 2.00 % gives 1.015,
        // which means 1.5 % more.
        ratios.push_back(ratio_of(with, without));
        fprintf(stderr, "  round %d: idle CPU without %.2f %%, with --control %.2f %%, ratio %.3f\n", round, without,
                with, ratios.back());
        rows += "| " + std::to_string(round) + " | " + format("%.2f", without) + " | " + format("%.2f", with) + " | " +
                format("%.3f", ratios.back()) + " |\n";
    }
    // Twins exist only under Wine, where --control leaves the second hub without its pipe. The
    // headings, the title and the goal depend on this.
    bool twins = !o.windows_dir.empty() && o.control;
    std::string table = std::string(twins ? "| round | idle CPU of the first twin (% of one core) | of the second (%) | ratio |\n"
                                          : "| round | idle CPU without --control (% of one core) | with --control (%) | ratio |\n") +
                        "| ---: | ---: | ---: | ---: |\n" + rows;
    // The goal is for the reader only. Nothing compares the median with it, and the exit status
    // does not depend on it.
    std::string verdict = "At " + std::to_string(clients) + " clients the median ratio is " +
                          format("%.3f", median(ratios)) + (twins ? ".\n" : " (goal: within 1.02).\n");
    printf("\nMachine: %s\n\n%s\n%s", machine.c_str(), table.c_str(), verdict.c_str());
    bool windows = !o.windows_dir.empty();
    std::string how = windows
        ? "How it is measured: two Windows hubs (solvantrix-hub.exe from the zip) under Wine at once, each in a "
          "Wine prefix of its own, on ephemeral loopback ports, " +
          std::string(o.control ? "both started without `--control` (the noise run: how far two twin hubs "
                                  "measured this way differ)"
                                : "one started without `--control` and one with `--control` (a named pipe) and "
                                  "one operator, solvantrix-hub-ctl.exe, connected to it that says nothing after "
                                  "its first `show info`") +
          ", each with its own population of " + std::to_string(clients) +
          " logged-in clients in groups, pinging every " + format("%.0f", o.plan.ping_seconds) +
          " s; the user plus system time of each hub and of its prefix's Wine server (which does the waiting on "
          "the hub's sockets and pipes) over one " + format("%.0f", o.plan.idle_seconds) +
          " s idle window, the hubs taking turns on two CPUs every second as in `make bench`.\n"
        : "How it is measured: two hubs at once on ephemeral loopback ports, one started without "
          "`--control` and one with `--control control.sock` and one operator connected to it that "
          "says nothing, each with its own population of " + std::to_string(clients) +
          " logged-in clients in groups, pinging every " + format("%.0f", o.plan.ping_seconds) +
          " s; their user plus system time over one " + format("%.0f", o.plan.idle_seconds) +
          " s idle window, taking turns on two CPUs every second as in `make bench`.\n";
    std::string target = windows ? "make bench-control-windows" : "make bench-control";
    std::string title = !windows ? "# The control socket's cost"
                        : o.control ? "# Two twin Windows hubs under Wine, neither with --control: the noise"
                                    : "# The control pipe's cost, the Windows hub under Wine";
    if (windows && o.control) target += " NOISE=1";
    // The noise run has a file of its own, so it never overwrites the comparison it helps to
    // interpret.
    std::string file = windows ? (o.control ? "/results-control-windows-noise.md" : "/results-control-windows.md")
                               : "/results-control.md";
    std::string md = title + "\n\nMeasured by `" + target + "` on " + machine + ".\n\n" + table + "\n" + verdict + "\n" + how;
    if (!write_file(o.out_dir + file, md)) {
        fprintf(stderr, "solvantrix-bench: cannot write %s%s\n", o.out_dir.c_str(), file.c_str());
        return 1;
    }
    return 0;
}

// Exits with 2 for a wrong command line, 1 if something could not be measured or written, and 0
// otherwise. A ratio above the limit does not change the status: the verdict is text only.
int main(int argc, char** argv) {
    BenchOptions o;
    if (!parse_args(argc, argv, o)) {
        fputs(USAGE, stderr);
        return 2;
    }
    int largest = 0;
    for (int n : o.populations) largest = std::max(largest, n);
    // Two populations are connected at once, one per server, and each client takes a descriptor.
    // For 1024 clients that makes 2 * 1024 + 64 = 2112, with the 64 left for everything else.
    // Raised before any measurement, so that a limit too low ends the run early.
    std::string limit = raise_open_file_limit(2 * static_cast<size_t>(largest) + 64);
    if (!limit.empty()) {
        fprintf(stderr, "solvantrix-bench: %s\n", limit.c_str());
        return 1;
    }
    std::string machine = machine_line();
    fprintf(stderr, "solvantrix-bench: %s\n", machine.c_str());
    // Both comparisons replace the capacity run and use only the largest population.
    if (o.versus_proxy) return versus_proxy(o, largest, machine);
    if (o.versus_control) return versus_control(o, largest, machine);
    std::vector<PopulationFigures> all;
    for (int clients : o.populations) {
        // Only the largest population is repeated. The smaller ones get a single round, for which
        // the medians below are simply that round's values.
        int rounds = clients == largest ? o.rounds : 1;
        PopulationFigures p;
        p.clients = clients;
        p.status_page_ms = status_page_rewrite_ms(clients, o.paths);
        std::vector<RunFigures> hubs, baselines;
        for (int round = 1; round <= rounds; ++round) {
            std::string of = rounds > 1 ? ", round " + std::to_string(round) + " of " + std::to_string(rounds) : "";
            fprintf(stderr, "%d clients%s:\n", clients, of.c_str());
            // A fresh object for each round, so nothing from the previous one can remain in it.
            // Its figures are copied into the lists below.
            PopulationFigures r;
            // One failed round ends the whole run without writing, and the files of an earlier run
            // stay as they were.
            if (!measure_population(o, clients, r)) return 1;
            hubs.push_back(r.hub);
            baselines.push_back(r.baseline);
            // Divided within the round, where both servers were measured in the same window under
            // the same conditions. A disturbance that hits both largely cancels out, which it
            // would not in a quotient of medians from different rounds.
            p.cpu_ratios.push_back(ratio_of(r.hub.idle_cpu_percent, r.baseline.idle_cpu_percent));
            p.p99_ratios.push_back(ratio_of(r.hub.p99_ms, r.baseline.p99_ms));
        }
        p.hub = median_figures(hubs);
        p.baseline = median_figures(baselines);
        all.push_back(p);
    }
    std::string table = tables(all);
    std::string judged = verdict(all);
    // Printed before the files are written, so the figures are not lost if the output folder
    // cannot be written to.
    printf("\nMachine: %s\n\n%s\n%s", machine.c_str(), table.c_str(), judged.c_str());

    std::string md = "# Capacity figures\n\nMeasured by `make bench` on " + machine + ".\n\n" + table + "\n" + judged +
                     "\n![Idle CPU and relay p99 against population, hub and baseline](capacity.png)\n\n" + method(o);
    // One line per population with the columns in the order named here, separated by spaces. The
    // values are the medians, without the ratios, and the plot depends on this order.
    std::string dat = "# clients hub_idle_cpu_percent baseline_idle_cpu_percent hub_relay_p99_ms baseline_relay_p99_ms\n";
    for (const PopulationFigures& p : all)
        dat += std::to_string(p.clients) + " " + format("%.2f", p.hub.idle_cpu_percent) + " " +
               format("%.2f", p.baseline.idle_cpu_percent) + " " + format("%.3f", p.hub.p99_ms) + " " +
               format("%.3f", p.baseline.p99_ms) + "\n";
    // The second file is written only if the first succeeded, so a failure with results.md leaves
    // results.dat untouched.
    if (!write_file(o.out_dir + "/results.md", md) || !write_file(o.out_dir + "/results.dat", dat)) {
        fprintf(stderr, "solvantrix-bench: cannot write %s/results.md\n", o.out_dir.c_str());
        return 1;
    }
    return 0;
}

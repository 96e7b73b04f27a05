// What HAProxy in front costs: two hubs side by side, one reached directly
// and one through HAProxy with the shipped configuration (version 2 headers),
// each with the same population, measured in the same windows.
#include "bench.h"

#include <algorithm>
#include <cstdio>

namespace {

// The results of one round, filled by measure_round. "Direct" means the first hub, which in a
// control run sits behind an HAProxy as well.
struct ProxyRound {
    RunFigures direct, proxied;
    double direct_storm_cpu = 0, proxied_storm_cpu = 0;  // hub CPU seconds over its storm
    double haproxy_idle_cpu = 0;                          // % of one core
    int direct_reconnects = 0, proxied_reconnects = 0;    // in the storms
};

// Takes its values by copy, so sorting leaves the caller's per-round order intact for the last
// table column. An even count averages the middle two: 1.0 and 1.2 give 1.1. An empty vector gives
// 0.
double median_of(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The format must hold exactly one conversion for a double; results longer than 63 characters are
// cut.
std::string format(const char* f, double a) {
    char out[64];
    snprintf(out, sizeof out, f, a);
    return out;
}

// The storm of one population, and the CPU time its hub spent in it.
std::string timed_storm(LoadSet* load, int server, uint16_t port, pid_t hub, double& seconds, double& cpu) {
    // The hub's CPU time is cumulative, so the difference of two readings leaves out its start-up.
    // The readings move in whole clock ticks. On failure cpu keeps its old value.
    double before = 0, after = 0;
    if (!process_cpu_seconds(hub, before)) return "cannot read the hub's CPU time";
    std::string problem = load_storm(load, server, port, seconds);
    if (!problem.empty()) return problem;
    if (!process_cpu_seconds(hub, after)) return "cannot read the hub's CPU time";
    cpu = after - before;
    return "";
}

// With control, the first hub is behind an HAProxy of its own as well, so
// that the two differ in nothing: their ratios show the method's own noise.
std::string measure_round(const BenchPaths& paths, LoadPlan plan, bool control, ProxyRound& r) {
    // The driver, the two hubs taking turns, and HAProxy, on the quietest CPUs.
    std::vector<int> cpus = quiet_cpus();
    // Pinning needs four CPUs. With fewer, the emptied list switches off the pinning and the
    // rotation below as well.
    if (cpus.size() >= 4) {
        cpus.resize(4);
        // Processes started from here on inherit this CPU, so the hubs and HAProxy share it with
        // the driver until they are pinned further down.
        pin_to_cpus(0, {cpus[0]});
    } else {
        cpus.clear();
    }
    Server direct, proxied, haproxy, control_haproxy;
    // Index 0 is the direct hub and index 1 the proxied one in the later load calls.
    LoadSet* load = load_create(plan.clients, 2, plan.ping_seconds);
    const std::vector<std::string> trusting = {"--listen", "127.0.0.1:0", "--proxy-protocol-from", "127.0.0.1/32"};
    std::string problem =
        start_hub_with(paths, direct, control ? trusting : std::vector<std::string>{"--listen", "127.0.0.1:0"});
    // Each HAProxy starts after its hub because its configuration needs the hub's port.
    if (problem.empty() && control) problem = start_haproxy(paths, control_haproxy, direct.port);
    if (problem.empty()) problem = start_hub_with(paths, proxied, trusting);
    if (problem.empty()) problem = start_haproxy(paths, haproxy, proxied.port);
    if (problem.empty() && !cpus.empty()) {
        pin_to_cpus(direct.pid, {cpus[1]});
        pin_to_cpus(proxied.pid, {cpus[2]});
        pin_to_cpus(haproxy.pid, {cpus[3]});
        // Both HAProxy processes share the fourth CPU, so a control run needs no fifth.
        if (control) pin_to_cpus(control_haproxy.pid, {cpus[3]});
    }
    // The storms run one after the other, so the hubs do not compete during them. The CPU time
    // counted is the hub's alone, even when the clients connect through HAProxy.
    if (problem.empty())
        problem = timed_storm(load, 0, control ? control_haproxy.port : direct.port, direct.pid, r.direct.storm_seconds, r.direct_storm_cpu);
    if (problem.empty())
        problem = timed_storm(load, 1, haproxy.port, proxied.pid, r.proxied.storm_seconds, r.proxied_storm_cpu);
    r.direct_reconnects = load_reconnects(load, 0);
    r.proxied_reconnects = load_reconnects(load, 1);
    if (problem.empty() && !cpus.empty()) load_rotate_cpus(load, {direct.pid, proxied.pid}, {cpus[1], cpus[2]});
    std::vector<double> cpu;
    // The results come back in the order of the pids. The control HAProxy is not among them.
    if (problem.empty()) problem = load_idle(load, plan, {direct.pid, proxied.pid, haproxy.pid}, cpu);
    if (problem.empty()) {
        r.direct.idle_cpu_percent = cpu[0];
        r.proxied.idle_cpu_percent = cpu[1];
        r.haproxy_idle_cpu = cpu[2];
    }
    if (problem.empty() && plan.messages > 0) problem = load_relay(load, plan, {&r.direct, &r.proxied});
    // Reached on failure too, so whatever did start is stopped. The proxies go before the hubs
    // they forward to.
    stop_server(haproxy);
    stop_server(control_haproxy);
    stop_server(direct);
    stop_server(proxied);
    load_destroy(load);
    // An empty list restores the CPUs the process started with. Without this the next round's
    // quiet_cpus would see the driver's single CPU and give up pinning.
    pin_to_cpus(0, {});
    return problem;
}

}  // namespace

// Returns an empty string on success. The first failing round ends the run and leaves markdown
// untouched. At least one round is needed, since the table reads the last one.
std::string measure_proxy_cost(const BenchPaths& paths, const LoadPlan& plan, int rounds, bool control,
                               std::string& markdown) {
    std::vector<double> p50, p99, storm, storm_cpu, idle_cpu;
    std::vector<ProxyRound> all;
    for (int round = 1; round <= rounds; ++round) {
        fprintf(stderr, "%d clients, direct and through HAProxy, round %d of %d:\n", plan.clients, round, rounds);
        ProxyRound r;
        std::string problem = measure_round(paths, plan, control, r);
        if (!problem.empty()) return problem;
        fprintf(stderr,
                "  direct   storm %.2f s (hub CPU %.2f s), idle CPU %.1f %%, relay p50 %.2f p99 %.2f ms\n"
                "  proxied  storm %.2f s (hub CPU %.2f s), idle CPU %.1f %%, relay p50 %.2f p99 %.2f ms; "
                "HAProxy idle CPU %.1f %%; reconnects in the storms %d direct, %d proxied\n",
                r.direct.storm_seconds, r.direct_storm_cpu, r.direct.idle_cpu_percent, r.direct.p50_ms,
                r.direct.p99_ms, r.proxied.storm_seconds, r.proxied_storm_cpu, r.proxied.idle_cpu_percent,
                r.proxied.p50_ms, r.proxied.p99_ms, r.haproxy_idle_cpu, r.direct_reconnects, r.proxied_reconnects);
        // Ratios are taken within a round, proxied over direct, so that drift between rounds
        // largely cancels: 1.50 ms over 1.20 ms gives 1.25.
        p50.push_back(r.proxied.p50_ms / r.direct.p50_ms);
        p99.push_back(r.proxied.p99_ms / r.direct.p99_ms);
        storm.push_back(r.proxied.storm_seconds / r.direct.storm_seconds);
        // A storm too short to register a clock tick gives 0 here instead of a division by zero.
        storm_cpu.push_back(r.direct_storm_cpu > 0 ? r.proxied_storm_cpu / r.direct_storm_cpu : 0);
        idle_cpu.push_back(r.proxied.idle_cpu_percent / r.direct.idle_cpu_percent);
        all.push_back(r);
    }
    // The ratio column is the median of the per-round ratios, not the quotient of the two medians
    // beside it. Direct 1, 2, 3 and proxied 3, 2, 3 show medians 2 and 3, but a ratio of 1.000.
    auto row = [&](const std::string& what, auto direct_of, auto proxied_of, const std::vector<double>& ratios,
                   const char* unit_format) {
        std::vector<double> d, p;
        for (const ProxyRound& r : all) {
            d.push_back(direct_of(r));
            p.push_back(proxied_of(r));
        }
        std::string rounds_text;
        for (double x : ratios) rounds_text += (rounds_text.empty() ? "" : ", ") + format("%.3f", x);
        return "| " + what + " | " + format(unit_format, median_of(d)) + " | " + format(unit_format, median_of(p)) +
               " | " + format("%.3f", median_of(ratios)) + " | " + rounds_text + " |\n";
    };
    markdown = "| " + std::to_string(plan.clients) + " clients | " + (control ? "through HAProxy too" : "direct") +
               " | through HAProxy | ratio | ratio per round |\n";
    markdown += "|---|---:|---:|---:|---|\n";
    markdown += row("relay p50 (ms)", [](const ProxyRound& r) { return r.direct.p50_ms; },
                    [](const ProxyRound& r) { return r.proxied.p50_ms; }, p50, "%.2f");
    markdown += row("relay p99 (ms)", [](const ProxyRound& r) { return r.direct.p99_ms; },
                    [](const ProxyRound& r) { return r.proxied.p99_ms; }, p99, "%.2f");
    markdown += row("login storm (s)", [](const ProxyRound& r) { return r.direct.storm_seconds; },
                    [](const ProxyRound& r) { return r.proxied.storm_seconds; }, storm, "%.2f");
    markdown += row("hub CPU in the storm (s)", [](const ProxyRound& r) { return r.direct_storm_cpu; },
                    [](const ProxyRound& r) { return r.proxied_storm_cpu; }, storm_cpu, "%.2f");
    markdown += row("hub idle CPU (% of one core)", [](const ProxyRound& r) { return r.direct.idle_cpu_percent; },
                    [](const ProxyRound& r) { return r.proxied.idle_cpu_percent; }, idle_cpu, "%.1f");
    // These counts come from the last round alone, not summed, so the ratio cell stays blank.
    markdown += "| relays timed (lost) | " + std::to_string(all.back().direct.samples) + " (" +
                std::to_string(all.back().direct.missing) + ") | " + std::to_string(all.back().proxied.samples) + " (" +
                std::to_string(all.back().proxied.missing) + ") | | last round |\n";
    // One pair per round, direct before proxied, in the order the rounds ran.
    std::string reconnects;
    for (const ProxyRound& r : all)
        reconnects += (reconnects.empty() ? "" : ", ") + std::to_string(r.direct_reconnects) + " / " +
                      std::to_string(r.proxied_reconnects);
    markdown += "| clients reconnected in the storm | | | | " + reconnects + " |\n";
    std::vector<double> haproxy;
    for (const ProxyRound& r : all) haproxy.push_back(r.haproxy_idle_cpu);
    markdown += "\nHAProxy's own idle CPU: " + format("%.1f", median_of(haproxy)) + " % of one core (median).\n";
    return "";
}

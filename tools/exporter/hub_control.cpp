// The exporter's one command to the hub's control socket, and its metrics.
#include "hub_control.h"

#include "platform/control.h"
#include "platform/net.h"

#include <cstdlib>

// Fetches the hub's draining state and ban count over its control socket and turns them into
// gauges. ask_control_info connects, sends its request, gathers bytes up to the first empty line
// and hands that part to parse_control_info. A failed connection, a short send or a reply cut off
// early all end as a default ControlInfo, whose answered is false. add_control_metrics reads that
// flag to decide which gauges to emit.
ControlInfo parse_control_info(const std::string& reply) {
    ControlInfo info;
    bool have_draining = false, have_bans = false;
    size_t start = 0;
    while (start < reply.size()) {
        size_t end = reply.find('\n', start);
        // A last line without its newline is dropped, since it may have been cut short.
        if (end == std::string::npos) break;
        std::string line = reply.substr(start, end - start);
        start = end + 1;
        if (line == "draining: yes" || line == "draining: no") {
            info.draining = line == "draining: yes";
            // Tracked apart from the value, because "no" equals the default and would otherwise
            // look like a missing line.
            have_draining = true;
        } else if (line.rfind("bans: ", 0) == 0 && line.size() > 6 &&
                   line.find_first_not_of("0123456789", 6) == std::string::npos) {
            info.bans = strtod(line.c_str() + 6, nullptr);
            have_bans = true;
        }
    }
    info.answered = have_draining && have_bans;
    return info;
}

ControlInfo ask_control_info(const std::string& path, int timeout_ms) {
    std::string problem;
    Socket s = control_connect(path, timeout_ms, problem);
    if (s == INVALID_SOCKET_HANDLE) return {};
    static const char COMMAND[] = "show info\nquit\n";
    std::string reply;
    if (net_send(s, COMMAND, sizeof COMMAND - 1) == static_cast<long>(sizeof COMMAND - 1)) {
        char buffer[4096];
        // The reply is a few short lines; the hub closes after quit.
        for (int reads = 0; reads < 16 && reply.find("\n\n") == std::string::npos; ++reads) {
            // The timeout applies to one receive, so a slow hub can hold this loop for up to 16 of
            // them.
            long n = net_recv(s, buffer, sizeof buffer);
            if (n <= 0) break;
            reply.append(buffer, static_cast<size_t>(n));
        }
    }
    net_close(s);
    size_t end = reply.find("\n\n");
    // end + 1 keeps the first of the two newlines, without which the parser would skip the last
    // line.
    return end == std::string::npos ? ControlInfo{} : parse_control_info(reply.substr(0, end + 1));
}

static prometheus::MetricFamily gauge(const std::string& name, const std::string& help, double value) {
    prometheus::MetricFamily family;
    family.name = name;
    family.help = help;
    family.type = prometheus::MetricType::Gauge;
    prometheus::ClientMetric sample;
    sample.gauge.value = value;
    family.metric.push_back(sample);
    return family;
}

void add_control_metrics(const ControlInfo& info, std::vector<prometheus::MetricFamily>& out) {
    out.push_back(gauge("solvantrix_hub_control_up",
                        "1 when the hub's control socket (the exporter's --control) answered, else 0.",
                        info.answered ? 1 : 0));
    // Left out rather than exported as 0, which would read as a hub with no bans.
    if (!info.answered) return;
    out.push_back(gauge("solvantrix_hub_draining", "1 while an operator drains the hub (drain on), else 0.",
                        info.draining ? 1 : 0));
    out.push_back(gauge("solvantrix_hub_bans", "Bans the hub holds, of every kind.", info.bans));
}

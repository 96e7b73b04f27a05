// What the hub's control socket tells the exporter at each scrape: whether
// the hub is draining and how many bans it holds ("show info").
#pragma once

#include <prometheus/metric_family.h>
#include <string>
#include <vector>

struct ControlInfo {
    bool answered = false;  // the socket gave a complete "show info"
    bool draining = false;
    double bans = 0;
};

// Reads the lines of a "show info" reply; answered when both lines were in it.
ControlInfo parse_control_info(const std::string& reply);
// Asks the hub at the socket path, waiting at most timeout_ms per receive.
ControlInfo ask_control_info(const std::string& path, int timeout_ms);
// solvantrix_hub_control_up, and when it is 1 solvantrix_hub_draining and
// solvantrix_hub_bans.
void add_control_metrics(const ControlInfo& info, std::vector<prometheus::MetricFamily>& out);

// The exporter's metrics: the status page's counts as Prometheus metric
// families, and the Collectable that reads the page at every scrape.
#pragma once

#include "status_read.h"

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <string>
#include <vector>

// Every metric name the exporter can produce, in the order it writes them.
extern const std::vector<std::string> EXPORTED_METRICS;

// How many series the players' choices can make: game and group names are
// theirs (a client may invent product codes, and every code becomes a
// game). The games with most players get series of their own, the rest are
// summed into one game="(other games)" series; likewise the groups of each
// game that has series, into group="(other groups)". Totals stay exact.
struct SeriesLimits {
    size_t max_games = 50;
    size_t max_groups = 10;  // per game; 0: no group series at all
};

// solvantrix_hub_up 0 alone when page_error is set; otherwise up 1 and the
// counts, with the page's age in seconds.
std::vector<prometheus::MetricFamily> hub_metrics(const std::string& page_error, const HubCounts& counts,
                                                  double page_age_seconds, const SeriesLimits& limits = {});

// Reads, checks and counts the page at path, now seconds since the epoch.
std::vector<prometheus::MetricFamily> scrape_status_page(const std::string& path, double now,
                                                         const SeriesLimits& limits = {});

// solvantrix_hub_port_listening for a probe's result (hub_port_listening);
// nothing when the probe knows nothing (-1).
void add_port_listening(int listening, std::vector<prometheus::MetricFamily>& out);

// Registered with the Exposer: holds the page's path, the hub's address
// and the limits; the scrapes of several server threads take turns.
class StatusPageCollectable : public prometheus::Collectable {
public:
    StatusPageCollectable(std::string path, std::string hub_host, unsigned hub_port, SeriesLimits limits,
                          std::string control_path = "")
        : path_(std::move(path)), hub_host_(std::move(hub_host)), hub_port_(hub_port), limits_(limits),
          control_path_(std::move(control_path)) {}
    std::vector<prometheus::MetricFamily> Collect() const override;

private:
    std::string path_;
    std::string hub_host_;
    unsigned hub_port_;
    SeriesLimits limits_;
    std::string control_path_;
};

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

// solvantrix_hub_up 0 alone when page_error is set; otherwise up 1 and the
// counts, with the page's age in seconds.
std::vector<prometheus::MetricFamily> hub_metrics(const std::string& page_error, const HubCounts& counts,
                                                  double page_age_seconds);

// Reads, checks and counts the page at path, now seconds since the epoch.
std::vector<prometheus::MetricFamily> scrape_status_page(const std::string& path, double now);

// Registered with the Exposer: holds the page's path and nothing else, so
// concurrent scrapes share no state.
class StatusPageCollectable : public prometheus::Collectable {
public:
    explicit StatusPageCollectable(std::string path) : path_(std::move(path)) {}
    std::vector<prometheus::MetricFamily> Collect() const override;

private:
    std::string path_;
};

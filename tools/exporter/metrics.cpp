// Building the metric families from the page's counts. The text format and
// its escaping are the library's serializer's business.
#include "metrics.h"

#include <chrono>

using prometheus::ClientMetric;
using prometheus::MetricFamily;

const std::vector<std::string> EXPORTED_METRICS = {
    "solvantrix_hub_up",
    "solvantrix_hub_users",
    "solvantrix_hub_waiting_users",
    "solvantrix_hub_game_players",
    "solvantrix_hub_game_groups",
    "solvantrix_hub_game_groupless_players",
    "solvantrix_hub_group_players",
    "solvantrix_hub_status_page_age_seconds",
};

static MetricFamily gauge_family(const std::string& name, const std::string& help) {
    MetricFamily family;
    family.name = name;
    family.help = help;
    family.type = prometheus::MetricType::Gauge;
    return family;
}

static void add_sample(MetricFamily& family, double value, std::vector<ClientMetric::Label> labels = {}) {
    ClientMetric sample;
    sample.label = std::move(labels);
    sample.gauge.value = value;
    family.metric.push_back(std::move(sample));
}

static MetricFamily single(const std::string& name, const std::string& help, double value) {
    MetricFamily family = gauge_family(name, help);
    add_sample(family, value);
    return family;
}

static void add_game_families(const HubCounts& counts, std::vector<MetricFamily>& out) {
    MetricFamily players = gauge_family("solvantrix_hub_game_players", "Players logged in to a game.");
    MetricFamily groups = gauge_family("solvantrix_hub_game_groups", "Groups open in a game.");
    MetricFamily groupless =
        gauge_family("solvantrix_hub_game_groupless_players", "Players of a game that are in no group.");
    MetricFamily members = gauge_family("solvantrix_hub_group_players", "Members of a group.");
    for (const auto& [name, game] : counts.games) {
        add_sample(players, static_cast<double>(game.players), {{"game", name}});
        add_sample(groups, static_cast<double>(game.groups), {{"game", name}});
        add_sample(groupless, static_cast<double>(game.groupless), {{"game", name}});
        for (const auto& [group, count] : game.group_players)
            add_sample(members, static_cast<double>(count), {{"game", name}, {"group", group}});
    }
    out.push_back(std::move(players));
    out.push_back(std::move(groups));
    out.push_back(std::move(groupless));
    out.push_back(std::move(members));
}

std::vector<MetricFamily> hub_metrics(const std::string& page_error, const HubCounts& counts,
                                      double page_age_seconds) {
    std::vector<MetricFamily> out;
    out.push_back(single("solvantrix_hub_up", "1 when the hub's status page was read and is a whole status page, else 0.",
                         page_error.empty() ? 1 : 0));
    if (!page_error.empty()) return out;
    out.push_back(single("solvantrix_hub_users", "Users connected to the hub, logged in or not.",
                         static_cast<double>(counts.users)));
    out.push_back(single("solvantrix_hub_waiting_users", "Connected users that are not logged in to a game.",
                         static_cast<double>(counts.waiting)));
    add_game_families(counts, out);
    out.push_back(single("solvantrix_hub_status_page_age_seconds",
                         "Seconds since the hub last wrote its status page; grows while the hub is stopped.",
                         page_age_seconds));
    return out;
}

std::vector<MetricFamily> scrape_status_page(const std::string& path, double now) {
    PageFile page;
    HubCounts counts;
    std::string error = read_page_file(path, MAX_STATUS_PAGE_BYTES, page);
    if (error.empty()) error = parse_status_page(page.text, counts);
    return hub_metrics(error, counts, now - page.modified);
}

std::vector<MetricFamily> StatusPageCollectable::Collect() const {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return scrape_status_page(path_, std::chrono::duration<double>(since).count());
}

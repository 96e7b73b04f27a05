// Building the metric families from the page's counts. The text format and
// its escaping are the library's serializer's business.
#include "metrics.h"

#include "hub_control.h"
#include "hub_probe.h"

#include <algorithm>
#include <chrono>
#include <mutex>

using prometheus::ClientMetric;
using prometheus::MetricFamily;

// The names are typed by hand here and again where hub_metrics, GameFamilies and
// add_port_listening build the families, so a metric added, renamed or moved there needs the same
// change in this list.
const std::vector<std::string> EXPORTED_METRICS = {
    "solvantrix_hub_up",
    "solvantrix_hub_users",
    "solvantrix_hub_waiting_users",
    "solvantrix_hub_games",
    "solvantrix_hub_other_games",
    "solvantrix_hub_game_players",
    "solvantrix_hub_game_groups",
    "solvantrix_hub_game_groupless_players",
    "solvantrix_hub_group_players",
    "solvantrix_hub_status_page_age_seconds",
    "solvantrix_hub_port_listening",
    "solvantrix_hub_control_up",
    "solvantrix_hub_draining",
    "solvantrix_hub_bans",
};

// The family starts without samples and may stay so: with max_groups 0 the group family goes out
// empty.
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

using GameEntry = std::pair<const std::string, GameCounts>;

// Entries ranked by a count, highest first; the map's order (by label)
// breaks ties, so a scrape of the same page always picks the same ones.
template <typename Entry, typename Count>
static std::vector<const Entry*> ranked(const std::map<std::string, typename Entry::second_type>& entries,
                                        const std::string& reserved, Count count) {
    // The pointers lead into the caller's map, so they hold as long as that map lives and keeps
    // its entries.
    std::vector<const Entry*> out;
    // Entry has to be the map's exact value type, with its const key. With any other pair type e
    // would be bound to a converted temporary, and the stored address would dangle.
    for (const Entry& e : entries)
        if (e.first != reserved) out.push_back(&e);
    // With counts a 5, b 9, c 5 the order is b, a, c: the sort must be stable for a to stay before
    // c.
    std::stable_sort(out.begin(), out.end(), [&](const Entry* a, const Entry* b) { return count(*a) > count(*b); });
    return out;
}

static void fold_game(const GameCounts& game, GameCounts& other) {
    // An entry can stand for several games of one name, so its own count is added rather than 1.
    other.games += game.games;
    other.players += game.players;
    other.groups += game.groups;
    other.groupless += game.groupless;
    // Group names are lost here: groups of 3 and 4 members become one entry of 7. A game without
    // groups adds no entry.
    for (const auto& [group, members] : game.group_players) other.group_players[OTHER_GROUPS] += members;
}

// The games that get series, by label, and the rest summed in other.
static std::map<std::string, GameCounts> shown_games(const HubCounts& counts, size_t max_games, GameCounts& other) {
    std::map<std::string, GameCounts> shown;
    // game_label gives this label to games whose names imitate a reserved one. They go straight
    // into the sum, so they take none of the max_games places.
    auto it = counts.games.find(OTHER_GAMES);
    if (it != counts.games.end()) fold_game(it->second, other);
    std::vector<const GameEntry*> order =
        ranked<GameEntry>(counts.games, OTHER_GAMES, [](const GameEntry& e) { return e.second.players; });
    for (size_t i = 0; i < order.size(); ++i) {
        // With max_games 2 and players 9, 5, 5, 1 the first two entries are kept and the others
        // add 6 players to other. A limit of 0 sums every game.
        if (i < max_games) shown.insert(*order[i]);
        else fold_game(order[i]->second, other);
    }
    return shown;
}

// A game's groups that get series, by name, with the rest under OTHER_GROUPS.
static std::map<std::string, uint64_t> shown_groups(const std::map<std::string, uint64_t>& groups,
                                                    size_t max_groups) {
    using GroupEntry = std::pair<const std::string, uint64_t>;
    std::map<std::string, uint64_t> shown;
    // Zero drops the summed group series too, which the loop below would otherwise fill with every
    // group.
    if (max_groups == 0) return shown;
    auto it = groups.find(OTHER_GROUPS);
    // fold_game leaves its sum under this key, and a group on the page may bear the same text.
    // Either way the entry is carried over without being ranked.
    if (it != groups.end()) shown[OTHER_GROUPS] += it->second;
    std::vector<const GroupEntry*> order =
        ranked<GroupEntry>(groups, OTHER_GROUPS, [](const GroupEntry& e) { return e.second; });
    for (size_t i = 0; i < order.size(); ++i) {
        // With max_groups 2 and groups of 4, 3, 2 and 1 members, the first two keep their names
        // and OTHER_GROUPS gets 3.
        if (i < max_groups) shown.insert(*order[i]);
        else shown[OTHER_GROUPS] += order[i]->second;
    }
    return shown;
}

// The samples of one metric belong in one family, so these four stay open while add_game_samples
// goes through the games and are handed on once at the end.
struct GameFamilies {
    MetricFamily players = gauge_family("solvantrix_hub_game_players", "Players logged in to a game.");
    MetricFamily groups = gauge_family("solvantrix_hub_game_groups", "Groups open in a game.");
    MetricFamily groupless =
        gauge_family("solvantrix_hub_game_groupless_players", "Players of a game that are in no group.");
    MetricFamily members = gauge_family("solvantrix_hub_group_players", "Members of a group.");
};

static void add_game_samples(const std::string& label, const GameCounts& game, size_t max_groups, GameFamilies& f) {
    add_sample(f.players, static_cast<double>(game.players), {{"game", label}});
    // This counts every group whatever max_groups says. Two groups of one name count as 2 here but
    // share a single member series.
    add_sample(f.groups, static_cast<double>(game.groups), {{"game", label}});
    add_sample(f.groupless, static_cast<double>(game.groupless), {{"game", label}});
    // OTHER_GROUPS comes last, wherever its text sorts among the names.
    std::map<std::string, uint64_t> groups = shown_groups(game.group_players, max_groups);
    for (const auto& [group, count] : groups)
        if (group != OTHER_GROUPS) add_sample(f.members, static_cast<double>(count), {{"game", label}, {"group", group}});
    // The entry is missing when no group had to be summed, and then no sample of 0 is made up for
    // it.
    auto other = groups.find(OTHER_GROUPS);
    if (other != groups.end())
        add_sample(f.members, static_cast<double>(other->second), {{"game", label}, {"group", OTHER_GROUPS}});
}

static void add_game_families(const HubCounts& counts, const SeriesLimits& limits, std::vector<MetricFamily>& out) {
    // shown_games fills this as a side result, so it has to run before other.games is read below.
    GameCounts other;
    std::map<std::string, GameCounts> shown = shown_games(counts, limits.max_games, other);
    // The number of labels would be too low here, since games that share a name have one entry in
    // counts.games.
    out.push_back(single("solvantrix_hub_games", "Games on the status page, each counted once.",
                         static_cast<double>(counts.game_elements)));
    out.push_back(single("solvantrix_hub_other_games",
                         "Games summed into the game=\"(other games)\" series, beyond the exporter's --max-games.",
                         static_cast<double>(other.games)));
    GameFamilies f;
    for (const auto& [label, game] : shown) add_game_samples(label, game, limits.max_groups, f);
    // The test is on games, not players, so summed games that stand empty still show up with 0
    // players. ranked kept this label out of shown, so its label set cannot appear twice.
    if (other.games > 0) add_game_samples(OTHER_GAMES, other, limits.max_groups, f);
    // The order of these four follows EXPORTED_METRICS.
    out.push_back(std::move(f.players));
    out.push_back(std::move(f.groups));
    out.push_back(std::move(f.groupless));
    out.push_back(std::move(f.members));
}

std::vector<MetricFamily> hub_metrics(const std::string& page_error, const HubCounts& counts,
                                      double page_age_seconds, const SeriesLimits& limits) {
    std::vector<MetricFamily> out;
    out.push_back(single("solvantrix_hub_up", "1 when the hub's status page was read and is a whole status page, else 0.",
                         page_error.empty() ? 1 : 0));
    // parse_status_page can fail halfway and leave part of the games counted, so nothing from
    // counts may go out beside an error.
    if (!page_error.empty()) return out;
    out.push_back(single("solvantrix_hub_users", "Users connected to the hub, logged in or not.",
                         static_cast<double>(counts.users)));
    out.push_back(single("solvantrix_hub_waiting_users", "Connected users that are not logged in to a game.",
                         static_cast<double>(counts.waiting)));
    add_game_families(counts, limits, out);
    out.push_back(single("solvantrix_hub_status_page_age_seconds",
                         "Seconds since the hub last wrote its status page; grows while the hub is stopped.",
                         page_age_seconds));
    return out;
}

std::vector<MetricFamily> scrape_status_page(const std::string& path, double now, const SeriesLimits& limits) {
    PageFile page;
    HubCounts counts;
    std::string error = read_page_file(path, MAX_STATUS_PAGE_BYTES, page);
    if (error.empty()) error = parse_status_page(page.text, counts);
    // After a failed read page.modified may still be 0 and the age meaningless; hub_metrics
    // returns before it uses it.
    return hub_metrics(error, counts, now - page.modified, limits);
}

// One scrape reads and parses at a time: the largest page takes some 170
// MiB while it is parsed, and the unit's memory limit is sized for one.
static std::mutex one_scrape_at_a_time;

void add_port_listening(int listening, std::vector<MetricFamily>& out) {
    // An unknown state leaves the family out, because a 0 would claim that nothing listens.
    if (listening < 0) return;
    out.push_back(single("solvantrix_hub_port_listening",
                         "1 when a socket listens on the hub's port (the exporter's --hub-listen), else 0.",
                         listening));
}

std::vector<MetricFamily> StatusPageCollectable::Collect() const {
    // The lock is held until the method returns, so the port lookup and the control request take
    // turns as well, and a waiting scrape waits for those too.
    std::lock_guard<std::mutex> lock(one_scrape_at_a_time);
    // The system clock is needed because the age is taken against the file's modification time,
    // which counts from the same epoch. The conversion to double keeps the fractions of a second.
    auto since = std::chrono::system_clock::now().time_since_epoch();
    std::vector<MetricFamily> out = scrape_status_page(path_, std::chrono::duration<double>(since).count(), limits_);
    if (hub_port_ != 0) add_port_listening(hub_port_listening(hub_host_, hub_port_), out);
    // A hub that does not answer within a second is reported down rather
    // than holding up the scrape.
    if (!control_path_.empty()) add_control_metrics(ask_control_info(control_path_, 1000), out);
    return out;
}

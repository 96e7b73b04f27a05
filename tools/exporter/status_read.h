// Reading the hub's status page into counts: the file is read whole (with a
// size limit), checked to be a status page, and summed per game and group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// A page larger than this is refused without being parsed.
constexpr size_t MAX_STATUS_PAGE_BYTES = 16u * 1024 * 1024;

struct GameCounts {
    uint64_t games = 0;  // the page's games under this label
    uint64_t players = 0;
    uint64_t groups = 0;
    uint64_t groupless = 0;
    std::map<std::string, uint64_t> group_players;  // by group name
};

// The game label of the games that get no series of their own, and the
// group label of the groups that get none; no real game or group is
// labelled so (see game_label).
extern const std::string OTHER_GAMES;
extern const std::string OTHER_GROUPS;

struct HubCounts {
    uint64_t users = 0;
    uint64_t waiting = 0;  // connected, but in no game
    uint64_t game_elements = 0;  // games on the page, each counted once
    // By game label (see game_label): games that share a name are summed,
    // since a label set may appear only once in a scrape.
    std::map<std::string, GameCounts> games;
};

// The label of the page's game at position (1 for the oldest game, the last
// on the page): its display name; for a game without one, "(unnamed N)" by
// that position, since the page then carries neither name nor code; and
// OTHER_GAMES for a name that would look like one of these two.
std::string game_label(const std::string& name, uint64_t position);

// The counts of the page's text; returns what is wrong with it, empty when
// it is a status page.
std::string parse_status_page(const std::string& text, HubCounts& counts);

struct PageFile {
    std::string text;
    double modified = 0;  // seconds since the epoch
};

// Reads a regular file of at most max_bytes, never through a symbolic link
// and never waiting on a FIFO; returns the reason it could not, empty on
// success.
std::string read_page_file(const std::string& path, size_t max_bytes, PageFile& page);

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
    uint64_t players = 0;
    uint64_t groups = 0;
    uint64_t groupless = 0;
    std::map<std::string, uint64_t> group_players;  // by group name
};

struct HubCounts {
    uint64_t users = 0;
    uint64_t waiting = 0;  // connected, but in no game
    // By display name: games that share a name are summed, since a label set
    // may appear only once in a scrape.
    std::map<std::string, GameCounts> games;
};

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

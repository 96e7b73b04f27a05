// Reading and checking the status page. Anything that is not a whole,
// well-formed page of the hub's own shape is refused with a reason.
#include "status_read.h"

#include "status/utf8.h"

#include <cerrno>
#include <fcntl.h>
#include <pugixml.hpp>
#include <sys/stat.h>
#include <unistd.h>

// A count attribute: decimal digits only, at most 18 of them (no sign, no
// spaces, no overflow).
static bool read_count(const pugi::xml_node& node, const char* attribute, uint64_t& value) {
    pugi::xml_attribute a = node.attribute(attribute);
    const char* s = a.value();
    if (!a || !*s) return false;
    value = 0;
    for (int digits = 0; *s; ++s, ++digits) {
        if (*s < '0' || *s > '9' || digits == 18) return false;
        value = value * 10 + static_cast<uint64_t>(*s - '0');
    }
    return true;
}

// The page names nothing that Prometheus could not take as a label value.
static bool valid_utf8(const std::string& text) {
    const uint8_t* s = reinterpret_cast<const uint8_t*>(text.c_str());
    const uint8_t* end = s + text.size();
    while (s < end) {
        size_t length = *s ? utf8_sequence_length(s) : 0;
        if (length == 0) return false;
        s += length;
    }
    return true;
}

// The hub writes the players in no group as a group named "Groupless"
// without members; a real group of that name always has its members listed.
static bool is_groupless_entry(const pugi::xml_node& group) {
    return std::string(group.attribute("name").value()) == "Groupless" && !group.child("user");
}

const std::string OTHER_GAMES = "(other games)";
const std::string OTHER_GROUPS = "(other groups)";

static bool is_unnamed_label(const std::string& name) {
    const std::string head = "(unnamed ";
    if (name.size() <= head.size() + 1 || name.compare(0, head.size(), head) != 0 || name.back() != ')') return false;
    for (size_t i = head.size(); i + 1 < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

std::string game_label(const std::string& name, uint64_t position) {
    if (name.empty()) return "(unnamed " + std::to_string(position) + ")";
    if (name == OTHER_GAMES || is_unnamed_label(name)) return OTHER_GAMES;
    return name;
}

static std::string add_game(const pugi::xml_node& game, uint64_t position, HubCounts& counts, uint64_t& players) {
    uint64_t count = 0;
    if (!game.attribute("name") || !read_count(game, "usercount", count)) return "a game without name or usercount";
    GameCounts& totals = counts.games[game_label(game.attribute("name").value(), position)];
    ++totals.games;
    totals.players += count;
    players += count;
    for (pugi::xml_node group : game.children("group")) {
        uint64_t members = 0;
        if (!group.attribute("name") || !read_count(group, "usercount", members))
            return "a group without name or usercount";
        if (is_groupless_entry(group)) {
            totals.groupless += members;
        } else {
            ++totals.groups;
            totals.group_players[group.attribute("name").value()] += members;
        }
    }
    return "";
}

std::string parse_status_page(const std::string& text, HubCounts& counts) {
    counts = HubCounts{};
    if (!valid_utf8(text)) return "not UTF-8";
    pugi::xml_document doc;
    // Attribute values as written: the hub keeps a tab or line feed of a
    // display name as it is, and so does the label.
    unsigned options = pugi::parse_default & ~pugi::parse_wconv_attribute;
    pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
    if (!parsed) return std::string("not well-formed XML: ") + parsed.description();
    pugi::xml_node root = doc.document_element();
    if (std::string(root.name()) != "solvantrix") return "not a status page";
    if (!read_count(root, "usercount", counts.users)) return "no usercount";
    for (pugi::xml_node game = root.child("game"); game; game = game.next_sibling("game")) ++counts.game_elements;
    uint64_t players = 0, position = counts.game_elements;
    for (pugi::xml_node game : root.children("game")) {
        std::string error = add_game(game, position--, counts, players);
        if (!error.empty()) return error;
    }
    if (players > counts.users) return "more players than users";
    counts.waiting = counts.users - players;
    return "";
}

// The page is opened without following a symbolic link in its last
// component and without blocking, then judged by its descriptor: whatever
// is swapped in for it between a check and the open (a FIFO that would
// hold the open or the read, a link to another file) is what gets judged.
// Reads an open descriptor whole if it is a regular file of at most
// max_bytes, in chunks, so that a small page costs little and a growing one
// stops at the limit.
static std::string read_regular_file(int fd, size_t max_bytes, PageFile& page) {
    struct stat st;
    if (fstat(fd, &st) != 0) return "cannot be opened";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    page.text.clear();
    char chunk[65536];
    while (page.text.size() <= max_bytes) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return "cannot be read";
        if (n == 0) break;
        page.text.append(chunk, static_cast<size_t>(n));
    }
    if (page.text.size() > max_bytes) return "larger than the limit";
    page.modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    return "";
}

std::string read_page_file(const std::string& path, size_t max_bytes, PageFile& page) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return "missing";
        if (errno == ELOOP) return "a symbolic link";
        return "cannot be opened";
    }
    std::string error = read_regular_file(fd, max_bytes, page);
    close(fd);
    return error;
}

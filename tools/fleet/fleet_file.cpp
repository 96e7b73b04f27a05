// Reads the fleet file. One fact per line, words separated by blanks, '#'
// to the end of the line a comment:
//   listen ADDRESS:PORT
//   catalogue PATH
//   prometheus ADDRESS
//   threads N
//   cpus LIST
//   peer NAME ADDRESS:PORT
//   hub NAME ADDRESS:PORT [exporter ADDRESS:PORT] [status URL] [catalogue PATH]
//       [control PATH | ssh [USER@]HOST]
// Every value ends up in generated files (HAProxy's configuration, JSON,
// YAML), so each is held to a narrow form here rather than quoted there.
#include "fleet_file.h"
#include "fleet_output.h"
#include "net/address_text.h"

#include <cstdlib>
#include <set>
#include <sstream>

static std::vector<std::string> words_of(const std::string& line) {
    std::string text = line.substr(0, line.find('#'));
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// "ADDRESS:PORT" with a dotted IPv4 address and a port of 1 to 65535.
static bool parse_endpoint(const std::string& text, Endpoint& out) {
    uint8_t address[4];
    uint16_t port = 0;
    if (!parse_ipv4_endpoint(text, address, port) || port == 0) return false;
    out.address = text.substr(0, text.rfind(':'));
    out.port = port;
    return true;
}

// Names become HAProxy server and peer names and Prometheus labels.
static bool valid_name(const std::string& name) {
    if (name.empty() || name.size() > 32) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// A plain http(s) URL, or a path relative to the dashboard (the same web
// server, which needs no CORS), without the characters that JSON or a
// browser's address bar would read differently.
static bool valid_url(const std::string& url) {
    bool absolute = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
    bool relative = !url.empty() && url.find(':') == std::string::npos && url.rfind("//", 0) != 0;
    if (!absolute && !relative) return false;
    for (unsigned char c : url)
        if (c <= ' ' || c >= 127 || c == '"' || c == '\\' || c == '<' || c == '>') return false;
    return true;
}

// The peers' port carries the placement table in plain text, unsigned:
// it belongs on a private network (and behind the firewall rule the guide
// shows), never on a public address. 198.18.0.0/15 is the test networks'.
static bool private_address(const std::string& address) {
    uint8_t b[4] = {};
    parse_ipv4(address, b);
    uint32_t a = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x7f000000u, 8) || in(0x0a000000u, 8) || in(0xac100000u, 12) || in(0xc0a80000u, 16) ||
           in(0xc6120000u, 15);
}

bool valid_destination(const std::string& text) {
    if (text.empty() || text.size() > 255 || text[0] == '-') return false;
    size_t at = text.find('@');
    if (at == 0 || at + 1 == text.size() || text.find('@', at + 1) != std::string::npos) return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                  c == '_' || c == '@';
        if (!ok) return false;
    }
    return true;
}

uint32_t server_id_for(const std::string& name) {
    uint32_t hash = 2166136261u;  // FNV-1a
    for (unsigned char c : name) {
        hash ^= c;
        hash *= 16777619u;
    }
    // HAProxy's ids are positive 31-bit numbers.
    return (hash & 0x7fffffffu) | 1u;
}

// HAProxy's own limit is the machine's cores; past 64 a fleet file more
// likely holds a slip than a machine that size.
static const int MAX_THREADS = 64;

static bool parse_threads(const std::string& text, int& out) {
    if (text.empty() || text.size() > 2 || text[0] == '0') return false;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n > MAX_THREADS) return false;
    out = n;
    return true;
}

// A CPU number as the kernel numbers them: digits, no leading zero.
static bool parse_cpu(const std::string& text, int& out) {
    if (text.empty() || text.size() > 4 || (text[0] == '0' && text.size() > 1)) return false;
    out = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

// "6-11" or "0,2,4-7", as taskset -c takes them, in rising order with no CPU
// twice; kept as HAProxy's cpu-map takes them, one set after another.
static bool parse_cpus(const std::string& text, std::string& sets, int& count) {
    sets.clear();
    count = 0;
    int last = -1;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t dash = item.find('-');
        int low = 0, high = 0;
        if (!parse_cpu(item.substr(0, dash), low)) return false;
        high = low;
        if (dash != std::string::npos && !parse_cpu(item.substr(dash + 1), high)) return false;
        if (low <= last || high < low) return false;
        count += high - low + 1;
        last = high;
        sets += (sets.empty() ? "" : " ") + item;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return count <= MAX_THREADS;
}

static std::string at(int line, const std::string& reason) { return std::to_string(line) + ": " + reason; }

static std::string parse_hub(const std::vector<std::string>& words, int line, FleetHub& hub) {
    if (words.size() < 3) return at(line, "hub needs a name and ADDRESS:PORT");
    if (!valid_name(words[1])) return at(line, "hub name \"" + words[1] + "\" is not 1 to 32 letters, digits, - or _");
    hub.name = words[1];
    hub.line = line;
    if (!parse_endpoint(words[2], hub.game))
        return at(line, "\"" + words[2] + "\" is not an IPv4 ADDRESS:PORT");
    std::set<std::string> seen;
    for (size_t i = 3; i < words.size(); i += 2) {
        const std::string& key = words[i];
        if (key != "exporter" && key != "status" && key != "catalogue" && key != "control" && key != "ssh")
            return at(line, "unknown hub setting \"" + key + "\" (exporter, status, catalogue, control or ssh)");
        if (!seen.insert(key).second) return at(line, key + " given twice");
        if (i + 1 == words.size()) return at(line, key + " needs a value");
        const std::string& value = words[i + 1];
        if (key == "exporter") {
            if (!parse_endpoint(value, hub.exporter))
                return at(line, "exporter \"" + value + "\" is not an IPv4 ADDRESS:PORT");
            hub.has_exporter = true;
        } else if (key == "status") {
            if (!valid_url(value)) return at(line, "status \"" + value + "\" is not a plain http:// or https:// URL or a relative path");
            hub.status_url = value;
        } else if (key == "ssh") {
            if (!valid_destination(value))
                return at(line, "ssh \"" + value + "\" is not [USER@]HOST of letters, digits, '.', '-' and '_'");
            hub.ssh_destination = value;
        } else {
            if (!plain_path(value))
                return at(line, key + " path \"" + value + "\" has a control character, a quote or a backslash");
            (key == "control" ? hub.control_path : hub.catalogue_path) = value;
        }
    }
    // Over ssh the hub's machine names its own socket, in its forced command.
    if (!hub.ssh_destination.empty() && !hub.control_path.empty())
        return at(line, "control is for a hub on this machine; over ssh the hub machine's key names its socket");
    if (!hub.ssh_destination.empty() && hub.catalogue_path.rfind('/', 0) != 0)
        return at(line, "ssh needs the catalogue's absolute path on that machine");
    hub.server_id = server_id_for(hub.name);
    return "";
}

// The checks across lines: unique names, addresses and ids.
static std::string check_whole(const Fleet& fleet) {
    if (fleet.catalogue_path.empty()) return "0: no catalogue line";
    if (fleet.hubs.empty()) return "0: no hub line";
    std::set<std::string> names, games;
    std::set<uint32_t> ids;
    for (const FleetHub& hub : fleet.hubs) {
        if (!names.insert(hub.name).second) return at(hub.line, "a second hub named " + hub.name);
        std::string game = hub.game.address + ":" + std::to_string(hub.game.port);
        if (!games.insert(game).second) return at(hub.line, "a second hub at " + game);
        if (!ids.insert(hub.server_id).second)
            return at(hub.line, "hub name " + hub.name + " hashes to the id of an earlier hub; choose another name");
    }
    std::set<std::string> peers;
    for (const FleetPeer& peer : fleet.peers)
        if (!peers.insert(peer.name).second) return at(peer.line, "a second peer named " + peer.name);
    return "";
}

std::string parse_fleet(const std::string& text, Fleet& fleet) {
    fleet = Fleet{};
    std::istringstream in(text);
    bool listen_seen = false;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> words = words_of(line);
        if (words.empty()) continue;
        const std::string& key = words[0];
        if (key == "listen") {
            if (listen_seen) return at(number, "listen given twice");
            if (words.size() != 2 || !parse_endpoint(words[1], fleet.listen))
                return at(number, "listen needs one IPv4 ADDRESS:PORT");
            listen_seen = true;
        } else if (key == "catalogue") {
            if (!fleet.catalogue_path.empty()) return at(number, "catalogue given twice");
            if (words.size() != 2 || !plain_path(words[1])) return at(number, "catalogue needs one PATH");
            fleet.catalogue_path = words[1];
        } else if (key == "prometheus") {
            if (!fleet.prometheus.empty()) return at(number, "prometheus given twice");
            uint8_t parsed[4];
            if (words.size() != 2 || !parse_ipv4(words[1], parsed))
                return at(number, "prometheus needs the one IPv4 ADDRESS it scrapes from");
            fleet.prometheus = words[1];
        } else if (key == "threads") {
            if (fleet.threads_given) return at(number, "threads given twice");
            if (words.size() != 2 || !parse_threads(words[1], fleet.threads))
                return at(number, "threads needs one number of HAProxy's threads, 1 to " + std::to_string(MAX_THREADS));
            fleet.threads_given = true;
        } else if (key == "cpus") {
            if (fleet.cpu_count) return at(number, "cpus given twice");
            if (words.size() != 2 || !parse_cpus(words[1], fleet.cpu_sets, fleet.cpu_count))
                return at(number, "cpus needs one list of CPUs in rising order, such as 6-11 or 0,2,4-7, at most " +
                                      std::to_string(MAX_THREADS));
            fleet.cpus_line = number;
        } else if (key == "peer") {
            FleetPeer peer;
            peer.line = number;
            if (words.size() != 3) return at(number, "peer needs a name and ADDRESS:PORT");
            if (!valid_name(words[1]))
                return at(number, "peer name \"" + words[1] + "\" is not 1 to 32 letters, digits, - or _");
            if (!parse_endpoint(words[2], peer.endpoint))
                return at(number, "\"" + words[2] + "\" is not an IPv4 ADDRESS:PORT");
            if (!private_address(peer.endpoint.address))
                return at(number, "peer " + words[1] + " at " + peer.endpoint.address +
                                      ": the peers' port is unencrypted; give it a private address (10/8, 172.16/12, 192.168/16)");
            peer.name = words[1];
            fleet.peers.push_back(peer);
        } else if (key == "hub") {
            FleetHub hub;
            std::string error = parse_hub(words, number, hub);
            if (!error.empty()) return error;
            fleet.hubs.push_back(hub);
        } else {
            return at(number, "unknown keyword \"" + key + "\" (listen, catalogue, prometheus, threads, cpus, peer or hub)");
        }
    }
    // A thread for each CPU named, unless the threads line says otherwise;
    // then the two must agree, as HAProxy binds them one to one.
    if (fleet.cpu_count && !fleet.threads_given) fleet.threads = fleet.cpu_count;
    if (fleet.cpu_count && fleet.cpu_count != fleet.threads)
        return at(fleet.cpus_line, "cpus names " + std::to_string(fleet.cpu_count) + " CPUs for " +
                                       std::to_string(fleet.threads) + " threads; name one for each thread");
    return check_whole(fleet);
}

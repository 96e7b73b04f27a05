// The players of the fleet test: thousands of real clients, each from its
// own source address, driven through HAProxy to the fleet's hubs. Runs in
// the client machine's network namespace; reads the hubs' pages and logs
// from their working directories and asks tests/fleet/run.sh (FLEET_CTL)
// to kill, start and add hubs and to reload the proxy.
#include "child_process.h"
#include "protocol/packets.h"
#include "test_socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

static int failures = 0;

static void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stdout, "FAIL: ");
    vfprintf(stdout, format, args);
    fputc('\n', stdout);
    va_end(args);
    ++failures;
}

static void note(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void note(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    fputc('\n', stdout);
    va_end(args);
}

static double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- Configuration from the environment -------------------------------

struct HubDir {
    std::string name;
    std::string dir;
};

static std::string env_or_die(const char* name) {
    const char* value = getenv(name);
    if (!value || !*value) {
        fprintf(stderr, "fleet_players: %s is not set\n", name);
        exit(2);
    }
    return value;
}

static std::vector<HubDir> parse_hub_dirs(const std::string& text) {
    std::vector<HubDir> hubs;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(start, end - start);
        size_t colon = item.find(':');
        hubs.push_back({item.substr(0, colon), item.substr(colon + 1)});
        start = end + 1;
    }
    return hubs;
}

static std::vector<HubDir> hubs;  // every hub that may run, hub4 included
static sockaddr_in proxy_address{};
static std::string ctl;

// A control command of the runner (FLEET_CTL and its arguments, as a shell
// line); 10 minutes at most, as long as the whole run may take.
static const int CTL_TIMEOUT_MS = 600000;

static void run_ctl(const std::string& arguments) {
    note("-- %s", arguments.c_str());
    if (run_child({"/bin/sh", "-c", ctl + " " + arguments}, ChildOptions{}, CTL_TIMEOUT_MS) != 0)
        fail("control command failed: %s", arguments.c_str());
}

static std::string read_text(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return "";
    std::string text;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    fclose(f);
    return text;
}

// ---- The hubs' pages ----------------------------------------------------

struct Page {
    bool whole = false;
    unsigned users = 0;
    std::map<std::string, unsigned> games;  // display name -> players
};

static unsigned attribute_number(const std::string& text, size_t from) {
    size_t at = text.find("usercount=\"", from);
    return at == std::string::npos ? 0 : static_cast<unsigned>(strtoul(text.c_str() + at + 11, nullptr, 10));
}

// The hub rewrites its page in place, so a read may catch it half written:
// only a page that ends with its closing tag counts.
static Page read_page(const HubDir& hub) {
    Page page;
    std::string text = read_text(hub.dir + "/www/status.xml");
    if (text.size() < 13 || text.compare(text.size() - 13, 13, "</solvantrix>") != 0) return page;
    page.whole = true;
    size_t root = text.find("<solvantrix usercount=\"");
    page.users = attribute_number(text, root);
    for (size_t at = text.find("\t<game name=\""); at != std::string::npos; at = text.find("\t<game name=\"", at + 1)) {
        size_t name_start = at + 13;
        size_t name_end = text.find('"', name_start);
        page.games[text.substr(name_start, name_end - name_start)] = attribute_number(text, name_end);
    }
    return page;
}

static Page read_whole_page(const HubDir& hub) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        Page page = read_page(hub);
        if (page.whole) return page;
        usleep(5000);
    }
    return Page{};
}

static std::string hub_log(const HubDir& hub) { return read_text(hub.dir + "/hub.log"); }

// ---- Players ------------------------------------------------------------

struct Player {
    int index = 0;
    int fd = -1;
    uint32_t source = 0;  // host byte order
    std::string code;     // as sent
    int game = -1;        // index into games
    std::string nickname;
    MacAddress mac{};
    Bytes in;
    bool closed = false;
    bool connecting = false;
    bool logged_in = false;
    std::string why;  // how the connection ended, for the report  // its login is sent: pings keep it from the idle limit
    Clock::time_point read_at{};  // when the last bytes arrived (the wake-up that read them)
    std::string group;
    sockaddr_in target{};  // the proxy, or in the benchmark a hub direct
    int hub = -1;          // in the benchmark: the hub it plays on
};

static std::vector<Player> players;

static Ipv4Address wire_ip(uint32_t host_order) {
    Ipv4Address ip;
    uint32_t n = htonl(host_order);
    memcpy(ip.bytes, &n, 4);
    return ip;
}

static std::string ip_text(uint32_t host_order) {
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", host_order >> 24, (host_order >> 16) & 255, (host_order >> 8) & 255,
             host_order & 255);
    return text;
}

// Client addresses: 198.19.0.1 upwards, 250 to a /24.
static uint32_t client_source(int index) {
    return (198u << 24) | (19u << 16) | (static_cast<uint32_t>(index / 250) << 8) | static_cast<uint32_t>(index % 250 + 1);
}

static Nickname nickname_field(const std::string& text) {
    Nickname n{};
    memcpy(n.bytes, text.data(), std::min(text.size(), sizeof n.bytes));
    return n;
}

static ProductCode code_field(const std::string& text) {
    ProductCode c{};
    memcpy(c.bytes, text.data(), std::min(text.size(), sizeof c.bytes));
    return c;
}

static GroupName group_field(const std::string& text) {
    GroupName g{};
    memcpy(g.bytes, text.data(), std::min(text.size(), sizeof g.bytes));
    return g;
}

template <typename Packet>
static Bytes bytes_of(const Packet& packet) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&packet);
    return Bytes(p, p + sizeof packet);
}

static Player make_player(int index, const std::string& code, int game) {
    Player p;
    p.index = index;
    p.source = client_source(index);
    p.code = code;
    p.game = game;
    p.target = proxy_address;
    char nick[32];
    snprintf(nick, sizeof nick, "Player %04d", index);
    p.nickname = nick;
    p.mac = MacAddress{{0x02, 0x5A, static_cast<uint8_t>(index >> 16), static_cast<uint8_t>(index >> 8),
                        static_cast<uint8_t>(index), 0x01}};
    return p;
}

// Starts a non-blocking connect from the player's address to the proxy,
// or to the address given.
static int open_from(uint32_t source, const sockaddr_in& to = proxy_address) {
    return test_socket_start_connect_to(source, ntohl(to.sin_addr.s_addr), ntohs(to.sin_port));
}

static void send_all(Player& p, const Bytes& bytes) {
    size_t done = 0;
    auto start = Clock::now();
    while (done < bytes.size() && !p.closed) {
        ssize_t n = send(p.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (seconds_since(start) > 5) break;
            usleep(1000);
        } else {
            p.closed = true;
        }
    }
}

static void send_login(Player& p) {
    send_all(p, bytes_of(build_login_request(p.mac, nickname_field(p.nickname), code_field(p.code))));
    p.logged_in = true;
}

// The hub drops a player after 15 s of silence: every logged-in player
// pings every 5 s (a ping has no reply).
static void keep_alive() {
    static Clock::time_point last = Clock::now();
    if (seconds_since(last) < 5) return;
    last = Clock::now();
    for (Player& p : players)
        if (p.logged_in && !p.closed) send_all(p, Bytes{OP_PING});
}

// Reads whatever has arrived for every open player, for up to ms.
static void watch_probes();

// Every open player's socket is in one epoll set, its data the player's
// index, so a pass costs what is ready and not what is open.
static int epoll_set = -1;

static void watch_player(Player& p) {
    if (epoll_set < 0) epoll_set = epoll_create1(0);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLET;
    event.data.u64 = static_cast<uint64_t>(&p - players.data());
    epoll_ctl(epoll_set, EPOLL_CTL_ADD, p.fd, &event);
}

static void read_player(Player& p, Clock::time_point woken) {
    uint8_t buffer[8192];
    for (;;) {
        ssize_t n = recv(p.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            p.in.insert(p.in.end(), buffer, buffer + n);
            p.read_at = woken;
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            p.closed = true;
            p.why = n == 0 ? "closed by the other side" : std::string("receive: ") + strerror(errno);
        }
        break;
    }
}

// Reads whatever has arrived for every open player, for up to ms.
static void pump(int ms) {
    keep_alive();
    watch_probes();
    if (epoll_set < 0) {
        usleep(static_cast<useconds_t>(ms) * 1000);
        return;
    }
    epoll_event events[512];
    int n = epoll_wait(epoll_set, events, 512, ms);
    Clock::time_point woken = Clock::now();
    for (int i = 0; i < n; ++i) {
        size_t index = static_cast<size_t>(events[i].data.u64);
        if (index >= players.size()) continue;
        Player& p = players[index];
        if (p.fd < 0 || p.closed) continue;
        if (p.connecting && (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            p.connecting = false;
            if (error) {
                p.closed = true;
                p.why = std::string("connect: ") + strerror(error);
                continue;
            }
            send_login(p);
        }
        if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) read_player(p, woken);
    }
}

static void pump_for(double seconds) {
    auto start = Clock::now();
    while (seconds_since(start) < seconds) pump(20);
}

// Waits until every listed player holds at least the bytes it expects, or
// the time is up; then compares them exactly and takes them.
static void expect_bytes(const std::vector<std::pair<Player*, Bytes>>& expected, const char* what, double limit = 20) {
    auto start = Clock::now();
    for (;;) {
        bool all = true;
        for (const auto& [p, bytes] : expected)
            if (!p->closed && p->in.size() < bytes.size()) all = false;
        if (all || seconds_since(start) > limit) break;
        pump(20);
    }
    int wrong = 0;
    for (const auto& [p, bytes] : expected) {
        bool same = p->in.size() == bytes.size() && memcmp(p->in.data(), bytes.data(), bytes.size()) == 0;
        if (!same && wrong++ < 5)
            fail("%s: %s (%s) got %zu bytes%s, expected %zu", what, p->nickname.c_str(), ip_text(p->source).c_str(),
                 p->in.size(), p->closed ? " and was closed" : "", bytes.size());
        p->in.clear();
    }
    if (wrong > 5) fail("%s: %d players in all got other bytes", what, wrong);
}

static void close_player(Player& p) {
    if (p.fd >= 0) close(p.fd);
    p.fd = -1;
    p.closed = true;
}

// Connects and logs in the players [from, to), a few hundred at a time.
static void connect_players(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        Player& p = players[i];
        p.fd = open_from(p.source, p.target);
        if (p.fd < 0) {
            fail("cannot connect from %s: %s", ip_text(p.source).c_str(), strerror(errno));
            p.closed = true;
            continue;
        }
        p.connecting = true;
        watch_player(p);
        if ((i - from) % 100 == 99) pump(10);
    }
    auto start = Clock::now();
    for (;;) {
        bool pending = false;
        for (size_t i = from; i < to; ++i) pending = pending || (players[i].connecting && !players[i].closed);
        if (!pending || seconds_since(start) > 20) break;
        pump(20);
    }
}

// ---- The games ----------------------------------------------------------

struct GameSpec {
    std::string code;
    std::string name;          // display name in the fleet's catalogue
    std::string link;          // a crosslinked code that joins this game, or ""
};

static std::vector<GameSpec> games;

static void load_games() {
    // FLEET_GAMES: CODE=NAME[=LINKCODE];... as run.sh put them into the catalogue.
    std::string text = env_or_die("FLEET_GAMES");
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(start, end - start);
        GameSpec g;
        size_t a = item.find('=');
        size_t b = item.find('=', a + 1);
        g.code = item.substr(0, a);
        g.name = item.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
        if (b != std::string::npos) g.link = item.substr(b + 1);
        games.push_back(g);
        start = end + 1;
    }
}

static int game_by_name(const std::string& name) {
    for (size_t i = 0; i < games.size(); ++i)
        if (games[i].name == name) return static_cast<int>(i);
    return -1;
}

// Where each game is, from the pages: hub index per game (-1 nowhere),
// checking that no game is on two hubs.
static std::vector<int> placement(const std::vector<size_t>& running, std::vector<unsigned>* counts = nullptr) {
    std::vector<int> where(games.size(), -1);
    if (counts) counts->assign(games.size(), 0);
    for (size_t h : running) {
        Page page = read_whole_page(hubs[h]);
        for (const auto& [name, count] : page.games) {
            int g = game_by_name(name);
            if (g < 0) continue;
            if (where[g] >= 0 && where[g] != static_cast<int>(h))
                fail("game %s is split: on %s and on %s", games[g].code.c_str(), hubs[where[g]].name.c_str(),
                     hubs[h].name.c_str());
            where[g] = static_cast<int>(h);
            if (counts) (*counts)[g] += count;
        }
    }
    return where;
}

static std::vector<size_t> live_hubs = {0, 1, 2};

// Players logged in to any game, on the pages of the running hubs.
static unsigned total_playing(const std::vector<size_t>& running) {
    unsigned total = 0;
    for (size_t h : running)
        for (const auto& [name, count] : read_whole_page(hubs[h]).games) total += count;
    return total;
}

static unsigned total_users(const std::vector<size_t>& running) {
    unsigned total = 0;
    for (size_t h : running) total += read_whole_page(hubs[h]).users;
    return total;
}

static size_t count_open(const std::vector<int>& where, int hub, bool on_hub) {
    size_t n = 0;
    for (const Player& p : players)
        if (p.game >= 0 && !p.closed && ((where[p.game] == hub) == on_hub)) ++n;
    return n;
}

// ---- Phases -------------------------------------------------------------

static const size_t PLAYERS = 2500;
static const size_t GROUP_SIZE = 8;

static void log_in_everyone() {
    for (size_t i = 0; i < PLAYERS; ++i) {
        int g = static_cast<int>(i % games.size());
        // Every other player of a game with a crosslinked code sends that code.
        bool linked = !games[g].link.empty() && (i / games.size()) % 2 == 1;
        players.push_back(make_player(static_cast<int>(i), linked ? games[g].link : games[g].code, g));
    }
    auto start = Clock::now();
    connect_players(0, PLAYERS);
    while (seconds_since(start) < 60 && total_playing(live_hubs) < PLAYERS) pump(100);
    note("%zu logins in %.1f s", PLAYERS, seconds_since(start));
    size_t closed = 0;
    for (const Player& p : players) closed += p.closed;
    if (closed) fail("%zu players were closed while logging in", closed);
    int shown = 0;
    for (const Player& p : players)
        if (p.closed && shown++ < 5) note("  %s (%s, %s): %s", p.nickname.c_str(), ip_text(p.source).c_str(), p.code.c_str(), p.why.c_str());
    if (total_playing(live_hubs) != PLAYERS)
        fail("the pages hold %u players, not %zu", total_playing(live_hubs), PLAYERS);
}

// Every game on exactly one hub, with all of its players.
static std::vector<int> check_placement(const char* when) {
    std::vector<unsigned> counts;
    std::vector<int> where = placement(live_hubs, &counts);
    std::vector<unsigned> expected(games.size(), 0);
    for (const Player& p : players)
        if (p.game >= 0 && !p.closed) ++expected[p.game];
    for (size_t g = 0; g < games.size(); ++g) {
        if (expected[g] && where[g] < 0) fail("%s: game %s is on no hub", when, games[g].code.c_str());
        if (counts[g] != expected[g])
            fail("%s: game %s has %u players on the pages, %u connected", when, games[g].code.c_str(), counts[g],
                 expected[g]);
    }
    std::string line;
    for (size_t g = 0; g < games.size(); ++g)
        line += " " + games[g].code + "@" + (where[g] >= 0 ? hubs[where[g]].name : "-");
    note("%s:%s", when, line.c_str());
    return where;
}

// Groups of 8 in each game, joined one member at a time: each newcomer gets
// a PeerInfo of every member and then the HostNotice; every member gets the
// newcomer's PeerInfo. Every PeerInfo must carry the client's own address.
static std::vector<std::vector<Player*>> form_groups() {
    std::vector<std::vector<Player*>> groups;
    // By hub and game: in the benchmark's direct runs one game is played on
    // several hubs, each its own.
    std::map<std::pair<int, int>, std::vector<Player*>> by_game;
    for (Player& p : players)
        if (!p.closed) by_game[{p.hub, p.game}].push_back(&p);
    for (auto& [where, members] : by_game) {
        int g = where.second;
        for (size_t i = 0; i < members.size(); i += GROUP_SIZE) {
            std::vector<Player*> group(members.begin() + static_cast<long>(i),
                                       members.begin() + static_cast<long>(std::min(i + GROUP_SIZE, members.size())));
            char name[32];
            snprintf(name, sizeof name, "G%02dR%03d", g % 100, static_cast<int>(i / GROUP_SIZE) % 1000);
            for (Player* p : group) p->group = name;
            groups.push_back(group);
        }
    }
    auto peer_info = [](const Player* p) {
        return bytes_of(build_peer_info(nickname_field(p->nickname), p->mac, wire_ip(p->source)));
    };
    for (size_t round = 0; round < GROUP_SIZE; ++round) {
        std::vector<std::pair<Player*, Bytes>> expected;
        for (auto& group : groups) {
            if (round >= group.size()) continue;
            Player* newcomer = group[round];
            send_all(*newcomer, bytes_of(build_join_request(group_field(newcomer->group))));
            Bytes mine;
            // Members newest first, as the hub introduces them.
            for (size_t m = round; m-- > 0;) {
                Bytes b = peer_info(group[m]);
                mine.insert(mine.end(), b.begin(), b.end());
                expected.push_back({group[m], peer_info(newcomer)});
            }
            Bytes host = bytes_of(build_host_notice(group[0]->mac));
            mine.insert(mine.end(), host.begin(), host.end());
            expected.push_back({newcomer, mine});
        }
        expect_bytes(expected, "join");
    }
    note("%zu groups formed", groups.size());
    return groups;
}

// The host of each listed group says something; every other member gets it.
static void chat_in(const std::vector<std::vector<Player*>>& groups, const char* what) {
    std::vector<std::pair<Player*, Bytes>> expected;
    for (const auto& group : groups) {
        Player* host = group[0];
        if (host->closed || group.size() < 2) continue;
        std::string text = "hello from " + host->nickname;
        send_all(*host, bytes_of(build_chat_request(text.c_str())));
        Nickname sender = nickname_field(host->nickname);
        for (size_t m = 1; m < group.size(); ++m)
            expected.push_back({group[m], bytes_of(build_chat_relay(text.c_str(), &sender))});
    }
    expect_bytes(expected, what);
}

// In each game, the last member of the first group leaves (the others get
// PeerLeft with its address) and scans: every group of its game, newest
// first, with its host's MAC address, then the scan end.
static void leave_and_scan(std::vector<std::vector<Player*>>& groups) {
    std::map<int, std::vector<std::vector<Player*>*>> by_game;
    for (auto& group : groups) by_game[group[0]->game].push_back(&group);
    std::vector<std::pair<Player*, Bytes>> expected;
    std::vector<std::pair<Player*, Bytes>> scans;
    for (auto& [g, list] : by_game) {
        std::vector<Player*>& first = *list[0];
        if (first.size() < 2) continue;
        Player* leaver = first.back();
        first.pop_back();
        send_all(*leaver, Bytes{OP_LEAVE});
        for (Player* m : first) expected.push_back({m, bytes_of(build_peer_left(wire_ip(leaver->source)))});
        Bytes scan;
        for (size_t i = list.size(); i-- > 0;) {
            Bytes e = bytes_of(build_scan_entry(group_field((*list[i])[0]->group), (*list[i])[0]->mac));
            scan.insert(scan.end(), e.begin(), e.end());
        }
        scan.push_back(OP_SCAN_END);
        scans.push_back({leaver, scan});
        leaver->group.clear();
    }
    expect_bytes(expected, "leave");
    for (auto& [p, bytes] : scans) send_all(*p, Bytes{OP_SCAN});
    // The hub lists groups newest first, in the order it created them,
    // which its turns decide: the entries are compared as a set, each one
    // byte for byte, and the scan end must come last.
    std::vector<std::pair<Player*, Bytes>> sorted;
    for (auto& [p, bytes] : scans) sorted.push_back({p, bytes});
    auto start = Clock::now();
    for (;;) {
        bool all = true;
        for (auto& [p, bytes] : sorted)
            if (!p->closed && p->in.size() < bytes.size()) all = false;
        if (all || seconds_since(start) > 20) break;
        pump(20);
    }
    // Each entry as a string of its bytes: sorting vectors of bytes makes
    // GCC 12 warn of a memcmp bound it cannot see is small.
    auto entries = [](const Bytes& b) {
        std::vector<std::string> out;
        for (size_t i = 0; i + sizeof(ScanEntry) <= b.size(); i += sizeof(ScanEntry))
            out.emplace_back(reinterpret_cast<const char*>(b.data() + i), sizeof(ScanEntry));
        std::sort(out.begin(), out.end());
        return out;
    };
    for (auto& [p, bytes] : sorted) {
        bool same = p->in.size() == bytes.size() && !bytes.empty() && p->in.back() == OP_SCAN_END &&
                    entries(Bytes(p->in.begin(), p->in.end() - 1)) == entries(Bytes(bytes.begin(), bytes.end() - 1));
        if (!same) fail("scan: %s got %zu bytes, not its game's %zu groups and the end", p->nickname.c_str(),
                        p->in.size(), bytes.size() / sizeof(ScanEntry));
        p->in.clear();
    }
}

// A second connection from an address that has a player is closed at
// once, and the player stays.
static void second_connections_refused() {
    std::vector<std::pair<int, Player*>> extra;
    for (size_t i = 0; i < players.size(); i += 125) {
        int fd = open_from(players[i].source);
        if (fd < 0) {
            // The kernel itself may refuse to reuse the exact address:port
            // pair, but the port is free: this cannot happen with port 0.
            fail("cannot open a second connection from %s", ip_text(players[i].source).c_str());
            continue;
        }
        extra.push_back({fd, &players[i]});
    }
    auto start = Clock::now();
    size_t refused = 0;
    std::set<int> done;
    while (seconds_since(start) < 5 && done.size() < extra.size()) {
        for (auto& [fd, p] : extra) {
            if (done.count(fd)) continue;
            char byte;
            ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) {
                done.insert(fd);
                ++refused;
            }
        }
        pump(20);
    }
    for (auto& [fd, p] : extra) {
        if (!done.count(fd)) fail("a second connection from %s was not closed", ip_text(p->source).c_str());
        close(fd);
    }
    pump_for(0.5);
    for (auto& [fd, p] : extra)
        if (p->closed) fail("the first connection from %s was closed by the second", ip_text(p->source).c_str());
    note("%zu second connections refused", refused);
}

// Players whose connection the other side ended.
static size_t count_cut_off() {
    size_t n = 0;
    for (const Player& p : players)
        if (p.closed && p.fd >= 0) ++n;
    return n;
}

static void check_no_one_closed(size_t cut_off_before, const char* when) {
    size_t now = count_cut_off();
    if (now != cut_off_before) fail("%s: %zu players lost their connection", when, now - cut_off_before);
}

// Logs in one new player with the code; waits until a page shows it.
// Returns the hub index, or -1.
static int log_in_one(const std::string& code, int game, double limit, double* took = nullptr) {
    auto start = Clock::now();
    while (seconds_since(start) < limit) {
        players.push_back(make_player(static_cast<int>(players.size()), code, game));
        Player& p = players.back();
        connect_players(players.size() - 1, players.size());
        auto attempt = Clock::now();
        while (!players.back().closed && seconds_since(attempt) < 2) {
            pump(20);
            for (size_t h : live_hubs) {
                if (hub_log(hubs[h]).find(players.back().nickname + " (MAC:") != std::string::npos) {
                    if (took) *took = seconds_since(start);
                    return static_cast<int>(h);
                }
            }
        }
        (void)p;
        close_player(players.back());
        players.back().game = -1;
        // A connection refused or cut at once is not tried again at once:
        // each try takes an address of its own.
        pump(200);
    }
    return -1;
}

// ---- The fleet's operator commands, while everyone plays ----------------

// Every live player gets exactly the broadcast if it is in a group, and
// nothing otherwise; the groups on each of the three hubs hear it.
static void check_announce(const std::vector<int>& where) {
    pump_for(0.5);
    for (Player& p : players) p.in.clear();
    const char* text = "Maintenance at noon";
    run_ctl(std::string("fleet announce ") + text);
    Bytes broadcast = bytes_of(build_chat_relay(text, nullptr));
    std::vector<std::pair<Player*, Bytes>> expected;
    std::set<int> reached;
    size_t members = 0;
    for (Player& p : players) {
        if (p.closed) continue;
        bool member = !p.group.empty() && p.game >= 0;
        expected.push_back({&p, member ? broadcast : Bytes{}});
        if (member) {
            reached.insert(where[p.game]);
            ++members;
        }
    }
    expect_bytes(expected, "announce");
    note("the announce reached %zu members of groups on %zu hubs", members, reached.size());
    for (int h : {0, 1, 2})
        if (!reached.count(h)) fail("the announce had no group on %s to reach", hubs[h].name.c_str());
}

// Whether the connection at fd is closed within 5 s, having sent nothing.
static bool closed_with_nothing(int fd) {
    auto start = Clock::now();
    while (seconds_since(start) < 5) {
        char byte;
        ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINPROGRESS && errno != ENOTCONN)) return true;
        if (n > 0) return false;
        pump(20);
    }
    return false;
}

// An address banned through the fleet tool: HAProxy closes its connection
// at once and no hub hears of it; each hub, reached directly, refuses it
// itself with its log line.
static void check_ban(const std::vector<sockaddr_in>& direct) {
    const int index = 3990;
    std::string banned = ip_text(client_source(index));
    run_ctl("fleet-ban " + banned);
    int fd = open_from(client_source(index));
    if (fd < 0 || !closed_with_nothing(fd)) fail("HAProxy did not close the banned %s's connection at once", banned.c_str());
    if (fd >= 0) close(fd);
    pump_for(1);
    for (size_t h : live_hubs)
        if (hub_log(hubs[h]).find("Connection from " + banned + ".") != std::string::npos)
            fail("the banned %s reached %s through HAProxy", banned.c_str(), hubs[h].name.c_str());
    for (size_t h : live_hubs) {
        int direct_fd = open_from(client_source(index), direct[h]);
        if (direct_fd < 0 || !closed_with_nothing(direct_fd)) fail("%s let the banned %s in", hubs[h].name.c_str(), banned.c_str());
        if (direct_fd >= 0) close(direct_fd);
        std::string line = "Refused Connection from " + banned + ": banned (ip " + banned + "/32).";
        auto start = Clock::now();
        while (hub_log(hubs[h]).find(line) == std::string::npos && seconds_since(start) < 5) pump(20);
        if (hub_log(hubs[h]).find(line) == std::string::npos) fail("%s has no line \"%s\"", hubs[h].name.c_str(), line.c_str());
    }
    note("the banned %s was refused at HAProxy and by each of %zu hubs", banned.c_str(), live_hubs.size());
}

// A drained hub takes no new player, while its groups chat on; after the
// drain the next login of its game reaches it again.
static void check_drain(const std::vector<std::vector<Player*>>& groups, const std::vector<int>& where) {
    int game = -1;
    for (const auto& group : groups)
        if (!group[0]->closed && group.size() > 1) {
            game = group[0]->game;
            break;
        }
    if (game < 0) {
        fail("no group left to drain its hub");
        return;
    }
    int h = where[game];
    size_t cut_off = count_cut_off();
    run_ctl("fleet --hub " + hubs[h].name + " drain on");
    int got = log_in_one(games[game].code, game, 3);
    if (got >= 0) fail("the drained %s took a new player of %s", hubs[h].name.c_str(), games[game].code.c_str());
    std::vector<std::vector<Player*>> staying;
    for (const auto& group : groups)
        if (!group[0]->closed && where[group[0]->game] == h) staying.push_back(group);
    chat_in(staying, "chat on the drained hub");
    check_no_one_closed(cut_off, "while a hub drains");
    run_ctl("fleet --hub " + hubs[h].name + " drain off");
    got = log_in_one(games[game].code, game, 5);
    if (got != h)
        fail("after the drain, game %s got a login on %s, not %s", games[game].code.c_str(),
             got < 0 ? "no hub" : hubs[got].name.c_str(), hubs[h].name.c_str());
    note("drained %s: no new player of %s, %zu groups chatted on", hubs[h].name.c_str(), games[game].code.c_str(),
         staying.size());
}

// ---- Bad input, which must reach a hub and be handled as if direct ----

struct Probe {
    const char* what;
    int address_index;
    Bytes first_bytes;            // sent at once; empty: the client stays silent
    std::vector<std::string> log; // the hub's lines about this address, %s for it
    double at_least, at_most;     // seconds from connect to the close
    int fd = -1;
    Clock::time_point start;
    double closed_after = -1;
};

static std::vector<Probe> probes;

static void add_probe(const char* what, int address_index, const Bytes& first_bytes,
                      const std::vector<std::string>& log, double at_least, double at_most) {
    Probe probe;
    probe.what = what;
    probe.address_index = address_index;
    probe.first_bytes = first_bytes;
    probe.log = log;
    probe.at_least = at_least;
    probe.at_most = at_most;
    probes.push_back(probe);
}

static Bytes login_with_code(const std::string& code) {
    LoginRequest login = build_login_request(MacAddress{{2, 0x5A, 0xEE, 0, 0, 1}}, nickname_field("Probe"),
                                             code_field(code));
    return bytes_of(login);
}

static void open_probes(size_t from) {
    for (size_t i = from; i < probes.size(); ++i) {
        probes[i].fd = open_from(client_source(probes[i].address_index));
        probes[i].start = Clock::now();
    }
    usleep(200000);
    for (size_t i = from; i < probes.size(); ++i)
        if (!probes[i].first_bytes.empty())
            send(probes[i].fd, probes[i].first_bytes.data(), probes[i].first_bytes.size(), MSG_NOSIGNAL);
}

// Started when no hub will be killed before its 20 s are over.
static void start_silent_probe() {
    size_t from = probes.size();
    // Passed on after the proxy's 5 s, then dropped after the hub's 15 s.
    add_probe("a client that never sends its login", 2993, Bytes{},
                      {"New Connection from %s.", "Dropped Connection to %s."}, 15, 23);
    open_probes(from);
}

static void start_probes() {
    add_probe("a first packet that is not a login", 2990, Bytes{OP_SCAN},
                      {"New Connection from %s.", "Invalid Opcode 0x04 in Waiting State from %s.",
                       "Dropped Connection to %s."}, 0, 2);
    add_probe("a login with a bad product code", 2991, login_with_code("abcd12345"),
                      {"New Connection from %s.", "Invalid Login Packet Contents from %s.", "Dropped Connection to %s."},
                      0, 2);
    Bytes zero_code = login_with_code("ABCD1234");
    add_probe("a login with a zero byte in its code", 2992, zero_code,
                      {"New Connection from %s.", "Invalid Login Packet Contents from %s.", "Dropped Connection to %s."},
                      0, 2);
    open_probes(0);
}

static void watch_probes() {
    for (Probe& probe : probes) {
        if (probe.closed_after >= 0 || probe.fd < 0) continue;
        char byte;
        ssize_t n = recv(probe.fd, &byte, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) probe.closed_after = seconds_since(probe.start);
    }
}

// The lines of every hub's log that name the address.
static std::map<std::string, std::vector<std::string>> lines_about(const std::string& ip) {
    std::map<std::string, std::vector<std::string>> found;
    for (const HubDir& hub : hubs) {
        std::string log = hub_log(hub);
        size_t start = 0;
        while (start < log.size()) {
            size_t end = log.find('\n', start);
            if (end == std::string::npos) end = log.size();
            std::string line = log.substr(start, end - start);
            for (size_t at = line.find(ip); at != std::string::npos; at = line.find(ip, at + 1)) {
                char next = at + ip.size() < line.size() ? line[at + ip.size()] : '\0';
                if (next == '.' || next == ')') {
                    found[hub.name].push_back(line);
                    break;
                }
            }
            start = end + 1;
        }
    }
    return found;
}

static void check_probes() {
    auto start = Clock::now();
    for (;;) {
        watch_probes();
        bool all = true;
        for (const Probe& probe : probes) all = all && probe.closed_after >= 0;
        if (all || seconds_since(start) > 25) break;
        pump(50);
    }
    for (Probe& probe : probes) {
        std::string ip = ip_text(client_source(probe.address_index));
        if (probe.closed_after < probe.at_least || probe.closed_after > probe.at_most)
            fail("%s: closed after %.1f s, not within %.0f to %.0f s", probe.what, probe.closed_after, probe.at_least,
                 probe.at_most);
        std::vector<std::string> expected;
        for (const std::string& line : probe.log) {
            char text[200];
            snprintf(text, sizeof text, line.c_str(), ip.c_str());
            expected.push_back(text);
        }
        auto found = lines_about(ip);
        if (found.size() != 1 || found.begin()->second != expected) {
            std::string seen;
            for (const auto& [hub, lines] : found)
                for (const std::string& line : lines) seen += " [" + hub + "] " + line;
            fail("%s: the hubs logged%s", probe.what, seen.empty() ? " nothing" : seen.c_str());
        } else {
            note("%s: closed after %.1f s, on %s as if direct", probe.what, probe.closed_after, found.begin()->first.c_str());
        }
        close(probe.fd);
    }
}

// ---- Two proxies sharing the placements ---------------------------------

// The second proxy learns every placement from the first through peers: a
// login of every game through it reaches the game's hub. Then the first
// proxy dies, its players with it, and logins through the second still
// reach the same hubs. No game is split.
static void check_second_proxy(std::vector<int> where) {
    sockaddr_in first = proxy_address;
    sockaddr_in second = first;
    std::string text = env_or_die("FLEET_PROXY2");
    inet_pton(AF_INET, text.substr(0, text.find(':')).c_str(), &second.sin_addr);
    note("%zu players so far", players.size());
    run_ctl("start-proxy2");
    proxy_address = second;
    auto log_in_every_game = [&](const char* when) {
        size_t checked = 0;
        for (size_t g = 0; g < games.size(); ++g) {
            if (where[g] < 0) continue;
            int h = log_in_one(games[g].code, static_cast<int>(g), 5);
            ++checked;
            if (h != where[g])
                fail("%s: game %s got a login on %s, not %s", when, games[g].code.c_str(),
                     h < 0 ? "no hub" : hubs[h].name.c_str(), hubs[where[g]].name.c_str());
        }
        note("%s: a login of each of %zu games reached its hub", when, checked);
    };
    log_in_every_game("through the second proxy");
    run_ctl("kill-proxy1");
    pump_for(3);
    log_in_every_game("through the second proxy, the first dead");
    pump_for(1);
    check_placement("after the first proxy died");
    proxy_address = first;
}

// ---- The benchmark, in trials: each one 1 hub x 1,000 players direct, N
// hubs x 1,000 direct, and the same N hubs x 1,000 through the proxy, in
// turn on the same machines, so that a slow minute falls on all three ------

// Players on each hub, FLEET_PER_HUB (1,000 unless set), the client
// processes they are shared among, FLEET_CLIENTS (one unless set), the
// trials, FLEET_TRIALS, and the chat rounds of a run, FLEET_ROUNDS.
static size_t PER_HUB = 1000;
static size_t CLIENT_PROCESSES = 1;
static size_t TRIALS = 1;
static int ROUNDS = 20;

static double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t i = static_cast<size_t>(p / 100 * static_cast<double>(values.size()));
    return values[std::min(i, values.size() - 1)];
}

struct Figures {
    double storm_seconds = 0;
    double p50_ms = 0, p99_ms = 0;
    double worst_hub_p99_ms = 0;  // the highest of the hubs' own p99s
    size_t samples = 0;
    std::vector<double> client_cpu;  // each client process's share of one core over the run
    double proxy_cpu = 0;            // HAProxy's, in core-seconds per second
    double hubs_cpu = 0;             // the hubs' and their exporters', likewise
    // How busy each group of the benchmark's cores was, with all the work
    // the machine gave them, as a share of those cores over the run.
    double hub_cores_busy = 0, proxy_cores_busy = 0, client_cores_busy = 0;
};

// ---- The cores' own accounts --------------------------------------------
// taskset keeps the benchmark's processes on their cores, not other work
// off them: each run says how busy its cores were, and how much of that
// was the benchmark's own.

struct CoreTicks {
    unsigned long long busy = 0, total = 0;
};

// From /proc/stat: the ticks of each core named in the list (as taskset
// writes it: "2,3,4" or "2 3 4").
static CoreTicks core_ticks(const std::string& list) {
    std::set<int> wanted;
    for (size_t at = 0; at < list.size();) {
        size_t end = list.find_first_of(", ", at);
        if (end == std::string::npos) end = list.size();
        if (end > at) wanted.insert(atoi(list.substr(at, end - at).c_str()));
        at = end + 1;
    }
    CoreTicks ticks;
    FILE* f = fopen("/proc/stat", "r");
    if (!f) return ticks;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        int core = -1;
        unsigned long long v[8] = {};
        if (sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &core, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                   &v[6], &v[7]) != 9 ||
            !wanted.count(core))
            continue;
        unsigned long long busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
        ticks.busy += busy;
        ticks.total += busy + v[3] + v[4];
    }
    fclose(f);
    return ticks;
}

static double busy_share(const CoreTicks& before, const CoreTicks& after) {
    unsigned long long total = after.total - before.total;
    return total ? static_cast<double>(after.busy - before.busy) / static_cast<double>(total) : 0;
}

static size_t core_count(const std::string& list) {
    size_t n = 0;
    bool in_number = false;
    for (char c : list) {
        bool digit = c >= '0' && c <= '9';
        if (digit && !in_number) ++n;
        in_number = digit;
    }
    return n;
}

static std::string env_or_empty(const char* name) {
    const char* value = getenv(name);
    return value ? value : "";
}

// One relay as a client process measured it: the host's hub and the time
// from the send to the wake-up that read the member's whole relay.
struct RelaySample {
    int32_t hub;
    double ms;
};

// Every group's host chats, ROUNDS times; each member's relay is one sample.
static std::vector<RelaySample> relay_samples(const std::vector<std::vector<Player*>>& groups) {
    std::vector<RelaySample> samples;
    for (int round = 0; round < ROUNDS; ++round) {
        std::vector<std::pair<Player*, Clock::time_point>> waiting;
        for (const auto& group : groups) {
            if (group.size() < 2 || group[0]->closed) continue;
            send_all(*group[0], bytes_of(build_chat_request("benchmark")));
            auto sent = Clock::now();
            for (size_t m = 1; m < group.size(); ++m) waiting.push_back({group[m], sent});
        }
        auto start = Clock::now();
        while (!waiting.empty() && seconds_since(start) < 10) {
            pump(1);
            for (size_t i = 0; i < waiting.size();) {
                Player* p = waiting[i].first;
                if (p->in.size() >= sizeof(ChatRelay)) {
                    samples.push_back({p->hub, std::chrono::duration<double, std::milli>(p->read_at - waiting[i].second).count()});
                    p->in.erase(p->in.begin(), p->in.begin() + sizeof(ChatRelay));
                    waiting[i] = waiting.back();
                    waiting.pop_back();
                } else {
                    ++i;
                }
            }
        }
        if (!waiting.empty()) fail("benchmark: %zu relays did not arrive", waiting.size());
    }
    return samples;
}

static std::string ctl_output(const std::string& arguments) {
    return child_output({"/bin/sh", "-c", ctl + " " + arguments}, CTL_TIMEOUT_MS);
}

static double own_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One player of a run: where it connects, its game and the hub it plays on.
struct Seat {
    sockaddr_in target;
    int game;
    int hub;
};

static void close_everyone() {
    for (Player& p : players) close_player(p);
    players.clear();
    // The hubs drop the closed players (and rewrite their pages) first.
    auto drained = Clock::now();
    while (total_users(live_hubs) > 0 && seconds_since(drained) < 30) pump(50);
}

// ---- Client processes ---------------------------------------------------
// A run's players are shared among FLEET_CLIENTS processes, hub by hub,
// each on a core of its own, so that no one thread reads every relay of a
// round. The first process steps them through the run together: log in
// (it watches the pages), form the groups, chat.

struct ClientProcess {
    pid_t pid = -1;
    int to = -1;    // the steps, one byte each
    int from = -1;  // its answers
};

static void write_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        size -= static_cast<size_t>(n);
    }
}

static bool read_all(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Keeps this process's players served (pings, replies) until the next step.
static char wait_for_step(int fd) {
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 0) > 0) {
            char step = 'q';
            return read_all(fd, &step, 1) ? step : 'q';
        }
        pump(5);
    }
}

// Pins this process to the index-th of the cores it may run on.
static void pin_to_core(size_t index) {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    std::vector<int> cores;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) cores.push_back(c);
    if (cores.empty()) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cores[index % cores.size()], &one);
    sched_setaffinity(0, sizeof one, &one);
}

struct ClientReport {
    uint64_t samples;
    double cpu_seconds;
    double wall_seconds;
    int32_t failures;
};

// A client process: the seats of its hubs, logged in, grouped and chatting
// at the steps it is given; then its relays and its CPU, to the first.
[[noreturn]] static void run_client_process(size_t index, size_t count, const std::vector<Seat>& seats, int steps,
                                             int answers) {
    pin_to_core(index);
    // The epoll set is the first process's own; this one makes its own.
    if (epoll_set >= 0) close(epoll_set);
    epoll_set = -1;
    failures = 0;
    auto start = Clock::now();
    double cpu_before = own_cpu_seconds();
    players.clear();
    players.reserve(seats.size());
    for (size_t i = 0; i < seats.size(); ++i) {
        if (static_cast<size_t>(seats[i].hub) % count != index) continue;
        players.push_back(make_player(static_cast<int>(i), games[seats[i].game].code, seats[i].game));
        players.back().target = seats[i].target;
        players.back().hub = seats[i].hub;
    }
    connect_players(0, players.size());
    std::vector<RelaySample> samples;
    if (wait_for_step(steps) == 'g') {
        auto groups = form_groups();
        write_all(answers, "r", 1);
        if (wait_for_step(steps) == 'g') samples = relay_samples(groups);
    }
    ClientReport report{samples.size(), own_cpu_seconds() - cpu_before, seconds_since(start), failures};
    write_all(answers, &report, sizeof report);
    write_all(answers, samples.data(), samples.size() * sizeof(RelaySample));
    wait_for_step(steps);
    _exit(0);
}

static std::vector<ClientProcess> start_client_processes(size_t count, const std::vector<Seat>& seats) {
    std::vector<ClientProcess> clients;
    for (size_t k = 0; k < count; ++k) {
        int to[2], from[2];
        if (pipe(to) != 0 || pipe(from) != 0) {
            fail("benchmark: no pipe for client process %zu: %s", k, strerror(errno));
            break;
        }
        pid_t pid = fork();
        if (pid == 0) {
            close(to[1]);
            close(from[0]);
            for (const ClientProcess& other : clients) {
                close(other.to);
                close(other.from);
            }
            run_client_process(k, count, seats, to[0], from[1]);
        }
        close(to[0]);
        close(from[1]);
        if (pid < 0) {
            fail("benchmark: cannot start client process %zu: %s", k, strerror(errno));
            close(to[1]);
            close(from[0]);
            break;
        }
        clients.push_back({pid, to[1], from[0]});
    }
    return clients;
}

static void step_all(const std::vector<ClientProcess>& clients, char step) {
    for (const ClientProcess& c : clients) write_all(c.to, &step, 1);
}

// Logs in the seated players (in client processes), measures the storm up
// to the last page showing them, forms the groups and measures the relays.
static Figures bench_run(const std::vector<Seat>& seats, const std::vector<size_t>& running) {
    close_everyone();
    size_t hubs_seated = 0;
    for (const Seat& seat : seats) hubs_seated = std::max(hubs_seated, static_cast<size_t>(seat.hub) + 1);
    size_t count = std::max<size_t>(1, std::min(CLIENT_PROCESSES, hubs_seated));
    double proxy_before = atof(ctl_output("cpu").c_str());
    double hubs_before = atof(ctl_output("hubs-cpu").c_str());
    const std::string hub_cores = env_or_empty("FLEET_HUB_CORES"), proxy_cores = env_or_empty("FLEET_PROXY_CORES"),
                      client_cores = env_or_empty("FLEET_CLIENT_CORES");
    CoreTicks hub_ticks = core_ticks(hub_cores), proxy_ticks = core_ticks(proxy_cores),
              client_ticks = core_ticks(client_cores);
    auto start = Clock::now();
    std::vector<ClientProcess> clients = start_client_processes(count, seats);
    while (seconds_since(start) < 60 && total_playing(running) < seats.size()) usleep(5000);
    double storm = seconds_since(start);
    if (total_playing(running) != seats.size())
        fail("benchmark: %u of %zu players logged in", total_playing(running), seats.size());
    step_all(clients, 'g');
    for (const ClientProcess& c : clients) {
        char ready = 0;
        if (!read_all(c.from, &ready, 1) || ready != 'r') fail("benchmark: client process %d formed no groups", c.pid);
    }
    step_all(clients, 'g');
    Figures f;
    std::vector<double> samples;
    std::map<int, std::vector<double>> by_hub;
    for (const ClientProcess& c : clients) {
        ClientReport report{};
        if (!read_all(c.from, &report, sizeof report)) {
            fail("benchmark: client process %d sent no relays", c.pid);
            continue;
        }
        std::vector<RelaySample> mine(report.samples);
        if (!read_all(c.from, mine.data(), mine.size() * sizeof(RelaySample))) fail("benchmark: client process %d cut short", c.pid);
        for (const RelaySample& r : mine) {
            samples.push_back(r.ms);
            by_hub[r.hub].push_back(r.ms);
        }
        failures += report.failures;
        f.client_cpu.push_back(report.wall_seconds > 0 ? report.cpu_seconds / report.wall_seconds : 0);
    }
    double wall = seconds_since(start);
    f.hub_cores_busy = busy_share(hub_ticks, core_ticks(hub_cores));
    f.proxy_cores_busy = busy_share(proxy_ticks, core_ticks(proxy_cores));
    f.client_cores_busy = busy_share(client_ticks, core_ticks(client_cores));
    f.proxy_cpu = (atof(ctl_output("cpu").c_str()) - proxy_before) / wall;
    f.hubs_cpu = (atof(ctl_output("hubs-cpu").c_str()) - hubs_before) / wall;
    step_all(clients, 'q');
    for (const ClientProcess& c : clients) {
        int status = 0;
        waitpid(c.pid, &status, 0);
        close(c.to);
        close(c.from);
    }
    note("%zu players in %zu client processes: logged in in %.2f s, grouped and measured in %.1f s", seats.size(),
         clients.size(), storm, wall);
    f.storm_seconds = storm;
    f.p50_ms = percentile(samples, 50);
    f.p99_ms = percentile(samples, 99);
    for (const auto& [hub, values] : by_hub) f.worst_hub_p99_ms = std::max(f.worst_hub_p99_ms, percentile(values, 99));
    f.samples = samples.size();
    return f;
}

// PER_HUB players on each listed hub, direct, in the first 12 games.
static std::vector<Seat> direct_seats(const std::vector<sockaddr_in>& addresses, size_t hub_count) {
    std::vector<Seat> seats;
    for (size_t k = 0; k < PER_HUB; ++k)
        for (size_t h = 0; h < hub_count; ++h)
            seats.push_back({addresses[h], static_cast<int>(k % std::min<size_t>(12, games.size())), static_cast<int>(h)});
    return seats;
}

// PER_HUB players on each running hub through the proxy, spread over the
// games that the proxy places on that hub (found by one login of each).
static std::vector<Seat> proxied_seats(const std::vector<size_t>& running) {
    close_everyone();
    // The probes' names and addresses come after every run's players', so
    // that no log line of an earlier run is taken for a probe's.
    for (size_t i = 0; i < running.size() * PER_HUB; ++i) {
        players.push_back(make_player(static_cast<int>(i), games[0].code, -1));
        players.back().closed = true;
    }
    std::map<int, std::vector<int>> on_hub;
    for (size_t g = 0; g < games.size(); ++g) {
        int h = log_in_one(games[g].code, static_cast<int>(g), 5);
        if (h >= 0) on_hub[h].push_back(static_cast<int>(g));
    }
    std::string line;
    for (const auto& [h, mine] : on_hub) line += " " + hubs[h].name + ":" + std::to_string(mine.size());
    note("games placed by the proxy, per hub:%s", line.c_str());
    std::vector<Seat> seats;
    for (size_t k = 0; k < PER_HUB; ++k) {
        for (size_t h : running) {
            const std::vector<int>& mine = on_hub[static_cast<int>(h)];
            if (mine.empty()) {
                if (k == 0) fail("benchmark: the proxy placed none of the %zu games on %s", games.size(), hubs[h].name.c_str());
                continue;
            }
            seats.push_back({proxy_address, mine[k % mine.size()], static_cast<int>(h)});
        }
    }
    return seats;
}

static std::vector<sockaddr_in> hub_addresses(const std::string& text) {
    std::vector<sockaddr_in> addresses;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        sockaddr_in a = proxy_address;
        inet_pton(AF_INET, text.substr(start, end - start).c_str(), &a.sin_addr);
        addresses.push_back(a);
        start = end + 1;
    }
    return addresses;
}

// A figure over the trials: its median, and its lowest and highest.
struct Spread {
    double median = 0, low = 0, high = 0;
};

static Spread spread_of(std::vector<double> values) {
    Spread s;
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    s.low = values.front();
    s.high = values.back();
    return s;
}

// "7.10 ms", or with more than one trial "7.10 ms (6.90-8.20)".
static std::string spread_text(const Spread& s, const char* unit, double scale = 1, int decimals = 2) {
    char text[96];
    if (TRIALS == 1)
        snprintf(text, sizeof text, "%.*f%s", decimals, scale * s.median, unit);
    else
        snprintf(text, sizeof text, "%.*f%s (%.*f-%.*f)", decimals, scale * s.median, unit, decimals, scale * s.low,
                 decimals, scale * s.high);
    return text;
}

// One trial: the three configurations, run in turn.
struct Trial {
    Figures one, direct, proxied;
};

using Figure = double (*)(const Figures&);

static Spread figure_spread(const std::vector<Trial>& trials, const Figures Trial::*run, Figure figure) {
    std::vector<double> values;
    for (const Trial& t : trials) values.push_back(figure(t.*run));
    return spread_of(values);
}

// Each trial's ratio of two configurations' figure, over the trials.
static Spread ratio_spread(const std::vector<Trial>& trials, const Figures Trial::*over, const Figures Trial::*under,
                           Figure figure) {
    std::vector<double> values;
    for (const Trial& t : trials) values.push_back(figure(t.*over) / figure(t.*under));
    return spread_of(values);
}

static void print_row(const std::vector<Trial>& trials, const char* what, Figure figure, const char* unit) {
    printf("| %s | %s | %s | %s | %s | %s |\n", what, spread_text(figure_spread(trials, &Trial::one, figure), unit).c_str(),
           spread_text(figure_spread(trials, &Trial::direct, figure), unit).c_str(),
           spread_text(figure_spread(trials, &Trial::proxied, figure), unit).c_str(),
           spread_text(ratio_spread(trials, &Trial::direct, &Trial::one, figure), "").c_str(),
           spread_text(ratio_spread(trials, &Trial::proxied, &Trial::direct, figure), "").c_str());
}

// Each client process's CPU, of one core, over the trials, process by process.
static std::string client_cpu_text(const std::vector<Trial>& trials, const Figures Trial::*run) {
    std::string out;
    for (size_t k = 0; k < (trials.front().*run).client_cpu.size(); ++k) {
        std::vector<double> shares;
        for (const Trial& t : trials)
            if (k < (t.*run).client_cpu.size()) shares.push_back((t.*run).client_cpu[k]);
        out += (out.empty() ? "" : " / ") + spread_text(spread_of(shares), " %", 100, 0);
    }
    return out;
}

static double client_sum(const Figures& f) {
    double sum = 0;
    for (double share : f.client_cpu) sum += share;
    return sum;
}

// A group of cores, busy with everything / with the benchmark's own
// processes on them, as shares of those cores, over the trials.
static std::string cores_cell(const std::vector<Trial>& trials, const Figures Trial::*run, size_t cores,
                              double Figures::*busy, double (*own)(const Figures&)) {
    if (cores == 0) return "| ";
    std::vector<double> all, mine;
    for (const Trial& t : trials) {
        all.push_back((t.*run).*busy);
        mine.push_back(own(t.*run) / static_cast<double>(cores));
    }
    return "| " + spread_text(spread_of(all), " %", 100, 0) + " / " + spread_text(spread_of(mine), " %", 100, 0) + " ";
}

static void print_cores_row(const std::vector<Trial>& trials, const char* what, const char* cores_variable,
                            double Figures::*busy, double (*own)(const Figures&)) {
    size_t cores = core_count(env_or_empty(cores_variable));
    std::string row;
    for (const Figures Trial::*run : {&Trial::one, &Trial::direct, &Trial::proxied})
        row += cores_cell(trials, run, cores, busy, own);
    printf("| %s %s| | |\n", what, row.c_str());
}

static void print_goal(const std::vector<Trial>& trials, const char* what, const Figures Trial::*over,
                       const Figures Trial::*under, double goal) {
    Spread ratio = ratio_spread(trials, over, under, [](const Figures& f) { return f.p99_ms; });
    printf("%s, relay p99: %.2f x, the median of %zu trials' own ratios (%.2f to %.2f); goal, on the median: at most "
           "%.1f: %s\n",
           what, ratio.median, trials.size(), ratio.low, ratio.high, goal, ratio.median <= goal ? "met" : "NOT met");
}

static void print_report(const std::vector<Trial>& trials, size_t n) {
    std::string per_hub = std::to_string(PER_HUB);
    if (PER_HUB == 1000) per_hub = "1,000";
    if (TRIALS > 1)
        printf("Each figure: its median over %zu trials (lowest-highest); each ratio is a trial's own, then its median "
               "(lowest-highest).\n",
               trials.size());
    printf("| | 1 hub x %s direct | %zu hubs x %s direct | %zu hubs x %s through HAProxy | scaling | proxy's cost |\n",
           per_hub.c_str(), n, per_hub.c_str(), n, per_hub.c_str());
    printf("|---|---|---|---|---|---|\n");
    print_row(trials, "login storm, to the last login on the pages", [](const Figures& f) { return f.storm_seconds; }, " s");
    print_row(trials, "chat relay p50", [](const Figures& f) { return f.p50_ms; }, " ms");
    print_row(trials, "chat relay p99", [](const Figures& f) { return f.p99_ms; }, " ms");
    print_row(trials, "the worst hub's own relay p99", [](const Figures& f) { return f.worst_hub_p99_ms; }, " ms");
    const Trial& first = trials.front();
    printf("| relays measured, a trial | %zu | %zu | %zu | | |\n", first.one.samples, first.direct.samples,
           first.proxied.samples);
    printf("| each client process's CPU, of one core | %s | %s | %s | | |\n", client_cpu_text(trials, &Trial::one).c_str(),
           client_cpu_text(trials, &Trial::direct).c_str(), client_cpu_text(trials, &Trial::proxied).c_str());
    printf("| HAProxy's CPU, of one core | | | %s | | |\n",
           spread_text(figure_spread(trials, &Trial::proxied, [](const Figures& f) { return f.proxy_cpu; }), " %", 100, 0)
               .c_str());
    print_cores_row(trials, "the hubs' cores busy: all work / the hubs' own", "FLEET_HUB_CORES", &Figures::hub_cores_busy,
                    [](const Figures& f) { return f.hubs_cpu; });
    print_cores_row(trials, "HAProxy's cores busy: all work / its own", "FLEET_PROXY_CORES", &Figures::proxy_cores_busy,
                    [](const Figures& f) { return f.proxy_cpu; });
    print_cores_row(trials, "the client's cores busy: all work / its own", "FLEET_CLIENT_CORES",
                    &Figures::client_cores_busy, client_sum);
    print_goal(trials, "scaling", &Trial::direct, &Trial::one, 1.1);
    print_goal(trials, "the proxy's cost", &Trial::proxied, &Trial::direct, 1.3);
}

static int run_bench() {
    std::vector<sockaddr_in> addresses = hub_addresses(env_or_die("FLEET_DIRECT_HUBS"));
    size_t n = addresses.size();
    live_hubs.clear();
    for (size_t h = 0; h < n; ++h) live_hubs.push_back(h);
    std::vector<Trial> trials;
    std::vector<Seat> through_proxy;
    for (size_t k = 0; k < TRIALS; ++k) {
        Trial t;
        t.one = bench_run(direct_seats(addresses, 1), {0});
        t.direct = bench_run(direct_seats(addresses, n), live_hubs);
        // The games' places, found once: they stay where the first logins put them.
        if (through_proxy.empty()) through_proxy = proxied_seats(live_hubs);
        t.proxied = bench_run(through_proxy, live_hubs);
        note("trial %zu of %zu: relay p99 %.2f / %.2f / %.2f ms: scaling %.2f, the proxy's cost %.2f", k + 1, TRIALS,
             t.one.p99_ms, t.direct.p99_ms, t.proxied.p99_ms, t.direct.p99_ms / t.one.p99_ms,
             t.proxied.p99_ms / t.direct.p99_ms);
        trials.push_back(t);
    }
    close_everyone();
    print_report(trials, n);
    return failures ? 1 : 0;
}

int main() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    hubs = parse_hub_dirs(env_or_die("FLEET_HUBS"));
    ctl = env_or_die("FLEET_CTL");
    std::string proxy = env_or_die("FLEET_PROXY");
    proxy_address.sin_family = AF_INET;
    proxy_address.sin_port = htons(static_cast<uint16_t>(atoi(proxy.substr(proxy.find(':') + 1).c_str())));
    inet_pton(AF_INET, proxy.substr(0, proxy.find(':')).c_str(), &proxy_address.sin_addr);
    load_games();
    players.reserve(4000);
    if (getenv("FLEET_BENCH") && *getenv("FLEET_BENCH")) {
        if (getenv("FLEET_PER_HUB")) PER_HUB = strtoul(getenv("FLEET_PER_HUB"), nullptr, 10);
        if (getenv("FLEET_CLIENTS")) CLIENT_PROCESSES = strtoul(getenv("FLEET_CLIENTS"), nullptr, 10);
        if (getenv("FLEET_TRIALS")) TRIALS = std::max<size_t>(1, strtoul(getenv("FLEET_TRIALS"), nullptr, 10));
        if (getenv("FLEET_ROUNDS")) ROUNDS = std::max(1, atoi(getenv("FLEET_ROUNDS")));
        return run_bench();
    }

    start_probes();
    log_in_everyone();
    std::vector<int> where = check_placement("placed");
    auto groups = form_groups();
    chat_in(groups, "chat");
    leave_and_scan(groups);
    second_connections_refused();
    check_announce(where);
    note("the pages hold %u users", total_users(live_hubs));
    run_ctl("check-totals " + std::to_string(total_users(live_hubs)));

    // A hub killed: the one holding the first game.
    int victim = where[0];
    if (victim < 0) {
        fail("the first game is on no hub: nothing more to check");
        return 1;
    }
    size_t others_before = count_open(where, victim, false);
    size_t victims = count_open(where, victim, true);
    run_ctl("kill " + hubs[victim].name);
    pump_for(3);
    size_t victims_open = count_open(where, victim, true);
    size_t others_after = count_open(where, victim, false);
    if (victims_open) fail("%zu of the %zu players of the killed hub are still connected", victims_open, victims);
    if (others_after != others_before) fail("the other hubs lost %zu players", others_before - others_after);
    live_hubs.erase(std::find(live_hubs.begin(), live_hubs.end(), static_cast<size_t>(victim)));
    std::vector<std::vector<Player*>> other_groups;
    for (auto& group : groups)
        if (where[group[0]->game] != victim) other_groups.push_back(group);
    chat_in(other_groups, "chat after the kill");
    std::map<int, int> moved;  // game -> its new hub
    for (size_t g = 0; g < games.size(); ++g) {
        if (where[g] != victim) continue;
        double took = 0;
        int h = log_in_one(games[g].code, static_cast<int>(g), 12, &took);
        if (h < 0) {
            fail("game %s found no live hub", games[g].code.c_str());
            continue;
        }
        note("game %s is back on %s %.1f s after its first new login", games[g].code.c_str(), hubs[h].name.c_str(),
             took);
        if (took > 10) fail("game %s took %.1f s to come back", games[g].code.c_str(), took);
        moved[static_cast<int>(g)] = h;
    }
    run_ctl("start " + hubs[victim].name);
    run_ctl("wait-up " + hubs[victim].name);
    live_hubs.push_back(static_cast<size_t>(victim));
    for (auto& [g, h] : moved) {
        int again = log_in_one(games[g].code, g, 5);
        if (again != h)
            fail("after its hub returned, game %s got a login on %s, not %s", games[g].code.c_str(),
                 again < 0 ? "no hub" : hubs[again].name.c_str(), hubs[h].name.c_str());
    }
    where = check_placement("after the return");
    start_silent_probe();

    // Edits while players play: a crosslink, then a hub, each with a reload.
    size_t before_edits = players.size();
    size_t cut_off = count_cut_off();
    run_ctl("add-crosslink LINK20002 " + games[1].code);
    pump_for(2);
    check_no_one_closed(cut_off, "after the crosslink's reload");
    int linked = log_in_one("LINK20002", 1, 5);
    if (linked != where[1])
        fail("the new crosslink's login went to %s, not to its game's %s", linked < 0 ? "no hub" : hubs[linked].name.c_str(),
             hubs[where[1]].name.c_str());
    run_ctl("add-hub hub4");
    live_hubs.push_back(3);
    pump_for(2);
    check_no_one_closed(cut_off, "after hub4's reload");
    for (size_t g = 0; g < games.size(); ++g) {
        int h = log_in_one(games[g].code, static_cast<int>(g), 5);
        if (h != where[g])
            fail("after hub4 came, game %s got a login on %s, not %s", games[g].code.c_str(),
                 h < 0 ? "no hub" : hubs[h].name.c_str(), hubs[where[g]].name.c_str());
    }
    size_t on_new_hub = 0;
    for (int n = 1; n <= 12; ++n) {
        char code[16];
        snprintf(code, sizeof code, "LATE%05d", n);
        games.push_back({code, code, ""});
        int h = log_in_one(code, static_cast<int>(games.size() - 1), 5);
        if (h == 3) ++on_new_hub;
    }
    if (on_new_hub == 0) fail("no new game went to hub4");
    // Codes crosslinked to the empty target are one game at the hub: the
    // proxy must send them all to one hub (by chance, 4 codes would land
    // on one of 4 hubs once in 64 runs).
    run_ctl("add-empty-crosslinks EMPT00001 EMPT00002 EMPT00003 EMPT00004");
    pump_for(2);
    check_no_one_closed(cut_off, "after the empty crosslinks' reload");
    std::vector<int> empty_game;
    for (const char* code : {"EMPT00001", "EMPT00002", "EMPT00003", "EMPT00004"}) empty_game.push_back(log_in_one(code, -1, 5));
    if (empty_game[0] >= 0) note("codes crosslinked to the empty target: the first on %s", hubs[empty_game[0]].name.c_str());
    for (int h : empty_game)
        if (h < 0 || h != empty_game[0])
            fail("codes crosslinked to the empty target went to %s and %s", empty_game[0] < 0 ? "no hub" : hubs[empty_game[0]].name.c_str(),
                 h < 0 ? "no hub" : hubs[h].name.c_str());
    note("%zu of 12 new games on hub4; %zu logins since the edits", on_new_hub, players.size() - before_edits);
    where = check_placement("after the edits");
    check_no_one_closed(cut_off, "at the end");

    check_ban(hub_addresses(env_or_die("FLEET_DIRECT_HUBS")));
    check_drain(groups, where);
    check_no_one_closed(cut_off, "after the operator's commands");

    check_probes();
    check_second_proxy(where);
    if (failures) note("%d failures", failures);
    for (Player& p : players) close_player(p);
    return failures ? 1 : 0;
}

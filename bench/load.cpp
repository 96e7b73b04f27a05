// The client populations: every client on its own loopback address, logged
// in and in a group of 8, pinging on a fixed schedule, and sending chat
// messages whose relays are timed. One thread drives all clients of all
// servers with epoll; send and receipt times come from one monotonic clock,
// so a relay's one-way time is exact up to this loop's own reaction time,
// which every server measured shares.
#include "bench.h"

#include "protocol/packets.h"
#include "test_socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

static constexpr int GROUP_SIZE = 8;
static constexpr const char* PRODUCT = "ABCD12345";
// How long one population may take to log in and join.
static constexpr auto STORM_LIMIT = std::chrono::seconds(90);
// How long the last relays may take to arrive after the last message.
static constexpr auto RELAY_GRACE = std::chrono::seconds(3);
// Lets the servers finish the work of the last join before the idle window.
static constexpr auto SETTLE = std::chrono::milliseconds(1000);

struct LoadClient {
    int fd = -1;
    int server = 0;                   // which server's population it is in
    bool connected = false;
    bool joined = false;              // its host notice has arrived
    int reconnects = 0;               // connections closed on it before its join
    std::vector<uint8_t> pending;     // bytes of a packet not yet complete
};

// Chat messages in flight: when each was sent, to which server, and the
// relay times per server.
struct ChatLog {
    std::vector<BenchClock::time_point> sent_at;
    std::vector<int> server_of;
    std::vector<std::vector<double>> latencies_ms;  // per server
    size_t received = 0;
};

struct LoadSet {
    int per_server = 0;
    std::vector<LoadClient> clients;  // server s owns [s * per_server, (s + 1) * per_server)
    int epoll_fd = -1;
    std::vector<int> joined;          // per server
    std::vector<uint16_t> ports;      // per server, where its clients connect
    std::vector<int> reconnects;      // per server, over all its clients
    // Pings: slot k goes to client k % clients.size() at ping_epoch +
    // k * ping_step, skipping clients that have not joined yet, so each
    // client pings once per interval and the pings are spread evenly.
    bool pinging = false;
    BenchClock::time_point ping_epoch;
    BenchClock::duration ping_step{};
    uint64_t next_ping_slot = 0;
    ChatLog* chat = nullptr;          // set while relays are timed
    // Servers taking turns on CPUs (load_rotate_cpus).
    std::vector<pid_t> rotating;
    std::vector<int> rotation_cpus;
    size_t rotation = 0;
    BenchClock::time_point next_rotation = BenchClock::time_point::max();
    std::string failure;
};

static constexpr auto ROTATION_PERIOD = std::chrono::seconds(1);

static void rotate_due(LoadSet& l, BenchClock::time_point now) {
    if (now < l.next_rotation) return;
    size_t n = l.rotating.size();
    for (size_t i = 0; i < n; ++i) pin_to_cpus(l.rotating[i], {l.rotation_cpus[(i + l.rotation) % n]});
    ++l.rotation;
    l.next_rotation = now + ROTATION_PERIOD;
}

// 127.<10 + server>.x.y with y from 1 to 250: one address per client, none
// shared with the tests' addresses in 127.0.0.0/16.
static in_addr client_address(int server, int index) {
    in_addr a{};
    a.s_addr = htonl((127u << 24) | (static_cast<uint32_t>(10 + server) << 16) |
                     (static_cast<uint32_t>(index / 250) << 8) | static_cast<uint32_t>(index % 250 + 1));
    return a;
}

static LoginRequest login_for(int index) {
    Nickname nick{};
    snprintf(nick.bytes, sizeof nick.bytes, "bench%04d", index);
    MacAddress mac{{0x02, 0x00, 0x00, 0x00, static_cast<uint8_t>((index + 1) >> 8), static_cast<uint8_t>(index + 1)}};
    ProductCode code{};
    memcpy(code.bytes, PRODUCT, PRODUCT_CODE_SIZE);
    return build_login_request(mac, nick, code);
}

static JoinRequest join_for(int index) {
    GroupName name{};
    char text[16];
    snprintf(text, sizeof text, "G%04d", (index / GROUP_SIZE) % 10000);
    memcpy(name.bytes, text, strlen(text));
    return build_join_request(name);
}

static void fail(LoadSet& l, int at, const std::string& what) {
    if (l.failure.empty())
        l.failure = "server " + std::to_string(at / l.per_server) + ", client " + std::to_string(at % l.per_server) + ": " + what;
}

static bool send_bytes(LoadSet& l, int at, const void* bytes, size_t length) {
    ssize_t n = send(l.clients[at].fd, bytes, length, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(length)) return true;
    fail(l, at, std::string("send failed: ") + (n < 0 ? strerror(errno) : "short send"));
    return false;
}

static std::string start_connect(LoadSet& l, int at, uint16_t port) {
    LoadClient& c = l.clients[at];
    const in_addr source = client_address(c.server, at % l.per_server);
    c.fd = test_socket_start_connect_to(ntohl(source.s_addr), INADDR_LOOPBACK, port);
    if (c.fd < 0) return std::string("connect from ") + inet_ntoa(source) + ": " + strerror(errno);
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(at);
    epoll_ctl(l.epoll_fd, EPOLL_CTL_ADD, c.fd, &ev);
    return "";
}

// A connection has completed: log in and ask to join, in one go.
static void on_connected(LoadSet& l, int at) {
    LoadClient& c = l.clients[at];
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
        fail(l, at, std::string("connect: ") + strerror(error));
        return;
    }
    c.connected = true;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(at);
    epoll_ctl(l.epoll_fd, EPOLL_CTL_MOD, c.fd, &ev);
    int index = at % l.per_server;
    uint8_t both[sizeof(LoginRequest) + sizeof(JoinRequest)];
    LoginRequest login = login_for(index);
    JoinRequest join = join_for(index);
    memcpy(both, &login, sizeof login);
    memcpy(both + sizeof login, &join, sizeof join);
    send_bytes(l, at, both, sizeof both);
}

// A client whose connection closes before its join connects anew, as a
// game does: a proxy in front may close a connection that the server's full
// listen backlog did not take in time.
static constexpr int MAX_RECONNECTS = 5;

static void reconnect(LoadSet& l, int at) {
    LoadClient& c = l.clients[at];
    epoll_ctl(l.epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.fd = -1;
    c.connected = false;
    c.pending.clear();
    ++c.reconnects;
    ++l.reconnects[static_cast<size_t>(c.server)];
    std::string problem = start_connect(l, at, l.ports[static_cast<size_t>(c.server)]);
    if (!problem.empty()) fail(l, at, problem);
}

// Message texts carry their number, so a relay names the message it relays.
static void on_chat_relay(LoadSet& l, const ChatRelay& relay, BenchClock::time_point now) {
    if (!l.chat) return;
    unsigned number = 0;
    if (sscanf(relay.text, "bench message %u", &number) != 1 || number >= l.chat->sent_at.size()) return;
    std::chrono::duration<double, std::milli> took = now - l.chat->sent_at[number];
    l.chat->latencies_ms[static_cast<size_t>(l.chat->server_of[number])].push_back(took.count());
    ++l.chat->received;
}

static void on_readable(LoadSet& l, int at, BenchClock::time_point now) {
    LoadClient& c = l.clients[at];
    uint8_t buffer[16384];
    ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0 && !c.joined && c.reconnects < MAX_RECONNECTS) {
        reconnect(l, at);
        return;
    }
    if (n <= 0) {
        fail(l, at, "the server closed the connection" + (n < 0 ? std::string(" (") + strerror(errno) + ")" : ""));
        return;
    }
    c.pending.insert(c.pending.end(), buffer, buffer + n);
    size_t offset = 0;
    while (offset < c.pending.size()) {
        size_t size = reply_size(c.pending[offset]);
        if (size == 0) {
            fail(l, at, "unknown opcode from the server");
            return;
        }
        if (c.pending.size() - offset < size) break;
        const uint8_t* packet = c.pending.data() + offset;
        if (packet[0] == OP_HOST && !c.joined) {
            c.joined = true;
            ++l.joined[static_cast<size_t>(c.server)];
        } else if (packet[0] == OP_CHAT) {
            on_chat_relay(l, read_packet<ChatRelay>(packet), now);
        }
        offset += size;
    }
    c.pending.erase(c.pending.begin(), c.pending.begin() + static_cast<long>(offset));
}

static BenchClock::time_point next_ping_time(const LoadSet& l) {
    if (!l.pinging) return BenchClock::time_point::max();
    return l.ping_epoch + l.ping_step * static_cast<long>(l.next_ping_slot);
}

static void send_due_pings(LoadSet& l, BenchClock::time_point now) {
    const uint8_t ping = OP_PING;
    while (next_ping_time(l) <= now) {
        int at = static_cast<int>(l.next_ping_slot % l.clients.size());
        if (l.clients[static_cast<size_t>(at)].joined) send_bytes(l, at, &ping, 1);
        ++l.next_ping_slot;
    }
}

// Runs the clients until the deadline or until done() holds. due(now) does
// timed work and returns when it next wants to run.
template <typename Done, typename Due>
static void pump(LoadSet& l, BenchClock::time_point deadline, Done done, Due due) {
    epoll_event events[256];
    for (;;) {
        BenchClock::time_point now = BenchClock::now();
        if (!l.failure.empty() || done() || now >= deadline) return;
        send_due_pings(l, now);
        rotate_due(l, now);
        BenchClock::time_point wake = std::min({deadline, due(now), next_ping_time(l), l.next_rotation});
        auto wait = std::chrono::duration_cast<std::chrono::microseconds>(wake - BenchClock::now()).count();
        // epoll waits in whole milliseconds: round up, so the loop never
        // spins; a ping or message may go out up to 1 ms late, and its send
        // time is taken when it really goes.
        int timeout_ms = wait <= 0 ? 0 : static_cast<int>((wait + 999) / 1000);
        int ready = epoll_wait(l.epoll_fd, events, 256, timeout_ms);
        now = BenchClock::now();
        for (int i = 0; i < ready; ++i) {
            int at = static_cast<int>(events[i].data.u32);
            if (!l.clients[static_cast<size_t>(at)].connected && (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
                on_connected(l, at);
            if (l.clients[static_cast<size_t>(at)].connected && (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)))
                on_readable(l, at, now);
        }
    }
}

static BenchClock::time_point nothing_due(BenchClock::time_point) { return BenchClock::time_point::max(); }

static void start_pings(LoadSet& l) {
    if (l.pinging) return;
    l.pinging = true;
    l.ping_epoch = BenchClock::now();
}

LoadSet* load_create(int clients_per_server, int servers, double ping_seconds) {
    LoadSet* l = new LoadSet;
    l->per_server = clients_per_server;
    l->clients.resize(static_cast<size_t>(clients_per_server) * static_cast<size_t>(servers));
    for (size_t i = 0; i < l->clients.size(); ++i) l->clients[i].server = static_cast<int>(i) / clients_per_server;
    l->joined.assign(static_cast<size_t>(servers), 0);
    l->ports.assign(static_cast<size_t>(servers), 0);
    l->reconnects.assign(static_cast<size_t>(servers), 0);
    l->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    l->ping_step = std::chrono::duration_cast<BenchClock::duration>(
        std::chrono::duration<double>(ping_seconds / static_cast<double>(l->clients.size())));
    return l;
}

void load_destroy(LoadSet* l) {
    for (LoadClient& c : l->clients)
        if (c.fd >= 0) close(c.fd);
    close(l->epoll_fd);
    delete l;
}

std::string load_storm(LoadSet* l, int server, uint16_t port, double& seconds) {
    if (l->per_server % GROUP_SIZE != 0 || l->per_server > 250 * 256) return "the population must be a multiple of 8";
    l->ports[static_cast<size_t>(server)] = port;
    BenchClock::time_point start = BenchClock::now();
    // Clients ping from their join on, also while later ones still connect.
    start_pings(*l);
    const int first = server * l->per_server;
    for (int at = first; at < first + l->per_server; ++at) {
        std::string problem = start_connect(*l, at, port);
        if (!problem.empty()) return "client " + std::to_string(at - first) + ": " + problem;
    }
    int& joined = l->joined[static_cast<size_t>(server)];
    pump(*l, start + STORM_LIMIT, [&] { return joined == l->per_server; }, nothing_due);
    if (!l->failure.empty()) return l->failure;
    if (joined < l->per_server)
        return "only " + std::to_string(joined) + " of " + std::to_string(l->per_server) + " clients joined within " +
               std::to_string(STORM_LIMIT.count()) + " s";
    seconds = std::chrono::duration<double>(BenchClock::now() - start).count();
    return "";
}

void load_rotate_cpus(LoadSet* l, const std::vector<pid_t>& pids, const std::vector<int>& cpus) {
    if (pids.size() != cpus.size() || pids.size() < 2) return;
    l->rotating = pids;
    l->rotation_cpus = cpus;
    l->rotation = 0;
    l->next_rotation = BenchClock::time_point::min();
    rotate_due(*l, BenchClock::now());
}

std::string load_idle(LoadSet* l, const LoadPlan& plan, const std::vector<pid_t>& pids, std::vector<double>& percents) {
    pump(*l, BenchClock::now() + SETTLE, [] { return false; }, nothing_due);
    if (!l->failure.empty()) return l->failure;
    auto window = std::chrono::duration_cast<BenchClock::duration>(std::chrono::duration<double>(plan.idle_seconds));
    std::vector<double> before(pids.size()), after(pids.size());
    BenchClock::time_point start = BenchClock::now();
    for (size_t i = 0; i < pids.size(); ++i)
        if (!process_cpu_seconds(pids[i], before[i])) return "cannot read a server's CPU time";
    pump(*l, start + window, [] { return false; }, nothing_due);
    BenchClock::time_point end = BenchClock::now();
    for (size_t i = 0; i < pids.size(); ++i)
        if (!process_cpu_seconds(pids[i], after[i])) return "cannot read a server's CPU time";
    if (!l->failure.empty()) return l->failure;
    double wall = std::chrono::duration<double>(end - start).count();
    percents.clear();
    for (size_t i = 0; i < pids.size(); ++i) percents.push_back(100.0 * (after[i] - before[i]) / wall);
    return "";
}

// xorshift64*: a fixed pseudo-random sequence of senders.
static uint64_t next_random(uint64_t& state) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
}

// Message k goes to server k % servers at epoch + k / (rate * servers),
// from a sender picked at random from that server's population. A sender
// order that swept the population in order would meet the servers' turn
// orders (the hub walks its users newest first) at a steadily drifting
// phase and bias the wait for the sender's turn.
std::string load_relay(LoadSet* l, const LoadPlan& plan, std::vector<RunFigures*> figures) {
    const int servers = static_cast<int>(figures.size());
    const int groups = l->per_server / GROUP_SIZE;
    const int total = plan.messages * servers;
    ChatLog chat;
    chat.sent_at.resize(static_cast<size_t>(total));
    chat.server_of.resize(static_cast<size_t>(total));
    chat.latencies_ms.resize(static_cast<size_t>(servers));
    for (auto& v : chat.latencies_ms) v.reserve(static_cast<size_t>(plan.messages) * (GROUP_SIZE - 1));
    l->chat = &chat;
    auto step = std::chrono::duration_cast<BenchClock::duration>(
        std::chrono::duration<double>(1.0 / (plan.message_rate * servers)));
    BenchClock::time_point epoch = BenchClock::now();
    int next = 0;
    uint64_t random = 0x9E3779B97F4A7C15ull;  // fixed seed: every run sends the same sequence
    auto due = [&](BenchClock::time_point now) {
        while (next < total && epoch + step * next <= now) {
            int server = next % servers;
            int sender = static_cast<int>(next_random(random) % static_cast<uint64_t>(groups * GROUP_SIZE));
            char text[CHAT_TEXT_SIZE];
            snprintf(text, sizeof text, "bench message %06d, as long as a short sentence", next);
            ChatRequest request = build_chat_request(text);
            chat.server_of[static_cast<size_t>(next)] = server;
            chat.sent_at[static_cast<size_t>(next)] = BenchClock::now();
            send_bytes(*l, server * l->per_server + sender, &request, sizeof request);
            ++next;
        }
        return next < total ? epoch + step * next : BenchClock::time_point::max();
    };
    const size_t expected = static_cast<size_t>(total) * (GROUP_SIZE - 1);
    pump(*l, epoch + step * total + RELAY_GRACE, [&] { return next == total && chat.received >= expected; }, due);
    l->chat = nullptr;
    if (!l->failure.empty()) return l->failure;
    for (int s = 0; s < servers; ++s) {
        std::vector<double>& v = chat.latencies_ms[static_cast<size_t>(s)];
        RunFigures& f = *figures[static_cast<size_t>(s)];
        std::sort(v.begin(), v.end());
        size_t wanted = static_cast<size_t>(plan.messages) * (GROUP_SIZE - 1);
        f.samples = v.size();
        f.missing = wanted > v.size() ? wanted - v.size() : 0;
        if (v.empty()) return "no relay arrived";
        f.p50_ms = percentile(v, 0.50);
        f.p99_ms = percentile(v, 0.99);
        f.max_ms = v.back();
    }
    return "";
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    size_t rank = static_cast<size_t>(p * static_cast<double>(sorted.size()) + 0.999999);
    if (rank < 1) rank = 1;
    if (rank > sorted.size()) rank = sorted.size();
    return sorted[rank - 1];
}

int load_reconnects(const LoadSet* l, int server) { return l->reconnects[static_cast<size_t>(server)]; }

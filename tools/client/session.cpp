// The client's conversations with the hub: connect, log in, then scan, join
// once, or stay in a group and chat. One thread; it waits on the socket and
// standard input with ppoll, so Ctrl-C is seen at once and never lost
// between two waits.
#include "session.h"

#include "hub/log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using Clock = std::chrono::steady_clock;

// Set by SIGINT and SIGTERM; the chat session leaves when it sees it.
static volatile sig_atomic_t stop_requested = 0;
static void on_stop(int) { stop_requested = 1; }

// How long a leaving client waits for the hub to close its side.
static constexpr auto LEAVE_GRACE = std::chrono::seconds(1);

static void complain(const std::string& message) {
    fprintf(stderr, "solvantrix-client: %s\n", message.c_str());
}

static void print_line(const std::string& line) {
    fwrite(line.data(), 1, line.size(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

// Milliseconds from now until deadline for ppoll, never negative.
static timespec time_until(Clock::time_point deadline) {
    auto left = deadline - Clock::now();
    if (left < Clock::duration::zero()) left = Clock::duration::zero();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

static Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

struct Connection {
    int fd = -1;
    Ipv4Address local{};  // the address the hub sees us at
    PacketStream stream;
    PeerBook peers;
    Clock::time_point last_sent;
};

static bool send_all(Connection& c, const void* bytes, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    while (length > 0) {
        ssize_t n = send(c.fd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    c.last_sent = Clock::now();
    return true;
}

template <typename Packet>
static bool send_packet(Connection& c, const Packet& packet) {
    return send_all(c, &packet, sizeof packet);
}

static bool send_opcode(Connection& c, uint8_t opcode) { return send_all(c, &opcode, 1); }

// Resolves the hub's IPv4 address. Returns "" or the complaint.
static std::string resolve_hub(const ClientOptions& o, sockaddr_in& hub) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(o.address.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found) return "cannot resolve the hub address " + o.address + ": " + gai_strerror(rc);
    memcpy(&hub, found->ai_addr, sizeof hub);
    freeaddrinfo(found);
    hub.sin_port = htons(o.port);
    return "";
}

// Connects within the timeout, from the chosen source address if any.
// Returns "" or the complaint.
static std::string connect_to_hub(const ClientOptions& o, Connection& c) {
    sockaddr_in hub{};
    std::string problem = resolve_hub(o, hub);
    if (!problem.empty()) return problem;
    std::string where = o.address + ":" + std::to_string(o.port);
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (c.fd < 0) return std::string("cannot create a socket: ") + strerror(errno);
    int one = 1;
    // Each packet goes out at once; the hub's replies depend on it.
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!o.source.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, o.source.c_str(), &local.sin_addr);
        if (bind(c.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            return "cannot use the source address " + o.source + ": " + strerror(errno);
    }
    if (connect(c.fd, reinterpret_cast<sockaddr*>(&hub), sizeof hub) != 0 && errno != EINPROGRESS)
        return "cannot reach the hub at " + where + ": " + strerror(errno);
    pollfd p{c.fd, POLLOUT, 0};
    timespec wait = time_until(Clock::now() + seconds(o.timeout_seconds));
    int ready = ppoll(&p, 1, &wait, nullptr);
    if (ready == 0) return "cannot reach the hub at " + where + ": no answer within the timeout";
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (ready < 0 || error != 0)
        return "cannot reach the hub at " + where + ": " + strerror(ready < 0 ? errno : error);
    sockaddr_in local{};
    socklen_t local_length = sizeof local;
    getsockname(c.fd, reinterpret_cast<sockaddr*>(&local), &local_length);
    memcpy(c.local.bytes, &local.sin_addr, 4);
    c.last_sent = Clock::now();
    return "";
}

static const char* const CLOSED_BY_HUB = "the hub closed the connection";

enum class Outcome { Going, Done, Failed };

// Reads what the socket holds and hands each complete packet to on_packet,
// which returns Done to end the conversation. Failed after a complaint.
template <typename OnPacket>
static Outcome receive_packets(Connection& c, OnPacket on_packet) {
    uint8_t buffer[4096];
    ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Outcome::Going;
    if (n <= 0) {
        complain(n == 0 || errno == ECONNRESET ? CLOSED_BY_HUB
                                               : std::string("connection to the hub failed: ") + strerror(errno));
        return Outcome::Failed;
    }
    stream_append(c.stream, buffer, static_cast<size_t>(n));
    std::vector<uint8_t> packet;
    for (;;) {
        Take take = stream_take(c.stream, packet);
        if (take == Take::NeedMore) return Outcome::Going;
        if (take == Take::BadOpcode) {
            char message[64];
            snprintf(message, sizeof message, "the hub sent an unknown opcode 0x%02X", c.stream.pending[0]);
            complain(message);
            return Outcome::Failed;
        }
        if (on_packet(packet) == Outcome::Done) return Outcome::Done;
    }
}

// Ends the conversation politely: optionally a leave request, then our side
// closed, then a short wait for the hub to close its side, so the hub has
// taken everything we sent before the connection goes.
static void finish(Connection& c, bool leave) {
    if (leave) send_opcode(c, OP_LEAVE);
    shutdown(c.fd, SHUT_WR);
    auto deadline = Clock::now() + LEAVE_GRACE;
    uint8_t buffer[4096];
    for (;;) {
        pollfd p{c.fd, POLLIN, 0};
        timespec wait = time_until(deadline);
        if (ppoll(&p, 1, &wait, nullptr) <= 0) break;
        ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
    close(c.fd);
    c.fd = -1;
}

static bool log_in(const ClientOptions& o, Connection& c) {
    MacAddress mac = o.mac_given ? o.mac : mac_for_address(c.local);
    if (!send_packet(c, build_login_request(mac, o.nickname, o.code))) {
        complain(CLOSED_BY_HUB);
        return false;
    }
    return true;
}

// Waits for packets until on_packet says Done or the timeout passes.
template <typename OnPacket>
static Outcome one_shot(const ClientOptions& o, Connection& c, OnPacket on_packet) {
    auto deadline = Clock::now() + seconds(o.timeout_seconds);
    for (;;) {
        pollfd p{c.fd, POLLIN, 0};
        timespec wait = time_until(deadline);
        int ready = ppoll(&p, 1, &wait, nullptr);
        if (ready < 0 && errno != EINTR) {
            complain(std::string("waiting for the hub failed: ") + strerror(errno));
            return Outcome::Failed;
        }
        if (ready > 0) {
            Outcome outcome = receive_packets(c, on_packet);
            if (outcome != Outcome::Going) return outcome;
        } else if (Clock::now() >= deadline) {
            complain("no answer from the hub within the timeout");
            return Outcome::Failed;
        }
    }
}

static int run_scan(const ClientOptions& o, Connection& c) {
    if (!send_opcode(c, OP_SCAN)) {
        complain(CLOSED_BY_HUB);
        return EXIT_FAILURE_HUB;
    }
    int groups = 0;
    Outcome outcome = one_shot(o, c, [&](const std::vector<uint8_t>& packet) {
        if (packet[0] == OP_SCAN_END) {
            print_line("end of scan: " + std::to_string(groups) + (groups == 1 ? " group" : " groups"));
            return Outcome::Done;
        }
        if (packet[0] == OP_SCAN) ++groups;
        print_line(describe_packet(packet, c.peers));
        return Outcome::Going;
    });
    if (outcome != Outcome::Done) return EXIT_FAILURE_HUB;
    finish(c, false);
    return EXIT_OK;
}

static bool send_join(const ClientOptions& o, Connection& c) {
    if (send_packet(c, build_join_request(o.group))) return true;
    complain(CLOSED_BY_HUB);
    return false;
}

static int run_join(const ClientOptions& o, Connection& c) {
    if (!send_join(o, c)) return EXIT_FAILURE_HUB;
    // Introductions come first; the host notice closes the join.
    Outcome outcome = one_shot(o, c, [&](const std::vector<uint8_t>& packet) {
        print_line(describe_packet(packet, c.peers));
        return packet[0] == OP_HOST ? Outcome::Done : Outcome::Going;
    });
    if (outcome != Outcome::Done) return EXIT_FAILURE_HUB;
    finish(c, true);
    return EXIT_OK;
}

// Standard input, cut into lines.
struct InputLines {
    std::string pending;
    bool ended = false;
};

// The longest line kept whole; a longer one is sent as it is cut here
// (and then cut again to a chat message).
static constexpr size_t MAX_INPUT_LINE = 4096;

// Reads what standard input holds and sends each complete line as a chat
// message; at end of input, a last unfinished line too. Returns false when
// the hub is gone.
static bool forward_input(Connection& c, InputLines& in) {
    char buffer[4096];
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) in.ended = true;
    if (n > 0) in.pending.append(buffer, static_cast<size_t>(n));
    for (;;) {
        size_t end = in.pending.find('\n');
        bool whole = end != std::string::npos;
        if (!whole && !(in.ended && !in.pending.empty()) && in.pending.size() < MAX_INPUT_LINE) return true;
        std::string line = in.pending.substr(0, whole ? end : MAX_INPUT_LINE);
        in.pending.erase(0, whole ? end + 1 : line.size());
        std::string text = chat_text_for_line(line);
        if (!text.empty() && !send_packet(c, build_chat_request(text.c_str()))) {
            complain(CLOSED_BY_HUB);
            return false;
        }
        if (in.pending.empty()) return true;
    }
}

static void catch_stop_signals(sigset_t& previous) {
    struct sigaction action{};
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Blocked except inside ppoll, so a signal can only arrive while waiting.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_BLOCK, &stops, &previous);
}

static int run_chat(const ClientOptions& o, Connection& c) {
    sigset_t unblocked;
    catch_stop_signals(unblocked);
    sigdelset(&unblocked, SIGINT);
    sigdelset(&unblocked, SIGTERM);
    if (!send_join(o, c)) return EXIT_FAILURE_HUB;
    if (isatty(STDIN_FILENO))
        fprintf(stderr, "solvantrix-client: in group %s; type a line to chat, Ctrl-D or Ctrl-C to leave\n",
                escaped(o.group).c_str());
    InputLines in;
    auto interval = seconds(o.ping_seconds);
    for (;;) {
        if (stop_requested || in.ended) break;
        pollfd p[2] = {{c.fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        timespec wait = time_until(c.last_sent + interval);
        int ready = ppoll(p, 2, &wait, &unblocked);
        if (ready < 0 && errno != EINTR) {
            complain(std::string("waiting for the hub failed: ") + strerror(errno));
            return EXIT_FAILURE_HUB;
        }
        if (ready > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            Outcome outcome = receive_packets(c, [&](const std::vector<uint8_t>& packet) {
                print_line(describe_packet(packet, c.peers));
                return Outcome::Going;
            });
            if (outcome == Outcome::Failed) return EXIT_FAILURE_HUB;
        }
        if (ready > 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) && !forward_input(c, in))
            return EXIT_FAILURE_HUB;
        // Anything sent keeps the connection alive; a ping only fills silence.
        if (Clock::now() >= c.last_sent + interval && !send_opcode(c, OP_PING)) {
            complain(CLOSED_BY_HUB);
            return EXIT_FAILURE_HUB;
        }
    }
    finish(c, true);
    return EXIT_OK;
}

int run_client(const ClientOptions& o) {
    Connection c;
    std::string problem = connect_to_hub(o, c);
    if (!problem.empty()) {
        complain(problem);
        if (c.fd >= 0) close(c.fd);
        return EXIT_FAILURE_HUB;
    }
    int status = EXIT_FAILURE_HUB;
    if (log_in(o, c)) {
        switch (o.command) {
        case Command::Scan: status = run_scan(o, c); break;
        case Command::Join: status = run_join(o, c); break;
        case Command::Chat: status = run_chat(o, c); break;
        case Command::Help: status = EXIT_OK; break;
        }
    }
    if (c.fd >= 0) close(c.fd);
    return status;
}

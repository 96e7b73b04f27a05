// The client's conversations with the hub: connect, log in, then scan, join
// once, or stay in a group and chat. One thread of its own; it waits on the
// socket and standard input together, so Ctrl-C is seen at once and never
// lost between two waits (see platform/client_io.h).
#include "session.h"

#include "hub/log.h"
#include "platform/client_io.h"

#include <chrono>
#include <cstdio>
#include <cstring>

using Clock = ClientClock;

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
    if (!client_io_send(c.fd, bytes, length)) return false;
    c.last_sent = Clock::now();
    return true;
}

template <typename Packet>
static bool send_packet(Connection& c, const Packet& packet) {
    return send_all(c, &packet, sizeof packet);
}

static bool send_opcode(Connection& c, uint8_t opcode) { return send_all(c, &opcode, 1); }

// Connects within the timeout, from the chosen source address if any.
// Returns "" or the complaint.
static std::string connect_to_hub(const ClientOptions& o, Connection& c) {
    std::string problem = client_io_startup();
    if (!problem.empty()) return problem;
    problem = client_io_connect(o.address, o.port, o.source, o.timeout_seconds, c.fd, c.local);
    c.last_sent = Clock::now();
    return problem;
}

static const char* const CLOSED_BY_HUB = "the hub closed the connection";

enum class Outcome { Going, Done, Failed };

// Reads what the socket holds and hands each complete packet to on_packet,
// which returns Done to end the conversation. Failed after a complaint.
template <typename OnPacket>
static Outcome receive_packets(Connection& c, OnPacket on_packet) {
    uint8_t buffer[4096];
    size_t n = 0;
    std::string problem;
    Received received = client_io_receive(c.fd, buffer, sizeof buffer, n, problem);
    if (received == Received::Nothing) return Outcome::Going;
    if (received != Received::Data) {
        complain(received == Received::Closed ? CLOSED_BY_HUB : problem);
        return Outcome::Failed;
    }
    stream_append(c.stream, buffer, n);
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
    client_io_shutdown_send(c.fd);
    auto deadline = Clock::now() + LEAVE_GRACE;
    uint8_t buffer[4096];
    for (;;) {
        Ready ready;
        std::string problem;
        if (!client_io_wait(c.fd, false, deadline, ready, problem) || !ready.socket) break;
        size_t n = 0;
        Received received = client_io_receive(c.fd, buffer, sizeof buffer, n, problem);
        if (received == Received::Closed || received == Received::Failed) break;
    }
    client_io_close(c.fd);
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
        Ready ready;
        std::string problem;
        if (!client_io_wait(c.fd, false, deadline, ready, problem)) {
            complain(problem);
            return Outcome::Failed;
        }
        if (ready.socket) {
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
    long n = client_io_read_input(buffer, sizeof buffer);
    if (n < 0) return true;
    if (n == 0) in.ended = true;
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

static int run_chat(const ClientOptions& o, Connection& c) {
    client_io_catch_stop();
    if (!send_join(o, c)) return EXIT_FAILURE_HUB;
    if (client_io_input_is_terminal())
        fprintf(stderr, "solvantrix-client: in group %s; type a line to chat, %s or Ctrl-C to leave\n",
                escaped(o.group).c_str(), client_io_end_of_input_keys());
    InputLines in;
    auto interval = seconds(o.ping_seconds);
    for (;;) {
        if (client_io_stop_requested() || in.ended) break;
        Ready ready;
        std::string problem;
        if (!client_io_wait(c.fd, true, c.last_sent + interval, ready, problem)) {
            complain(problem);
            return EXIT_FAILURE_HUB;
        }
        if (ready.socket) {
            Outcome outcome = receive_packets(c, [&](const std::vector<uint8_t>& packet) {
                print_line(describe_packet(packet, c.peers));
                return Outcome::Going;
            });
            if (outcome == Outcome::Failed) return EXIT_FAILURE_HUB;
        }
        if (ready.input && !forward_input(c, in)) return EXIT_FAILURE_HUB;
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
        if (c.fd >= 0) client_io_close(c.fd);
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
    if (c.fd >= 0) client_io_close(c.fd);
    return status;
}

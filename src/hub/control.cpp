// Operator connections on the control socket: framing lines, bounding what
// an operator's program can make the hub hold, and replying without ever
// waiting for the reader.
#include "hub/control.h"

#include "hub/control_commands.h"
#include "platform/clock.h"
#include "platform/control.h"

#include <cstring>

ControlStage control{};

static const char TOO_MANY[] = "error: too many control connections (at most 4)\n\n";

std::string control_open(const std::string& path) {
    std::string problem;
    for (ControlConnection& c : control.connections) c.socket = INVALID_SOCKET_HANDLE;
    // A socket the service manager made (with the operators' group) is
    // taken as it is, and left at its path for the manager when the hub ends.
    control.listener = control_take_inherited(path);
    control.inherited = control.listener != INVALID_SOCKET_HANDLE;
    control.path = path;
    if (control.inherited) return "";
    control.listener = control_listen(path, problem);
    if (control.listener == INVALID_SOCKET_HANDLE) return "--control: " + problem;
    return "";
}

void control_start() { control.started_at = clock_now(); }

static ControlConnection* free_slot() {
    for (ControlConnection& c : control.connections)
        if (c.socket == INVALID_SOCKET_HANDLE) return &c;
    return nullptr;
}

void control_accept_connections() {
    if (control.listener == INVALID_SOCKET_HANDLE) return;
    for (;;) {
        Socket s = control_accept(control.listener);
        if (s == INVALID_SOCKET_HANDLE) return;
        ControlConnection* c = free_slot();
        if (!c) {
            control_send(s, TOO_MANY, sizeof TOO_MANY - 1);
            control_end(s);
            continue;
        }
        c->socket = s;
        c->peer = control_peer_name(s);
        c->line_fill = 0;
        c->skipping = false;
        c->reply.clear();
        c->last_heard = clock_now();
    }
}

static void close_connection(ControlConnection& c) {
    control_end(c.socket);
    c.socket = INVALID_SOCKET_HANDLE;
    c.reply.clear();
    c.reply.shrink_to_fit();
}

// Sends what the socket takes now; the rest waits for the next pass.
static bool flush_reply(ControlConnection& c) {
    while (!c.reply.empty()) {
        long sent = control_send(c.socket, c.reply.data(), c.reply.size());
        if (sent <= 0) return sent == 0;
        c.reply.erase(0, static_cast<size_t>(sent));
    }
    return true;
}

// Queues a reply; false when the reader has let too much pile up.
static bool queue_reply(ControlConnection& c, const std::string& text) {
    if (c.reply.size() + text.size() > CONTROL_REPLY_MAX) return false;
    c.reply += text;
    return true;
}

static bool text_byte(unsigned char b) { return b >= 0x20 ? b != 0x7F : b == '\t'; }

// Runs one complete line; false when the connection is to close.
static bool run_line(ControlConnection& c) {
    std::string line(c.line, c.line_fill);
    c.line_fill = 0;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return true;
    for (char b : line)
        if (!text_byte(static_cast<unsigned char>(b)))
            return queue_reply(c, "error: the line holds a byte that is not text\n\n");
    ControlCommand command = parse_control_command(line);
    if (command.verb == ControlVerb::Quit) return false;
    return queue_reply(c, run_control_command(command, c.peer));
}

// Frames the bytes of one read into lines. A line longer than the limit
// gets one error line and is dropped up to its end.
static bool take_bytes(ControlConnection& c, const char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        char b = bytes[i];
        if (b == '\n') {
            if (c.skipping) {
                c.skipping = false;
                c.line_fill = 0;
                continue;
            }
            if (!run_line(c)) return false;
            continue;
        }
        if (c.skipping) continue;
        if (c.line_fill == CONTROL_LINE_MAX) {
            c.skipping = true;
            c.line_fill = 0;
            if (!queue_reply(c, "error: line longer than 1024 bytes\n\n")) return false;
            continue;
        }
        c.line[c.line_fill++] = b;
    }
    return true;
}

static void serve_connection(ControlConnection& c) {
    if (!flush_reply(c)) return close_connection(c);
    char buffer[CONTROL_LINE_MAX];
    long received = control_recv(c.socket, buffer, sizeof buffer);
    int64_t now = clock_now();
    if (received == 0) return close_connection(c);
    if (received == CONTROL_NOTHING_YET) {
        if (now - c.last_heard >= CONTROL_IDLE_SECONDS) close_connection(c);
        return;
    }
    c.last_heard = now;
    if (!take_bytes(c, buffer, static_cast<size_t>(received))) {
        flush_reply(c);  // the last replies before a quit, as far as they go
        return close_connection(c);
    }
    if (!flush_reply(c)) close_connection(c);
}

void control_serve_connections() {
    if (control.listener == INVALID_SOCKET_HANDLE) return;
    for (ControlConnection& c : control.connections)
        if (c.socket != INVALID_SOCKET_HANDLE) serve_connection(c);
}

void control_shutdown() {
    if (control.listener == INVALID_SOCKET_HANDLE) return;
    for (ControlConnection& c : control.connections)
        if (c.socket != INVALID_SOCKET_HANDLE) close_connection(c);
    if (control.inherited) control_end(control.listener);
    else control_close(control.listener, control.path);
    control.listener = INVALID_SOCKET_HANDLE;
}

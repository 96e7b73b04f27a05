// The send() and close() wrappers and the trace they fill. The binary is
// linked with --wrap for send() and close(), so that the trace sees every
// packet and socket close; a log sink put in front of the fixture's adds the
// log lines while the fixture goes on capturing them.
#include "send_trace.h"

#include "hub/log.h"
#include "hub/registry.h"

#include <cstdio>
#include <sys/socket.h>

extern "C" ssize_t __real_send(int fd, const void* buffer, size_t length, int flags);
extern "C" int __real_close(int fd);

static bool tracing = false;
static std::vector<TraceEvent> events;
// The users' sockets when the trace began. A user is already out of the
// registry when its socket closes, so closes are named from here.
static std::map<int, std::string> sockets_at_begin;

static std::string nickname_text(const User* u) {
    return std::string(u->nickname.bytes, field_text_length(u->nickname.bytes, NICKNAME_SIZE));
}

static const User* user_with_socket(int fd) {
    for (const User* u = registry.users; u; u = u->list_next)
        if (u->socket == fd) return u;
    return nullptr;
}

extern "C" ssize_t __wrap_send(int fd, const void* buffer, size_t length, int flags) {
    if (tracing) {
        // Only the hub's side of a connection belongs to a registered user;
        // the test clients' own sends are not recorded.
        if (const User* u = user_with_socket(fd)) {
            const uint8_t* p = static_cast<const uint8_t*>(buffer);
            events.push_back({nickname_text(u), Bytes(p, p + length)});
        }
    }
    return __real_send(fd, buffer, length, flags);
}

extern "C" int __wrap_close(int fd) {
    if (tracing) {
        auto it = sockets_at_begin.find(fd);
        if (it != sockets_at_begin.end()) {
            events.push_back(closed(it->second));
            sockets_at_begin.erase(it);
        }
    }
    return __real_close(fd);
}

// The sink the fixture installed; every line still goes there.
static LogSink fixture_sink = nullptr;

static void record_line(const char* bytes, size_t length) {
    if (tracing) events.push_back({"log", Bytes(bytes, bytes + length)});
    if (fixture_sink) fixture_sink(bytes, length);
}

void trace_begin() {
    events.clear();
    sockets_at_begin.clear();
    for (const User* u = registry.users; u; u = u->list_next) sockets_at_begin[u->socket] = nickname_text(u);
    if (log_current_sink() != record_line) {
        fixture_sink = log_current_sink();
        log_set_sink(record_line);
    }
    tracing = true;
}

std::vector<TraceEvent> trace_end() {
    tracing = false;
    log_set_sink(fixture_sink);
    std::vector<TraceEvent> out;
    out.swap(events);
    return out;
}

TraceEvent sent(const std::string& to, const Bytes& bytes) { return {to, bytes}; }
TraceEvent logged(const std::string& line) { return {"log", Bytes(line.begin(), line.end())}; }
TraceEvent closed(const std::string& nickname) { return {"close " + nickname, {}}; }

void PrintTo(const TraceEvent& e, std::ostream* os) {
    if (e.to == "log") {
        *os << "log: \"" << std::string(e.bytes.begin(), e.bytes.end()) << "\"";
        return;
    }
    if (e.to.rfind("close ", 0) == 0) {
        *os << e.to;
        return;
    }
    *os << "to " << e.to << ", " << e.bytes.size() << " bytes:";
    for (uint8_t b : e.bytes) {
        char hex[4];
        snprintf(hex, sizeof hex, " %02X", b);
        *os << hex;
    }
}

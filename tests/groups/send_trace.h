// A record of what the hub sent, to whom and in which order, with the log
// lines interleaved where they were printed. Packets to different clients
// cannot be ordered from the clients' side; this orders them.
#pragma once

#include "test_client.h"

#include <map>
#include <ostream>
#include <string>
#include <vector>

struct TraceEvent {
    std::string to;  // nickname text of the user the packet went to, "log",
                     // or "close " and the nickname of a user whose socket closed
    Bytes bytes;     // the packet (one send call), or the log line
    bool operator==(const TraceEvent&) const = default;
};
void PrintTo(const TraceEvent& e, std::ostream* os);

TraceEvent sent(const std::string& to, const Bytes& bytes);
TraceEvent logged(const std::string& line);
TraceEvent closed(const std::string& nickname);

// Starts recording every send on a registered user's socket, the closing of
// the sockets of the users registered now, and every log line (which still
// reaches the fixture's take_log() as well).
void trace_begin();
// Stops recording and returns what was recorded.
std::vector<TraceEvent> trace_end();

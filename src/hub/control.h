// The control socket in the hub's own loop: at most a few operator
// connections, accepted in the accept phase and each given one read per
// pass, their commands handled whole within that pass. Only a hub started
// with --control has one; without it nothing here opens anything.
#pragma once

#include "platform/net.h"

#include <cstdint>
#include <string>

constexpr uint32_t MAX_CONTROL_CONNECTIONS = 4;
constexpr uint32_t CONTROL_LINE_MAX = 1024;
// A connection whose unsent replies would pass this is closed: the reply to
// "show users" of a full hub fits several times over.
constexpr size_t CONTROL_REPLY_MAX = 1024 * 1024;
constexpr int64_t CONTROL_IDLE_SECONDS = 60;

struct ControlConnection {
    Socket socket;            // INVALID_SOCKET_HANDLE: the slot is free
    std::string peer;         // "uid N", for the log
    char line[CONTROL_LINE_MAX];
    uint32_t line_fill;
    bool skipping;            // the rest of an overlong or binary line is dropped
    std::string reply;        // replies not yet sent
    int64_t last_heard;       // accept, or the last receive that delivered data
};

struct ControlStage {
    Socket listener = INVALID_SOCKET_HANDLE;
    std::string path;
    bool inherited = false;   // made by the service manager, which removes it
    int64_t started_at = 0;   // the hub's start, for "show info"
    ControlConnection connections[MAX_CONTROL_CONNECTIONS];
};

extern ControlStage control;

// Opens the control socket at path; returns "" or one line of what failed.
std::string control_open(const std::string& path);
// Notes the hub's start.
void control_start();
// The accept phase's part: takes every waiting operator connection; one
// beyond the limit gets one line and is closed.
void control_accept_connections();
// Gives every operator connection its one read, runs its complete lines
// and sends what it can of the replies.
void control_serve_connections();
// Closes every connection and the socket, and removes its path.
void control_shutdown();

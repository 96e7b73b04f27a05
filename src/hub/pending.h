// The stage before admission for connections from trusted proxies: such a
// connection becomes a user only once its PROXY header is complete, with the
// header's source address as the user's. Until then it is pending: no log
// line, no page rewrite, no slot in the registry, bounded in count and time.
#pragma once

#include "hub/options.h"
#include "platform/net.h"
#include "protocol/fields.h"
#include "protocol/proxy_header.h"

#include <cstdint>
#include <vector>

constexpr uint32_t MAX_PENDING = 1024;
static_assert(PROXIED_LISTEN_BACKLOG == MAX_PENDING, "a proxied listener queues what the pending stage holds");
constexpr int64_t PENDING_TIMEOUT_SECONDS = 5;

struct PendingConnection {
    PendingConnection* list_next;  // neighbours in pending.connections
    PendingConnection* list_prev;
    Socket socket;                 // non-blocking, owned until admitted or closed
    Ipv4Address proxy;             // the trusted peer that connected
    int64_t accepted_at;           // clock_elapsed_seconds() when it was held
    // The header's bytes received so far: only bytes that a header still
    // incomplete has shown to be its own, never a byte past its end.
    uint8_t header[PROXY_HEADER_MAX_SIZE];
    uint32_t header_fill;
};

struct PendingStage {
    PendingConnection* connections;  // newest first
    uint32_t count;
    std::vector<Ipv4Cidr> trusted;   // empty: every peer is a direct client
};

extern PendingStage pending;

// The peers whose connections must begin with a PROXY header.
void pending_set_trusted_proxies(const std::vector<Ipv4Cidr>& trusted);
bool is_trusted_proxy(const Ipv4Address& peer);
// Holds an accepted, non-blocking connection from a trusted proxy until its
// header is complete; closes it when MAX_PENDING are already held.
void hold_pending(Socket socket, const Ipv4Address& proxy);
// Gives every pending connection its turn: admits those whose header is
// complete, closes health checks, refusals and those past their time.
void serve_pending();
// Closes every pending connection, without a line (at shutdown).
void close_all_pending();

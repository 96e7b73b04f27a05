// Connections from trusted proxies, held until their PROXY header is
// complete. Only the header's own bytes are ever taken from the socket: new
// bytes are peeked at first, and received only as far as they belong to the
// header, so every byte after it reaches the user's inbox as the client sent
// it. Receiving the bytes of an incomplete header (rather than peeking at
// them again each pass) is what lets a later receive see the proxy close.
#include "hub/pending.h"

#include "hub/list.h"
#include "hub/log.h"
#include "hub/registry.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "protocol/proxy_header.h"

PendingStage pending{};

static const char TIMED_OUT[] = "no complete header within 5 s";

void pending_set_trusted_proxies(const std::vector<Ipv4Cidr>& trusted) { pending.trusted = trusted; }

bool is_trusted_proxy(const Ipv4Address& peer) {
    for (const Ipv4Cidr& cidr : pending.trusted)
        if (cidr_contains(cidr, peer.bytes)) return true;
    return false;
}

void hold_pending(Socket socket, const Ipv4Address& proxy) {
    // Like a full hub, a full stage closes the newcomer without a line: a
    // flood of half-open connections costs a known amount and no journal.
    if (pending.count >= MAX_PENDING) {
        net_close(socket);
        return;
    }
    PendingConnection* p = record_or_close<PendingConnection>(socket);
    if (!p) return;
    p->proxy = proxy;
    p->accepted_at = clock_elapsed_seconds();
    list_insert_head<&PendingConnection::list_next, &PendingConnection::list_prev>(pending.connections, p);
    ++pending.count;
}

// Forgets the record; the socket is the caller's to close or hand on.
static void release_pending(PendingConnection* p) {
    list_unlink<&PendingConnection::list_next, &PendingConnection::list_prev>(pending.connections, p);
    --pending.count;
    memory_free(p);
}

static void close_pending(PendingConnection* p) {
    net_close(p->socket);
    release_pending(p);
}

static void refuse_pending(PendingConnection* p, const char* reason) {
    const uint8_t* a = p->proxy.bytes;
    log_event("Refused PROXY header from %u.%u.%u.%u: %s.\n", a[0], a[1], a[2], a[3], reason);
    close_pending(p);
}

// Receives count of the bytes just peeked at into the header buffer.
static bool take_header_bytes(PendingConnection* p, size_t count) {
    long taken = net_recv(p->socket, p->header + p->header_fill, count);
    if (taken != static_cast<long>(count)) return false;
    p->header_fill += static_cast<uint32_t>(count);
    return true;
}

// Takes the rest of the header's bytes, then admits the client it names. A
// proxy's own check (LOCAL, UNKNOWN) names no client and is closed quietly,
// so a check every few seconds leaves nothing in the log.
static void complete_pending(PendingConnection* p, const ProxyHeader& header) {
    if (!take_header_bytes(p, header.length - p->header_fill) || header.command == ProxyCommand::Local) {
        close_pending(p);
        return;
    }
    Socket socket = p->socket;
    release_pending(p);
    admit_connection(socket, header.source);
}

static void take_pending_turn(PendingConnection* p) {
    // The reader decides every header within PROXY_HEADER_MAX_SIZE bytes, so
    // an incomplete one always leaves room here.
    long peeked = net_peek(p->socket, p->header + p->header_fill, sizeof p->header - p->header_fill);
    int error = net_last_error();
    // Closed or broken before the header was whole: a proxy's connect check.
    if (peeked == 0 || (peeked < 0 && error != NET_WOULD_BLOCK && error != NET_TRY_AGAIN)) {
        close_pending(p);
        return;
    }
    size_t fresh = peeked > 0 ? static_cast<size_t>(peeked) : 0;
    ProxyHeader header = read_proxy_header(p->header, p->header_fill + fresh);
    if (header.status == ProxyHeaderStatus::Complete) {
        complete_pending(p, header);
        return;
    }
    if (header.status == ProxyHeaderStatus::Refused) {
        refuse_pending(p, header.reason);
        return;
    }
    // Still a prefix of a header: every byte seen so far is the header's.
    if (fresh > 0 && !take_header_bytes(p, fresh)) {
        close_pending(p);
        return;
    }
    if (clock_elapsed_seconds() - p->accepted_at >= PENDING_TIMEOUT_SECONDS) {
        // A header cut off is a fault worth a line; a connection that never
        // sent a byte is not, or a flood of them would fill the journal.
        if (p->header_fill > 0) refuse_pending(p, TIMED_OUT);
        else close_pending(p);
    }
}

void serve_pending() {
    if (!pending.connections) return;
    list_for_each_safe<&PendingConnection::list_next>(pending.connections, take_pending_turn);
}

void close_all_pending() {
    while (pending.connections) close_pending(pending.connections);
}

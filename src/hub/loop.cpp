// The main loop: passes that accept every pending connection and give each
// user one turn (one receive, the idle check, at most one packet).
#include "hub/hub.h"

#include "groups/groups.h"
#include "hub/bans.h"
#include "hub/control.h"
#include "hub/list.h"
#include "hub/log.h"
#include "hub/pending.h"
#include "login/login.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "protocol/packets.h"
#include "status/status_page.h"

#include <cstring>

static const char SHUTDOWN_NOTICE[] = "SOLVANTRIX HUB IS SHUTTING DOWN!";

UserState user_state(const User* user) {
    if (clock_elapsed_seconds() - user->last_heard >= IDLE_TIMEOUT_SECONDS) return UserState::TimedOut;
    return user->game ? UserState::LoggedIn : UserState::Waiting;
}

void consume_input(User* user, uint32_t count) {
    if (count > user->inbox_fill) count = user->inbox_fill;
    user->inbox_fill -= count;
    memmove(user->inbox, user->inbox + count, user->inbox_fill);
}

static void accept_connections(Socket listener) {
    for (;;) {
        Ipv4Address ip{};
        Socket s = net_accept(listener, ip.bytes);
        if (s == INVALID_SOCKET_HANDLE) return;
        net_set_nonblocking(s);
        net_set_nodelay(s);
        // Only a trusted proxy's bytes are ever read as a PROXY header.
        if (is_trusted_proxy(ip)) hold_pending(s, ip);
        else admit_connection(s, ip);
    }
}

static void dispatch_waiting(User* user) {
    uint8_t opcode = user->inbox[0];
    if (opcode != OP_LOGIN) {
        const uint8_t* ip = user->ip.bytes;
        log_event("Invalid Opcode 0x%02X in Waiting State from %u.%u.%u.%u.\n", opcode, ip[0], ip[1],
                  ip[2], ip[3]);
        drop_user(user);
        return;
    }
    if (user->inbox_fill < sizeof(LoginRequest)) return;
    LoginRequest packet = read_packet<LoginRequest>(user->inbox);
    consume_input(user, sizeof packet);
    handle_login(user, packet);
}

// Bytes a logged-in user's packet needs before it is taken; 0 for an opcode
// that the Logged-In state does not allow.
static uint32_t logged_in_packet_size(uint8_t opcode) {
    switch (opcode) {
    case OP_PING: return 1;
    case OP_JOIN: return sizeof(JoinRequest);
    case OP_LEAVE: return 1;
    case OP_SCAN: return 1;
    case OP_CHAT: return sizeof(ChatRequest);
    default: return 0;
    }
}

// The message is the text of bytes 1 to 63; byte 64 is taken but never read.
static void relay_chat_request(User* user, const ChatRequest& request) {
    char text[CHAT_TEXT_SIZE] = {};
    memcpy(text, request.text, strnlen(request.text, CHAT_TEXT_SIZE - 1));
    relay_chat(user, text);
}

static void dispatch_logged_in(User* user) {
    uint8_t opcode = user->inbox[0];
    uint32_t size = logged_in_packet_size(opcode);
    if (size == 0) {
        log_event("Invalid Opcode 0x%02X in Logged-In State from %s.\n", opcode, user_tag(user).c_str());
        drop_user(user);
        return;
    }
    if (user->inbox_fill < size) return;
    // Copied out before it is taken, so a handler never sees the inbox move.
    uint8_t packet[MAX_REQUEST_SIZE];
    memcpy(packet, user->inbox, size);
    consume_input(user, size);
    switch (opcode) {
    case OP_JOIN: join_group(user, read_packet<JoinRequest>(packet).name); break;
    case OP_LEAVE: leave_group(user); break;
    case OP_SCAN: scan_groups(user); break;
    case OP_CHAT: relay_chat_request(user, read_packet<ChatRequest>(packet)); break;
    default: break;  // a ping only keeps the user alive
    }
}

static bool receive_failed(long received, int error) {
    if (received == 0) return true;  // the peer closed the connection
    return received < 0 && error != NET_WOULD_BLOCK && error != NET_TRY_AGAIN;
}

static void take_turn(User* user) {
    int64_t heard_before = user->last_heard;
    long received = net_recv(user->socket, user->inbox + user->inbox_fill, INBOX_SIZE - user->inbox_fill);
    int error = net_last_error();
    // Seconds that passed, not the calendar's: setting the system's clock
    // neither cuts a user's 15 s short nor stretches them.
    int64_t now = clock_elapsed_seconds();
    // Data arriving in the very turn in which the limit is reached does not
    // save the user: the limit is measured from before this receive.
    if (receive_failed(received, error) || now - heard_before >= IDLE_TIMEOUT_SECONDS) {
        drop_user(user);
        return;
    }
    if (received > 0) {
        user->inbox_fill += static_cast<uint32_t>(received);
        user->last_heard = now;
    } else if (user->inbox_fill == 0) {
        return;
    }
    switch (user_state(user)) {
    case UserState::Waiting: dispatch_waiting(user); break;
    case UserState::LoggedIn: dispatch_logged_in(user); break;
    case UserState::TimedOut: break;  // dropped at its next turn
    }
}

// A hub killed in the middle of a rewrite left its temporary page behind.
void hub_start() {
    control_start();
    replacement_remove_stale(STATUS_PAGE_PATH);
    write_status_page();
}

void hub_pass(Socket listener) {
    accept_connections(listener);
    control_accept_connections();
    bans_end_due();
    // Connections held for their PROXY header are served in the accept
    // phase, so one whose header completes is a user in time for its turn.
    serve_pending();
    // Newest first, so users admitted in this pass get their first turn
    // before every older user. A turn may drop its own user, never another.
    list_for_each_safe<&User::list_next>(registry.users, take_turn);
    // After the turns, so that a kick never drops a user the walk still holds.
    control_serve_connections();
    status_page_retry_due();
}

// The rewrites of a long shutdown are paced, so that it fits the time
// Windows grants after a close event; the last page must show nobody, so a
// refused one is retried a little.
void hub_shutdown(Socket listener) {
    if (registry.user_count > 0) relay_chat(nullptr, SHUTDOWN_NOTICE);
    status_page_pace_shutdown();
    while (registry.users) drop_user(registry.users);
    close_all_pending();
    control_shutdown();
    net_close(listener);
    status_page_finish();
}

int run_hub(Socket listener) {
    hub_start();
    while (running.load() == 1) {
        hub_pass(listener);
        sleep_one_millisecond();
    }
    hub_shutdown(listener);
    return 0;
}

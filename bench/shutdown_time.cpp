// solvantrix-shutdown-time: how long the hub's orderly shutdown takes with
// 1024 logged-in users in groups of 8, where every drop rewrites the status
// page (and every leave before it), against the 5 s Windows gives a process
// after a close, logoff or shutdown event. Built for Linux and for Windows.
// Run it in an empty directory with www/ in it; the log lines go to
// standard output (redirect it to a file or NUL, as a service's would), the
// figures to standard error.
#include "hub/hub.h"
#include "hub/log.h"
#include "platform/clock.h"
#include "status/status_page.h"
#include "test_client.h"
#include "test_socket.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

static constexpr int USERS = 1024;
static constexpr int GROUP_SIZE = 8;

// A clock that stands still, so no user times out however long the set-up takes.
static int64_t still_clock() { return 1000000; }

static std::string address_of(int i) {
    char text[32];
    snprintf(text, sizeof text, "127.0.%d.%d", 4 + i / 250, i % 250 + 1);
    return text;
}

static GroupName group_of(int i) {
    char text[16];
    snprintf(text, sizeof text, "g%d", i / GROUP_SIZE);
    return make_group_name(text);
}

static std::string nickname_of(int i) {
    char text[16];
    snprintf(text, sizeof text, "Player%d", i);
    return text;
}

static bool pass_until(Socket listener, bool (*done)()) {
    for (int i = 0; i < 20000 && !done(); ++i) {
        hub_pass(listener);
        sleep_one_millisecond();
    }
    return done();
}

static bool all_admitted() { return registry.user_count == USERS; }

static bool all_grouped() {
    uint32_t grouped = 0;
    for (const User* u = registry.users; u; u = u->list_next) grouped += u->group ? 1 : 0;
    return grouped == USERS;
}

int main() {
    clock_set_source(still_clock);
    // The idle limit counts elapsed seconds, a clock of its own.
    clock_set_elapsed_source(still_clock);
    test_socket_raise_limit();
    static const uint8_t LOOPBACK[4] = {127, 0, 0, 1};
    Socket listener = open_listener_at(LOOPBACK, 0);
    if (listener == -1) {
        fprintf(stderr, "solvantrix-shutdown-time: cannot listen on loopback\n");
        return 1;
    }
    uint16_t port = net_local_port(listener);
    hub_start();
    std::vector<TestClient> clients;
    for (int i = 0; i < USERS; ++i) {
        clients.push_back(TestClient::connect_from(address_of(i), port));
        if (!clients.back().connected()) {
            fprintf(stderr, "solvantrix-shutdown-time: client %d cannot connect\n", i);
            return 1;
        }
        if (i % 64 == 63) hub_pass(listener);
    }
    if (!pass_until(listener, all_admitted)) {
        fprintf(stderr, "solvantrix-shutdown-time: only %u users admitted\n", registry.user_count);
        return 1;
    }
    for (int i = 0; i < USERS; ++i) {
        clients[i].send(make_login(make_mac(0x02, 0, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)),
                                   nickname_of(i), "ABCD12345"));
        clients[i].send(build_join_request(group_of(i)));
    }
    if (!pass_until(listener, all_grouped)) {
        fprintf(stderr, "solvantrix-shutdown-time: not every user is in a group\n");
        return 1;
    }
    auto start = Clock::now();
    hub_shutdown(listener);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    fprintf(stderr, "orderly shutdown of %d users in groups of %d: %.3f s (%s)\n", USERS, GROUP_SIZE, seconds,
            status_page_refused() ? "last page refused" : "last page written");
    return 0;
}

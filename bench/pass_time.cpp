// solvantrix-pass-time: the mean time of one pass of the hub's main loop
// with 100 logged-in, idle users, without the 1 ms sleep (the loop's own
// cost) and with it (the pass period the users see). Built for Linux and for
// Windows, so the two builds can be set side by side on one machine. Run it
// in an empty directory: the logins add their code to a database.db there.
#include "hub/hub.h"
#include "hub/log.h"
#include "platform/clock.h"
#include "test_client.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

static constexpr int USERS = 100;
static constexpr int BARE_PASSES = 5000;
static constexpr int SLEPT_PASSES = 2000;

static double mean_microseconds(Clock::time_point start, int passes) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / passes;
}

// The measurement is of passes alone: no log writes, and a clock that
// stands still, so no user times out however long the run takes.
static void discard_log(const char*, size_t) {}
static int64_t still_clock() { return 1000000; }

int main() {
    log_set_sink(discard_log);
    clock_set_source(still_clock);
    // The idle limit counts elapsed seconds, a clock of its own.
    clock_set_elapsed_source(still_clock);
    static const uint8_t LOOPBACK[4] = {127, 0, 0, 1};
    Socket listener = open_listener_at(LOOPBACK, 0);
    if (listener == -1) {
        fprintf(stderr, "solvantrix-pass-time: cannot listen on loopback\n");
        return 1;
    }
    uint16_t port = net_local_port(listener);
    hub_start();
    std::vector<TestClient> clients;
    for (int i = 0; i < USERS; ++i) {
        clients.push_back(TestClient::connect_from("127.0.3." + std::to_string(i + 1), port));
        if (!clients.back().connected()) {
            fprintf(stderr, "solvantrix-pass-time: client %d cannot connect\n", i);
            return 1;
        }
        clients.back().send(make_login(make_mac(0x02, 0, 0, 0, 3, static_cast<uint8_t>(i)),
                                       "Idle" + std::to_string(i), "ABCD12345"));
    }
    // Admissions and logins, then nothing but empty receives.
    for (int i = 0; i < 2000 && registry.user_count < USERS; ++i) {
        hub_pass(listener);
        sleep_one_millisecond();
    }
    for (int i = 0; i < 200; ++i) hub_pass(listener);
    if (registry.user_count != USERS) {
        fprintf(stderr, "solvantrix-pass-time: only %u users admitted\n", registry.user_count);
        return 1;
    }
    auto start = Clock::now();
    for (int i = 0; i < BARE_PASSES; ++i) hub_pass(listener);
    double bare = mean_microseconds(start, BARE_PASSES);
    start = Clock::now();
    for (int i = 0; i < SLEPT_PASSES; ++i) {
        hub_pass(listener);
        sleep_one_millisecond();
    }
    double slept = mean_microseconds(start, SLEPT_PASSES);
    printf("idle pass with %d users: %.1f us without the sleep, %.1f us with it\n", USERS, bare, slept);
    hub_shutdown(listener);
    return 0;
}

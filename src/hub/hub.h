// Process lifecycle and the main loop: the listening socket, the stop flag,
// and the passes that accept connections and give every user its turn.
#pragma once

#include "hub/registry.h"
#include "net/address_text.h"
#include "platform/net.h"

#include <atomic>
#include <cstdint>

constexpr int LISTEN_BACKLOG = 128;
// A proxy hands on a whole login storm at once, from a few addresses: a
// listener that trusts proxies queues as many connections as the pending
// stage holds (MAX_PENDING), so the kernel drops none of them.
constexpr int PROXIED_LISTEN_BACKLOG = 1024;
constexpr int64_t IDLE_TIMEOUT_SECONDS = 15;

// 1 while the main loop is to go on; only the stop handler clears it.
extern std::atomic<int> running;
static_assert(std::atomic<int>::is_always_lock_free);

enum class UserState { Waiting, LoggedIn, TimedOut };

// Handler for SIGINT and SIGTERM: prints its line and clears running.
void on_stop_signal(int signal_number);
// Opens the non-blocking listener on all local addresses, port 27312.
// Returns the socket, or -1.
Socket open_listener();
// Same, on a chosen address and port (0 picks an ephemeral port). On a
// failure, stores the system's error number in *error if error is given.
// The kernel queues up to backlog connections the loop has not accepted.
Socket open_listener_at(const uint8_t address[4], uint16_t port, int* error = nullptr,
                        int backlog = LISTEN_BACKLOG);

// Runs until running is 0, shuts the hub down in order, returns 0.
int run_hub(Socket listener);

// The pieces run_hub is made of, so that tests can drive it pass by pass.
void hub_start();
void hub_pass(Socket listener);
void hub_shutdown(Socket listener);

UserState user_state(const User* user);
// Removes min(count, inbox_fill) bytes from the front of the inbox.
void consume_input(User* user, uint32_t count);

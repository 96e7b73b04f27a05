// Clients of the real hub binary: who they are, the log lines that name
// them, the exact bytes they must receive, and the hub's log as it must read.
#pragma once

#include "hub_process.h"
#include "test_client.h"

#include <gtest/gtest.h>
#include <string>

inline const std::string CODE = "ABCD12345";
inline const std::string GROUP = "LOBBY1";

// One client with the identity it logs in with.
struct Player {
    std::string ip;        // source address, e.g. "127.0.0.12"
    std::string nickname;  // sent zero-filled to 128 bytes
    MacAddress mac;
    TestClient client;

    // "nickname (MAC: 02:00:00:00:00:0C - IP: 127.0.0.12)", as the hub logs it.
    std::string tag() const;
    Ipv4Address address() const;
};

// Player number n (1 to 200) comes from 127.0.0.(10+n) with MAC 02:00:00:00:00:n.
Player make_player(int n, const std::string& nickname);

// The hub's whole log as it must read so far. Each step appends the lines it
// expects and waits until the hub has written them; the log must then be
// exactly the text so far, so a line that is missing, different or extra
// fails the step, and a line that is still buffered when its event has
// happened fails it too.
struct ExpectedLog {
    const HubProcess& hub;
    std::string text;

    ::testing::AssertionResult now(const std::string& lines, int timeout_ms = 5000);
};

// Hub actions of a player, each checked against the log. new_code: the
// login is the first of its product code in a fresh catalogue.
::testing::AssertionResult connect(ExpectedLog& log, Player& p);
::testing::AssertionResult login(ExpectedLog& log, Player& p, bool new_code);
::testing::AssertionResult enter(ExpectedLog& log, Player& p, bool new_code);
::testing::AssertionResult join(ExpectedLog& log, Player& p, const std::string& group = GROUP);
::testing::AssertionResult leave(ExpectedLog& log, Player& p, const std::string& group = GROUP);

// The packets a player must receive, laid out byte by byte here rather than
// through the hub's own builders.
Bytes peer_info(const Player& about);
Bytes peer_left(const Player& about);
Bytes host_notice(const Player& host);
Bytes chat_relay(const std::string& text, const Player* sender);  // null: the hub itself
Bytes scan_entry(const std::string& group, const Player& host);
Bytes scan_end();
Bytes shutdown_notice();

// The next bytes the player receives are exactly these.
::testing::AssertionResult receives(Player& p, const Bytes& expected, int timeout_ms = 3000);
// Everything the player receives until the hub closes the connection.
::testing::AssertionResult receives_then_closed(Player& p, const Bytes& expected,
                                                int timeout_ms = 5000);

// Waits until every byte the client sent has been acknowledged by the hub's
// side, so that closing or resetting cannot discard any of them.
bool wait_until_delivered(TestClient& c, int timeout_ms = 3000);

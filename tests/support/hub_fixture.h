// In-process hub for tests: a listener on an ephemeral loopback port, single
// passes of the main loop on demand, a clock the test sets, and the log the
// hub printed, in a fresh working directory.
#pragma once

#include "hub/hub.h"
#include "registry_check.h"
#include "test_client.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

class HubFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Makes one pass of the main loop, then checks the registry.
    void pass(int count = 1);
    // Connects a client from 127.0.<a>.<b> (b defaults so that each index is
    // a distinct address) and gives it its admission pass.
    TestClient connect(int index);
    // Connects, logs in and returns the client with its admission, login and
    // log lines consumed.
    TestClient login(int index, const std::string& nickname, const std::string& code,
                     const MacAddress& mac);
    // Logged-in client that has joined group name (its join replies read).
    TestClient join(int index, const std::string& nickname, const std::string& code,
                    const MacAddress& mac, const std::string& group);

    // Everything the hub printed since the last call.
    std::string take_log();
    // Sets the calendar clock alone, as when the system's time is changed.
    void set_time(int64_t seconds);
    // Lets time pass: both the calendar and the elapsed seconds move on.
    void advance_time(int64_t seconds);

    // Set before SetUp runs to start without database.db.
    bool with_catalogue = true;
    std::string dir;       // the hub's working directory
    Socket listener = -1;
    uint16_t port = 0;
};

// "127.0.x.y" for a test client index (1-based), distinct per index.
std::string client_address(int index);
// The user admitted from a client index's address, or null.
User* user_at(int index);
// The IP bytes of that address, as the hub logs them, e.g. "127.0.0.5".
User* find_user(const std::string& nickname);
// A MAC for a client index: 02:00:00:00:HI:LO.
MacAddress client_mac(int index);

// Creates a catalogue with the shipped schema at path.
void create_catalogue(const std::string& path);
// Runs SQL on the working directory's database.db.
void catalogue_exec(const std::string& sql);
// Rows of a query on database.db, each value as text ("NULL" for NULL).
std::vector<std::vector<std::string>> catalogue_query(const std::string& sql);

// An operator's connection to the in-process hub's control socket, and the
// fixture that opens that socket in the hub's working directory.
#pragma once

#include "hub_fixture.h"

#include <string>

struct ControlClient {
    int fd = -1;

    ControlClient() = default;
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;
    ControlClient(ControlClient&& other) noexcept : fd(other.fd) { other.fd = -1; }
    ~ControlClient();

    // Connects to the socket at path; fd stays -1 (errno kept) on failure.
    static ControlClient connect_to(const std::string& path);
    void send_text(const std::string& text);
    // Whatever the hub has sent, without waiting.
    std::string read_now();
    // True when the hub has closed the connection (EOF) and nothing is unread.
    bool closed_by_peer();
    void close();
};

class ControlFixture : public HubFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // Connects an operator and gives the hub the pass that accepts it.
    ControlClient operator_connect();
    // Sends one line and makes passes until its reply (ending in an empty
    // line) is complete or 200 passes went by; returns what came.
    std::string command(ControlClient& c, const std::string& line);

    std::string socket_path;  // dir + "/control.sock"
};

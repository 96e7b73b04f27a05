// Where the hub under test runs: as a process of this machine, as the
// Windows build under Wine, behind the fleet's HAProxy, or in the hub's
// container image. A test says only HubProcess's start, address (host,
// port), stop, log and page; the one setting SOLVANTRIX_TEST_TARGET, read
// by hub_target() alone, picks the backend, so the same test binaries and
// the same exact-bytes checks run against each of them:
//
//   local (or unset)   the Linux build beside the tests
//   wine:DIR           DIR's solvantrix-hub.exe and solvantrix-client.exe
//                      under Debian's Wine loader
//   fleet              the Linux build behind HAProxy, configured by this
//                      build's fleet tool for a fleet of that one hub
//   container:IMAGE    the hub image IMAGE under podman, on the tests'
//                      own network, its working directory as the volume
//
// Each backend is one file (hub_target_NAME.cpp) that fills this struct.
#pragma once

#include <string>
#include <vector>

struct HubProcess;

struct HubTarget {
    std::string name;  // local, wine, fleet or container
    bool windows = false;  // the Windows build: its own error texts and line ends
    // The program that runs the hub and the words before the hub's own
    // arguments: the hub's binary, or Wine's loader and the .exe.
    std::vector<std::string> program;
    // The same for solvantrix-client; empty: the Linux client of this build.
    std::vector<std::string> client;
    std::string line_end = "\n";
    int stop_signal = 0;  // the orderly stop: SIGTERM, or SIGINT under Wine
    int start_timeout_ms = 5000;
    // A proxy in front connects to the hub only once it has a player's
    // login: the hub's accept line and the login's come together.
    bool connects_at_login = false;
    // The hub's sockets are not made by a process the tests start, so a test
    // cannot move them into a network namespace of its own: the runner puts
    // the whole run in one instead (Wine's server makes the sockets).
    bool namespace_of_the_run = false;
    // Words put before the hub's own arguments (a fleet's trusted proxy).
    std::vector<std::string> first_args;
    // The image, for the container backend.
    std::string image;

    // The command that starts the hub of this HubProcess (in its dir), the
    // hub's own arguments still to come.
    std::vector<std::string> (*command)(HubProcess& hub) = nullptr;
    // Starts the hub in its prepared directory and waits until players can
    // reach it: sets pid, host, port and hub_port. Returns an error, "" on
    // success.
    std::string (*start)(HubProcess& hub) = nullptr;
    // Sends the hub the signal.
    void (*signal)(const HubProcess& hub, int signal_number) = nullptr;
    // The hub's log with line ends made \n, as the players' side sees it.
    std::string (*log)(const HubProcess& hub) = nullptr;
    // Ends whatever the backend started beside the hub's own process.
    void (*release)(HubProcess& hub) = nullptr;
};

// The backend this run tests, from SOLVANTRIX_TEST_TARGET; a setting that
// names no backend ends the test program with status 2 and the reason.
const HubTarget& hub_target();

// The backend a setting names (null or "" for local); on a setting it does
// not know, leaves target alone and returns the reason.
std::string choose_hub_target(const char* setting, HubTarget& target);

// The backends, one file each.
HubTarget local_hub_target();
HubTarget wine_hub_target(const std::string& dir);
HubTarget fleet_hub_target();
HubTarget container_hub_target(const std::string& image);

// The local backend's steps, which the others build on.
std::vector<std::string> local_hub_command(HubProcess& hub);
std::string start_local_hub(HubProcess& hub);
std::string local_hub_log(const HubProcess& hub);
void signal_local_hub(const HubProcess& hub, int signal_number);
void release_nothing(HubProcess& hub);

// The hub's text (log or page) with the target's line ends made \n, so that
// tests compare against one expected text. Under CR LF a bare \n shows as
// "<LF without CR>\n" and a bare \r stays, so either fails the comparison.
std::string from_target_text(const std::string& raw);

// The hub under test behind the fleet's HAProxy: the Linux build on an
// ephemeral loopback port, trusting 127.0.0.1's PROXY headers, and Debian's
// HAProxy in front of it on another free port, with the configuration this
// build's fleet tool writes for a fleet of that one hub. Players reach the
// hub only through the proxy, which connects to it once it has seen a
// login; the log shows the start line with the proxy's port, the one
// difference a fleet makes to what players see.
#include "http_client.h"
#include "hub_process.h"
#include "hub_target.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

// Writes the one-hub fleet, has the fleet tool make HAProxy's files, starts
// HAProxy and waits until it listens. Returns an error message or "".
static std::string start_fleet_proxy(HubProcess& hub, unsigned short front) {
    const std::string fleet = hub.dir + "/fleet";
    std::filesystem::create_directory(fleet);
    std::ofstream(fleet + "/fleet.conf") << "listen 127.0.0.1:" << front << "\ncatalogue " << hub.dir
                                         << "/database.db\nhub hub 127.0.0.1:" << hub.hub_port << "\n";
    ChildOptions logged;
    logged.output_file = logged.errors_file = fleet + "/tool.log";
    if (run_child({SOLVANTRIX_FLEET_BINARY, "--run-dir", fleet, fleet + "/fleet.conf", fleet}, logged, 30000) != 0)
        return "the fleet tool failed; see " + fleet + "/tool.log";
    hub.proxy_pid = start_program({"haproxy", "-W", "-f", fleet + "/haproxy.cfg"}, fleet, fleet + "/haproxy.log");
    for (int i = 0; i < 200; ++i) {
        if (port_taken(front)) return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return "HAProxy did not listen on " + std::to_string(front);
}

static std::string start_fleet_hub(HubProcess& hub) {
    std::string failed = start_local_hub(hub);
    if (!failed.empty()) return failed;
    const auto front = static_cast<unsigned short>(free_loopback_port());
    failed = start_fleet_proxy(hub, front);
    if (failed.empty()) hub.port = front;
    return failed;
}

static std::string fleet_hub_log(const HubProcess& hub) {
    std::string text = local_hub_log(hub);
    const std::string hub_line = listening_line(hub.hub_port);
    if (hub.proxy_pid > 0 && text.rfind(hub_line, 0) == 0) text.replace(0, hub_line.size(), hub.start_line());
    return text;
}

static void stop_fleet_proxy(HubProcess& hub) {
    if (hub.proxy_pid <= 0) return;
    kill(hub.proxy_pid, SIGTERM);
    wait_child_exit(hub.proxy_pid, 10000);
}

HubTarget fleet_hub_target() {
    HubTarget t = local_hub_target();
    t.name = "fleet";
    t.connects_at_login = true;
    t.first_args = {"--proxy-protocol-from", "127.0.0.1/32"};
    t.start = start_fleet_hub;
    t.log = fleet_hub_log;
    t.release = stop_fleet_proxy;
    return t;
}

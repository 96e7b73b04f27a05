// The hub under test as a process of this machine: the Linux build beside
// the tests. The other backends build on its steps.
#include "hub_process.h"
#include "hub_target.h"

#include <csignal>
#include <cstdlib>

std::vector<std::string> local_hub_command(HubProcess&) { return hub_target().program; }

// Waits for the first line and returns the port it names, or 0.
static unsigned short started_on(const HubProcess& hub, int timeout_ms) {
    const std::string said = "Listening for Connections on TCP Port ";
    if (!hub.wait_for_log(".\n", timeout_ms)) return 0;
    const std::string text = from_target_text(hub.raw_log());
    if (text.compare(0, said.size(), said) != 0) return 0;
    const unsigned long number = std::strtoul(text.c_str() + said.size(), nullptr, 10);
    if (number == 0 || number > 65535) return 0;
    const auto port = static_cast<unsigned short>(number);
    return text.compare(0, text.find('\n') + 1, listening_line(port)) == 0 ? port : 0;
}

std::string start_local_hub(HubProcess& hub) {
    hub.spawn();
    hub.hub_port = started_on(hub, hub.start_timeout_ms);
    if (hub.hub_port == 0) return "the hub did not start; its output:\n" + hub.log();
    hub.host = "127.0.0.1";
    hub.port = hub.hub_port;
    return "";
}

std::string local_hub_log(const HubProcess& hub) { return from_target_text(hub.raw_log()); }

void signal_local_hub(const HubProcess& hub, int signal_number) {
    if (hub.pid > 0) kill(hub.pid, signal_number);
}

void release_nothing(HubProcess&) {}

HubTarget local_hub_target() {
    HubTarget t;
    t.name = "local";
    t.program = {SOLVANTRIX_HUB_BINARY};
    t.stop_signal = SIGTERM;
    t.command = local_hub_command;
    t.start = start_local_hub;
    t.signal = signal_local_hub;
    t.log = local_hub_log;
    t.release = release_nothing;
    return t;
}

// POSIX has no service manager to install into here: systemd's unit runs the
// hub, so the service options are refused on the command line.
#include "platform/service.h"

bool service_supported() { return false; }

static const char* const NOT_HERE = "services are for Windows; here systemd runs the hub (solvantrix-hub.service)";

std::string service_install(const std::string&, const std::string&, const std::vector<std::string>&) { return NOT_HERE; }

std::string service_remove(const std::string&) { return NOT_HERE; }

int service_run(const std::string&, const std::string&, ServiceBody, std::string& problem) {
    problem = NOT_HERE;
    return 1;
}

void service_started() {}

void service_failed(int) {}

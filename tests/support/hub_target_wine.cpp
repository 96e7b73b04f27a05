// The hub under test as the Windows build under Wine: the programs of a
// folder unpacked from the Windows zip, run by Debian's Wine loader. They
// write CR LF and, like any Windows program, have no SIGTERM (Wine ends
// them at once on it): the orderly stop is SIGINT, which Wine turns into
// Ctrl-C.
#include "hub_target.h"

#include <csignal>

// Debian's wine64 puts its loader here, not on the PATH.
static const char* const WINE_LOADER = "/usr/lib/wine/wine64";

HubTarget wine_hub_target(const std::string& dir) {
    HubTarget t = local_hub_target();
    t.name = "wine";
    t.windows = true;
    t.program = {WINE_LOADER, dir + "/solvantrix-hub.exe"};
    t.client = {WINE_LOADER, dir + "/solvantrix-client.exe"};
    t.line_end = "\r\n";
    t.stop_signal = SIGINT;
    // Wine starts a program in about half a second, far longer on a busy machine.
    t.start_timeout_ms = 30000;
    t.namespace_of_the_run = true;
    return t;
}

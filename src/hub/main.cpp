// The hub executable: installs the stop handler, listens, runs the loop.
#include "hub/hub.h"
#include "hub/log.h"
#include "platform/signals.h"

#include <csignal>

int main() {
    signals_install(SIGINT, on_stop_signal);
    signals_install(SIGTERM, on_stop_signal);
    Socket listener = open_listener();
    if (listener == -1) return 0;
    log_event("Listening for Connections on TCP Port %u.\n", static_cast<unsigned>(HUB_PORT));
    int status = run_hub(listener);
    log_event("Shutdown complete.\n");
    signals_stop_completed();
    return status;
}

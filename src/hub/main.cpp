// The hub executable: reads its command line, installs the stop handler,
// listens, runs the loop.
#include "hub/hub.h"
#include "hub/log.h"
#include "hub/options.h"
#include "hub/pending.h"
#include "platform/signals.h"

#include <csignal>
#include <cstdio>
#include <cstring>

static void write_stdout_text(const std::string& text) { write_stdout_raw(text.data(), text.size()); }

// Exit status 1 with one line on standard error, and nothing on standard
// output, so a supervisor sees the failure and may retry.
static int report_listen_failure(const HubOptions& options, int error) {
    char reason[256];
    net_error_text(error, reason, sizeof reason);
    const uint8_t* a = options.listen_address;
    char where[32];
    snprintf(where, sizeof where, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3],
             static_cast<unsigned>(options.listen_port));
    fputs(error_line(std::string("cannot listen on ") + where + ": " + reason).c_str(), stderr);
    return 1;
}

int main(int argc, char** argv) {
    ParsedCommandLine command = parse_command_line(argc, argv);
    switch (command.action) {
    case CommandAction::Refuse: fputs(error_line(command.problem).c_str(), stderr); return 2;
    case CommandAction::ShowHelp: write_stdout_text(usage_text()); return 0;
    case CommandAction::ShowVersion: write_stdout_text(version_line()); return 0;
    case CommandAction::RunHub: break;
    }
    const HubOptions& options = command.options;
    pending_set_trusted_proxies(options.trusted_proxies);
    signals_install(SIGINT, on_stop_signal);
    signals_install(SIGTERM, on_stop_signal);
    int error = 0;
    Socket listener = open_listener_at(options.listen_address, options.listen_port, &error);
    if (listener == -1) return report_listen_failure(options, error);
    log_event("Listening for Connections on TCP Port %u.\n", static_cast<unsigned>(net_local_port(listener)));
    int status = run_hub(listener);
    log_event("Shutdown complete.\n");
    signals_stop_completed();
    return status;
}

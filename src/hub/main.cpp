// The hub executable: reads its command line, installs the stop handler,
// listens, runs the loop.
#include "hub/bans.h"
#include "hub/control.h"
#include "hub/hub.h"
#include "hub/log.h"
#include "hub/options.h"
#include "hub/pending.h"
#include "platform/program_entry.h"
#include "platform/service.h"
#include "platform/signals.h"

#include <csignal>
#include <cstdio>
#include <cstring>

static void write_stdout_text(const std::string& text) { write_stdout_raw(text.data(), text.size()); }

static void write_stderr_text(const std::string& text) { write_stderr_raw(text.data(), text.size()); }

// Exit status 1 with one line on standard error, and nothing on standard
// output, so a supervisor sees the failure and may retry.
static int report_listen_failure(const HubOptions& options, int error) {
    char reason[256];
    net_error_text(error, reason, sizeof reason);
    const uint8_t* a = options.listen_address;
    char where[32];
    snprintf(where, sizeof where, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3],
             static_cast<unsigned>(options.listen_port));
    write_stderr_text(error_line(std::string("cannot listen on ") + where + ": " + reason));
    service_failed(error);
    return 1;
}

// The options of the hub that runs, for run_hub_process.
static HubOptions hub_options;

// Listens, runs the loop until a stop, and returns the exit status.
static int run_hub_process() {
    pending_set_trusted_proxies(hub_options.trusted_proxies);
    signals_install(SIGINT, on_stop_signal);
    signals_install(SIGTERM, on_stop_signal);
    int error = 0;
    Socket listener = open_listener_at(hub_options.listen_address, hub_options.listen_port, &error,
                                       listen_backlog_for(hub_options));
    if (listener == -1) return report_listen_failure(hub_options, error);
    // The bans are read before the first line says the hub is ready, so that
    // nothing that waits for that line finds the catalogue in use.
    bans_load();
    // Both sockets are open before the first line says the hub is ready.
    if (!hub_options.control_path.empty()) {
        std::string problem = control_open(hub_options.control_path);
        if (!problem.empty()) {
            net_close(listener);
            write_stderr_text(error_line(problem));
            return 1;
        }
    }
    log_event("Listening for Connections on TCP Port %u.\n", static_cast<unsigned>(net_local_port(listener)));
    if (!hub_options.control_path.empty())
        log_event("Control Socket at %s.\n", escaped(hub_options.control_path.data(), hub_options.control_path.size()).c_str());
    service_started();
    int status = run_hub(listener);
    log_event("Shutdown complete.\n");
    signals_stop_completed();
    return status;
}

// One line on standard output when it went well, one on standard error and
// status 1 when not.
static int report_service_step(const std::string& problem, const std::string& done) {
    if (!problem.empty()) {
        write_stderr_text(error_line(problem));
        return 1;
    }
    write_stdout_text(done);
    return 0;
}

int program_main(int argc, char** argv) {
    ParsedCommandLine command = parse_command_line(argc, argv);
    const std::string& name = command.service_name;
    hub_options = command.options;
    switch (command.action) {
    case CommandAction::Refuse: write_stderr_text(error_line(command.problem)); return 2;
    case CommandAction::ShowHelp: write_stdout_text(usage_text()); return 0;
    case CommandAction::ShowVersion: write_stdout_text(version_line()); return 0;
    case CommandAction::InstallService:
        return report_service_step(service_install(name, command.service_data_dir, command.hub_words),
                                   "Installed the service " + name + "; it starts at boot, or now with: net start " +
                                       name + "\n");
    case CommandAction::RemoveService:
        return report_service_step(service_remove(name), "Removed the service " + name + ".\n");
    case CommandAction::RunService: {
        std::string problem;
        int status = service_run(name, command.service_data_dir, run_hub_process, problem);
        if (!problem.empty()) write_stderr_text(error_line(problem));
        return status;
    }
    case CommandAction::RunHub: break;
    }
    return run_hub_process();
}

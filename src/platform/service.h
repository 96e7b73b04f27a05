// The hub as a system service, where the system's service manager runs
// programs itself: Windows' Service Control Manager (service_windows.cpp).
// On POSIX systemd's unit does this, so there nothing is offered
// (service_posix.cpp).
#pragma once

#include <string>
#include <vector>

// True where the program can install and run itself as a service.
bool service_supported();

// The hub's run: listens, runs the loop until stopped and returns the exit
// status (0 after an orderly shutdown, 1 when it cannot listen).
using ServiceBody = int (*)();

// Registers this program as the service name, started automatically at boot
// and again after a failure, its command line "--run-service --name NAME"
// followed by hub_words, and readies its data folder (data_dir, or by
// default the system's place for programs' data). Returns "" or the
// one-line complaint; needs an administrator.
std::string service_install(const std::string& name, const std::string& data_dir,
                            const std::vector<std::string>& hub_words);
// Stops the service name if it runs (waiting for its orderly shutdown) and
// removes it, with the rights the install granted (its data stays). Returns
// "" or the one-line complaint.
std::string service_remove(const std::string& name);
// Runs body as the service name under the service manager: its data folder
// (data_dir, or the default) is the working directory, standard output and standard error go to
// the log file name.log there, a stop request or the system's shutdown is
// the stop signal (SIGTERM), and the manager is told each state and the
// exit status. Returns body's status, or 1 with problem set when the
// program was not started by the service manager.
int service_run(const std::string& name, const std::string& data_dir, ServiceBody body, std::string& problem);
// Tells the service manager that the hub is running (it listens); nothing
// when the program runs as no service.
void service_started();
// The system's error the hub is about to end on (it cannot listen): the
// service manager is told it as the exit code, so that net start and the
// event log name it. Nothing when the program runs as no service.
void service_failed(int system_error);

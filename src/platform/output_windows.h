// What the Windows service (service_windows.cpp) asks of the Windows half of
// the stop events and the output (signals_windows.cpp).
#pragma once

#include <cstdint>

// Each log file grows to at most this many bytes; then it becomes NAME.1.log
// (the older ones moving up to NAME.4.log, the oldest dropped), and a new
// NAME.log begins. So at most LOG_FILES_KEPT files of LOG_FILE_LIMIT bytes.
constexpr uint64_t LOG_FILE_LIMIT = 10ull * 1024 * 1024;
constexpr int LOG_FILES_KEPT = 5;

// From now on, standard output and standard error go to the log file stem
// + ".log" (UTF-8 path, relative to the working directory), appended to, one
// write per line, readable (and removable) by others while the hub runs.
// False when the file cannot be opened. limit: LOG_FILE_LIMIT but in tests.
bool output_to_log_file(const char* stem, uint64_t limit = LOG_FILE_LIMIT);
// A service outlives the sessions of its machine: from now on a logoff or
// shutdown console event is not a stop (the service manager's own stop and
// shutdown requests are).
void signals_ignore_session_events();
// Runs the handler installed for the signal, as a console event would.
void signals_deliver(int signal_number);

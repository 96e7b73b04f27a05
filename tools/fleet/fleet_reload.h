// The reload of a running HAProxy: its master's pid read from a pid file
// that must hold exactly a pid, and the signal sent only when that process
// is HAProxy's master, so a stale or forged pid file signals nothing else.
#pragma once

#include <string>

// Reads the text of a pid file: decimal digits only, without a leading zero
// (read as every number is, net/address_text.h), in 2..INT_MAX, with at most
// one newline after them. Returns "" or the reason.
std::string parse_pid_text(const std::string& text, int& pid);

// The absolute path of PROGRAM as exec would find it (through PATH when it
// has no slash), with links resolved; "" when there is none.
std::string program_path(const std::string& program);

// Sends SIGUSR2 to the process whose pid PID_FILE holds, when its program
// is HAPROXY_PATH and its parent's is not (a master, not a worker). The
// process is held by a pidfd from the check to the signal, so the pid
// cannot pass to another process in between. Returns "" or the reason.
std::string reload_haproxy_master(const std::string& pid_file, const std::string& haproxy_path, int& pid);

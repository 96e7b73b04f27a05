// The fleet tool's children: waiting for one to end, and running a program
// whose output joins the tool's own standard error (HAProxy's check,
// systemctl on a hub's machine).
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Waits for CHILD to end, through interruptions; returns its wait status.
int wait_for_child(pid_t child);

// Runs ARGV (the program first, found through PATH) with its standard output
// on our standard error, and says on standard error when it cannot be
// started. True when it exits 0.
bool run_reporting_to_stderr(const std::vector<std::string>& argv);

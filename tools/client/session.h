// Running one command of the client against a hub.
#pragma once

#include "client.h"

// Connects, logs in and carries out the command. Prints the packets that
// arrive on standard output, complaints on standard error, and returns the
// exit status.
int run_client(const ClientOptions& options);

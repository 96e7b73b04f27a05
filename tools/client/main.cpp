// solvantrix-client: a command-line client for the hub's protocol, for
// checking a hub, listing a game's groups, sitting in a group and chatting,
// or scripting a smoke test.
#include "client.h"
#include "session.h"

#include "platform/client_io.h"
#include "platform/program_entry.h"

#include <cstdio>

int program_main(int argc, char** argv) {
    // UTF-8 in and out where the console would use another code page, and
    // no QuickEdit selection to block the output (and with it the pings);
    // the console's own settings back however the client ends.
    client_io_prepare_console();
    ClientOptions options;
    std::string problem = parse_options(argc, argv, options);
    if (!problem.empty()) {
        fprintf(stderr, "solvantrix-client: %s\nTry 'solvantrix-client --help' for more information.\n",
                problem.c_str());
        return EXIT_BAD_USAGE;
    }
    if (options.command == Command::Help) {
        fputs(usage_text().c_str(), stdout);
        return EXIT_OK;
    }
    return run_client(options);
}

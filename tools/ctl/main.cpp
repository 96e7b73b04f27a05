// solvantrix-hub-ctl: sends operator commands to a hub's control socket and
// prints the replies, for scripts and people. With a command on its command
// line it runs that one; without, it runs each line of standard input.
#include "platform/control.h"
#include "platform/net.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

static const char PROGRAM[] = "solvantrix-hub-ctl";
// A reply the hub has not finished within this long is given up on.
static const int REPLY_TIMEOUT_MS = 10000;

static const char USAGE[] =
    "Usage: solvantrix-hub-ctl [--socket PATH] [COMMAND...]\n"
    "Sends COMMAND (its words joined by spaces) to the hub's control socket and\n"
    "prints the reply; without COMMAND, sends each line of standard input in\n"
    "turn. PATH is %s unless given. Commands:\n"
    "show info, show users [CODE], show games, show bans, kick ADDRESS|MAC|NICK,\n"
    "ban add|del ip CIDR|mac MAC|nick NICK|code CODE [for DURATION] [reason TEXT],\n"
    "announce TEXT, drain on|off, help. Exit status: 0, 1 when the hub answered\n"
    "with an error or could not be reached, 2 for a bad command line.\n";

struct Reply {
    std::string text;  // the lines, without the empty line that ends them
    bool complete = false;
};

// Reads until the empty line that ends a reply. Bytes past it stay in
// pending for the next reply.
// Sends all of text, or reports that the hub is gone.
static bool send_all(Socket s, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        long n = control_send(s, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

static Reply read_reply(Socket s, std::string& pending) {
    Reply reply;
    for (;;) {
        size_t end = pending.find("\n\n");
        if (end != std::string::npos) {
            reply.text = pending.substr(0, end + 1);
            pending.erase(0, end + 2);
            reply.complete = true;
            return reply;
        }
        char buffer[65536];
        long n = control_recv(s, buffer, sizeof buffer);
        if (n <= 0) {
            reply.text = pending;
            return reply;
        }
        pending.append(buffer, static_cast<size_t>(n));
    }
}

// Sends one line and prints its reply: the lines on standard output, an
// error on standard error. Returns false for an error or a lost connection.
static bool run_command(Socket s, const std::string& line, std::string& pending) {
    std::string out = line + "\n";
    if (!send_all(s, out)) {
        fprintf(stderr, "%s: the hub closed the connection\n", PROGRAM);
        return false;
    }
    Reply reply = read_reply(s, pending);
    if (!reply.complete) {
        fputs(reply.text.c_str(), stdout);
        fprintf(stderr, "%s: no complete reply to '%s'\n", PROGRAM, line.c_str());
        return false;
    }
    if (reply.text.compare(0, 7, "error: ") == 0) {
        fprintf(stderr, "%s: %s", PROGRAM, reply.text.c_str() + 7);
        return false;
    }
    fputs(reply.text.c_str(), stdout);
    fflush(stdout);
    return true;
}

int main(int argc, char** argv) {
    std::string path = control_default_path();
    std::string command;
    int i = 1;
    for (; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--help") {
            printf(USAGE, control_default_path());
            return 0;
        }
        if (word == "--socket" && i + 1 < argc) {
            path = argv[++i];
        } else if (word.compare(0, 9, "--socket=") == 0) {
            path = word.substr(9);
        } else if (word == "--") {
            ++i;
            break;
        } else if (word.compare(0, 2, "--") == 0) {
            fprintf(stderr, "%s: unknown option '%s' (see --help)\n", PROGRAM, word.c_str());
            return 2;
        } else {
            break;
        }
    }
    for (; i < argc; ++i) {
        if (!command.empty()) command += ' ';
        command += argv[i];
    }
    net_startup(0x0202);
    std::string problem;
    Socket s = control_connect(path, REPLY_TIMEOUT_MS, problem);
    if (s == INVALID_SOCKET_HANDLE) {
        fprintf(stderr, "%s: %s\n", PROGRAM, problem.c_str());
        return 1;
    }
    std::string pending;
    bool ok = true;
    if (!command.empty()) {
        ok = run_command(s, command, pending);
    } else {
        std::string line;
        while (ok && std::getline(std::cin, line)) {
            if (line.empty()) continue;
            ok = run_command(s, line, pending);
        }
    }
    control_end(s);
    return ok ? 0 : 1;
}

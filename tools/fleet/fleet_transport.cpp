// The ways to a hub's catalogue: this machine, or ssh.
#include "fleet_transport.h"

#include "fleet_hub_commands.h"
#include "fleet_process.h"
#include "platform/clock.h"

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

// Turns catalogue rows into a line-based text and back, and carries that text, an operator's
// command or an exporter request to another machine through an ssh child process. The calls that
// serve a hub's catalogue or command work directly on this machine when the hub has no ssh
// destination. Whatever goes over ssh passes through run_over_ssh, which feeds the child, collects
// its answer and turns its exit status into "" or a reason. A pull runs the other way: the far
// side's answer is the rows text, parsed only once ssh has succeeded.
static const char FIRST_LINE[] = "solvantrix-fleet-rows 1";
static const char LAST_LINE[] = "end";

// The byte 0x4a gives "4a", high half first. An empty string gives "-", because the reader splits
// lines at blanks and an empty field would vanish, shifting the ones after it.
std::string hex(const std::string& bytes) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += DIGITS[c >> 4];
        out += DIGITS[c & 15];
    }
    return out.empty() ? "-" : out;
}

// Uppercase digits and odd lengths are refused. OUT may hold the bytes decoded so far when this
// returns false, so use it only on true.
bool unhex(const std::string& text, std::string& out) {
    out.clear();
    if (text == "-") return true;
    // An empty text is a missing field, not an empty value, which is written "-".
    if (text.empty() || text.size() % 2) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        int value = 0;
        for (char c : text.substr(i, 2)) {
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return false;
            // For "4a" the value goes 0, 4, then 4 * 16 + 10 = 74.
            value = value * 16 + digit;
        }
        out += static_cast<char>(value);
    }
    return true;
}

static bool known_ban_kind(const std::string& kind) {
    return kind == "ip" || kind == "mac" || kind == "nick" || kind == "code";
}

// A calendar second: digits only, at most 18 of them.
static bool decimal(const std::string& text, int64_t& value) {
    // Eighteen nines stay below the int64_t maximum of about 9.2e18, so the sum below cannot
    // overflow.
    if (text.empty() || text.size() > 18) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

std::string rows_text(const CatalogueRows& rows) {
    std::string out = std::string(FIRST_LINE) + "\n";
    for (const auto& [id, name] : rows.names) out += "name " + hex(id) + " " + hex(name) + "\n";
    for (const auto& [from, to] : rows.crosslinks) out += "link " + hex(from) + " " + hex(to) + "\n";
    for (const FleetBan& ban : rows.bans)
        out += "ban " + hex(ban.kind) + " " + hex(ban.value) + " " + std::to_string(ban.until) + " " + hex(ban.reason) + "\n";
    return out + LAST_LINE + "\n";
}

// ROWS is emptied first and filled as lines are read, so after a refusal it can hold part of the
// rows; use it only when "" is returned.
std::string parse_rows_text(const std::string& text, CatalogueRows& rows) {
    rows = CatalogueRows{};
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != FIRST_LINE) return "the rows do not begin with \"" + std::string(FIRST_LINE) + "\"";
    int number = 1;
    while (std::getline(in, line)) {
        ++number;
        if (line == LAST_LINE) {
            // The newline after the last line is optional, but a single byte beyond it is refused.
            if (in.peek() != EOF) return "something follows the rows' last line";
            return "";
        }
        std::istringstream words(line);
        std::string kind, first, second, extra;
        words >> kind >> first >> second;
        if (kind == "ban") {
            FleetBan ban;
            std::string until, reason;
            words >> until >> reason;
            // Reading one more word must fail, or the line has too many fields. A line with too
            // few leaves the later strings empty, which unhex and decimal refuse.
            if (words >> extra || !unhex(first, ban.kind) || !known_ban_kind(ban.kind) || !unhex(second, ban.value) ||
                !decimal(until, ban.until) || !unhex(reason, ban.reason))
                return "line " + std::to_string(number) + " of the rows is not a ban";
            rows.bans.push_back(ban);
            continue;
        }
        std::pair<std::string, std::string> row;
        if ((kind != "name" && kind != "link") || words >> extra || !unhex(first, row.first) || !unhex(second, row.second))
            return "line " + std::to_string(number) + " of the rows is not a name or a link";
        (kind == "name" ? rows.names : rows.crosslinks).push_back(row);
    }
    return "the rows end before their last line (cut off?)";
}

// Runs ssh to DESTINATION with REQUEST, one of the words its forced
// command takes, and INPUT on its standard input; what the far side prints
// on its standard output comes back in OUTPUT (at most MAX_OUTPUT bytes),
// its complaints and ssh's own go to our standard error. With a deadline
// (seconds, 0 for none) ssh is ended when it is not done by then.
static std::string run_over_ssh(const std::string& destination, const std::string& request, const std::string& input,
                                const RemoteSettings& remote, std::string& output, size_t max_output = 64u << 10,
                                int deadline_seconds = 0) {
    // Close-on-exec keeps the pipe ends from leaking into ssh; the copies dup2 makes below do not
    // carry the flag, so they stay open as its standard input and output.
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0) return strerror(errno);
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        close(to_child[0]);
        close(to_child[1]);
        return strerror(errno);
    }
    pid_t child = fork();
    if (child < 0) {
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
        return strerror(errno);
    }
    if (child == 0) {
        dup2(to_child[0], STDIN_FILENO);
        dup2(from_child[1], STDOUT_FILENO);
        // BatchMode makes ssh fail rather than prompt for a password, and the "--" keeps a
        // destination from being read as an option.
        execlp(remote.ssh.c_str(), remote.ssh.c_str(), "-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "-o",
               "ServerAliveInterval=5", "-o", "ServerAliveCountMax=2", "--", destination.c_str(),
               request.c_str(), static_cast<char*>(nullptr));
        // Reached only when exec fails. _exit leaves alone the parent's buffered output, which
        // this process has a copy of; exit would print it twice.
        _exit(127);
    }
    close(to_child[0]);
    // While this process held the write end open, the read loop below would never see the end of
    // the output.
    close(from_child[1]);
    // A hub's machine that hangs up early must not end the tool.
    void (*previous)(int) = signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    while (done < input.size()) {
        ssize_t n = write(to_child[1], input.data() + done, input.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // Closing the pipe is what tells the far side that its input is complete.
    close(to_child[1]);
    signal(SIGPIPE, previous);
    output.clear();
    char buffer[65536];
    ssize_t n;
    bool late = false;
    // Counted in elapsed time, so that the machine's clock being set while
    // it boots neither ends the wait at once nor stretches it.
    uint64_t end = clock_monotonic_ms() + static_cast<uint64_t>(deadline_seconds) * 1000u;
    for (;;) {
        if (deadline_seconds) {
            pollfd ready{from_child[0], POLLIN, 0};
            uint64_t now = clock_monotonic_ms();
            int left = now < end ? static_cast<int>(end - now) : 0;
            if (left <= 0 || poll(&ready, 1, left) == 0) {
                late = true;
                kill(child, SIGKILL);
                break;
            }
        }
        n = read(from_child[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Past the limit the output is still read but dropped, so that ssh does not block on a
        // full pipe. The last piece may overshoot, and reaching the limit exactly counts as over
        // it.
        if (output.size() < max_output) output.append(buffer, static_cast<size_t>(n));
    }
    close(from_child[0]);
    // A killed ssh is waited for too, so no zombie remains.
    int status = wait_for_child(child);
    if (late) return "no answer from " + destination + " within " + std::to_string(deadline_seconds) + " s";
    if (output.size() >= max_output) return "the answer from " + destination + " is over its limit";
    // Exit status 0 is not enough: the whole input must have been written as well.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && done == input.size()) return "";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return "cannot run " + remote.ssh;
    // ssh itself exits with 255 when the connection fails; other statuses come from the remote
    // command.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 255) return "cannot reach " + destination + " with " + remote.ssh;
    return "its machine's fleet tool refused or failed (exit " +
           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ")";
}

std::string copy_rows_to_hub(const FleetHub& hub, const CatalogueRows& rows, const RemoteSettings& remote) {
    if (hub.ssh_destination.empty()) return copy_to_local_catalogue(hub.catalogue_path, rows);
    std::string output;
    std::string reason = run_over_ssh(hub.ssh_destination, REQUEST_CATALOGUE, rows_text(rows), remote, output);
    // What the far side printed is passed on even when the copy failed.
    if (!output.empty()) fputs(output.c_str(), stderr);
    return reason;
}

std::string command_hub(const FleetHub& hub, const std::string& line, const RemoteSettings& remote, std::string& reply) {
    if (hub.ssh_destination.empty()) return run_hub_command(hub.catalogue_path, hub.control_path, line, reply);
    // The line travels as one word of hexadecimal, "drain on" as "647261696e206f6e", which
    // serve_hub decodes.
    std::string reason = run_over_ssh(hub.ssh_destination, std::string(REQUEST_CONTROL) + " " + hex(line), "", remote, reply);
    while (!reply.empty() && reply.back() == '\n') reply.pop_back();
    return reason;
}

// There is no local way here, so the hub must have an ssh destination; deliver_exporters skips
// those without one.
std::string deliver_exporter_drop_in(const FleetHub& hub, const std::string& request, const RemoteSettings& remote,
                                     std::string& reply) {
    std::string reason = run_over_ssh(hub.ssh_destination, std::string(REQUEST_EXPORTER) + " " + request, "", remote, reply);
    while (!reply.empty() && reply.back() == '\n') reply.pop_back();
    return reason;
}

std::string pull_rows(const std::string& destination, const RemoteSettings& remote, int deadline_seconds,
                      CatalogueRows& rows) {
    std::string text;
    std::string reason = run_over_ssh(destination, REQUEST_ROWS, "", remote, text, MAX_ROWS_TEXT, deadline_seconds);
    // ROWS is left untouched when ssh fails.
    if (reason.empty()) reason = parse_rows_text(text, rows);
    return reason;
}

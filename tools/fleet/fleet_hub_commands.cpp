// The fleet's operator commands, on the hubs' machines and at HAProxy.
#include "fleet_hub_commands.h"

#include "fleet_output.h"
#include "fleet_process.h"
#include "fleet_transport.h"
#include "hub/bans.h"
#include "platform/files.h"
#include "platform/control.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// A hub answers within a pass of its loop; a reply not there by then is
// given up on.
static const int HUB_REPLY_TIMEOUT_MS = 10000;
// HAProxy's runtime API answers at once; this bounds a stuck one.
static const int HAPROXY_TIMEOUT_SECONDS = 10;
// Bounds the text kept from a hub or from HAProxy to 65536 bytes. The read loops test it before
// each append, so a reply can pass it by less than one 4096-byte buffer.
static const size_t MAX_REPLY = 64u << 10;

// The switch lets four verbs through: an announce or drain returns with command.ban still empty,
// while a ban goes on to have its value checked by ban_from_text. After a refusal the command may
// be partly filled, so it is usable only when "" came back.
std::string parse_fleet_command(const std::string& line, int64_t now, FleetCommand& command) {
    command = FleetCommand{};
    command.line = line;
    // The line goes to each hub as one line: a line end inside it would
    // make a second command there.
    for (unsigned char c : line)
        if (c < ' ' || c == 127) return "a command has no control bytes (nor line ends)";
    command.parsed = parse_control_command(line);
    const ControlCommand& parsed = command.parsed;
    switch (parsed.verb) {
    case ControlVerb::Refused: return parsed.problem;
    case ControlVerb::Announce:
    case ControlVerb::Drain: return "";
    case ControlVerb::BanAdd:
    case ControlVerb::BanDel: break;
    default: return "the fleet takes ban add, ban del, announce and drain";
    }
    Ban ban;
    std::string problem = ban_from_text(parsed.kind, parsed.argument, ban);
    if (!problem.empty()) return problem;
    command.ban.kind = parsed.kind;
    command.ban.value = ban.value;
    // A duration becomes a calendar end: with now at 1000 and 3600 seconds given, until is 4600.
    // Without a duration it is stored as 0, not as an end at this moment.
    command.ban.until = parsed.duration_seconds ? now + parsed.duration_seconds : 0;
    command.ban.reason = parsed.text;
    return "";
}

// One line to the control socket and its reply, without the empty line
// that ends it.
static std::string ask_hub(const std::string& control, const std::string& line, std::string& reply,
                           bool& not_running) {
    std::string problem;
    Socket s = control_connect(control, HUB_REPLY_TIMEOUT_MS, problem);
    // Only a failed connection sets not_running. A hub that accepted the connection and then gave
    // no whole reply may or may not have acted on the line, so run_hub_command must not report it
    // as stopped.
    if (s == INVALID_SOCKET_HANDLE) {
        not_running = true;
        return problem;
    }
    std::string out = line + "\n";
    size_t done = 0;
    while (done < out.size()) {
        long n = control_send(s, out.data() + done, out.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    std::string text;
    size_t end = std::string::npos;
    // The whole text is searched after each read, so an ending split between two reads is still
    // found. A line that was not fully sent skips the loop and ends as a missing reply.
    while (done == out.size() && (end = text.find("\n\n")) == std::string::npos && text.size() < MAX_REPLY) {
        char buffer[4096];
        long n = control_recv(s, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    control_end(s);
    if (end == std::string::npos) return "the hub gave no whole reply";
    text.erase(end);
    // "error: no such ban" comes back as the failure "the hub said: no such ban", and reply stays
    // untouched.
    if (text.compare(0, 7, "error: ") == 0) return "the hub said: " + text.substr(7);
    reply = text;
    return "";
}

std::string run_hub_command(const std::string& catalogue, const std::string& control, const std::string& line,
                            std::string& reply) {
    reply.clear();
    FleetCommand command;
    int64_t now = static_cast<int64_t>(time(nullptr));
    std::string problem = parse_fleet_command(line, now, command);
    if (!problem.empty()) return problem;
    ControlVerb verb = command.parsed.verb;
    bool is_ban = verb == ControlVerb::BanAdd || verb == ControlVerb::BanDel;
    std::string stored;
    if (is_ban && !catalogue.empty()) {
        // The catalogue is written before the live hub is asked. If the write fails, the hub is
        // never told, so it cannot hold a ban that its next start would lose.
        problem = write_local_catalogue(
            catalogue, [&](sqlite3* db) { return change_ban(db, command.ban, verb == ControlVerb::BanAdd); });
        if (!problem.empty()) return "cannot write the ban into " + catalogue + ": " + problem;
        stored = catalogue;
    }
    if (control.empty()) {
        if (!stored.empty()) {
            reply = "Wrote the ban into " + stored + " (no control socket named).";
            return "";
        }
        return "no control socket named for the hub";
    }
    bool not_running = false;
    problem = ask_hub(control, line, reply, not_running);
    if (problem.empty()) return "";
    // A stopped hub counts as success only for a ban that was stored just above. An announce or
    // drain leaves stored empty and falls through to the error, as nothing would carry it to the
    // next start.
    if (not_running && !stored.empty()) {
        reply = "Wrote the ban into " + stored + "; the hub is not running (" + problem + ") and holds it from its next start.";
        return "";
    }
    return problem;
}

std::vector<std::string> banned_networks(const std::vector<FleetBan>& bans) {
    std::vector<std::string> out;
    // Other kinds of ban are passed over, and the values keep the order they came in.
    for (const FleetBan& ban : bans)
        if (ban.kind == "ip") out.push_back(ban.value);
    return out;
}

std::string haproxy_runtime(const std::string& path, const std::string& command) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the closing NUL, so a path of exactly its size is refused too; the
    // copy below takes size() + 1 bytes.
    if (path.size() >= sizeof address.sun_path) return "the path of HAProxy's socket is too long";
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return strerror(errno);
    timeval timeout{HAPROXY_TIMEOUT_SECONDS, 0};
    // These limits apply to each blocking call, not to the exchange as a whole. They are set
    // before connect so that the send limit covers it as well.
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::string reason = "cannot connect to " + path + ": " + strerror(errno);
        close(s);
        return reason;
    }
    std::string out = command + "\n";
    // MSG_NOSIGNAL turns a connection closed by HAProxy into a failed send; without it SIGPIPE
    // would end the tool.
    bool sent = send(s, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
    // HAProxy answers one command and closes the connection.
    std::string reply;
    char buffer[4096];
    ssize_t n = 0;
    while (sent && (n = recv(s, buffer, sizeof buffer, 0)) > 0 && reply.size() < MAX_REPLY)
        reply.append(buffer, static_cast<size_t>(n));
    close(s);
    // n is 0 after an orderly close and negative after an error or timeout, so a reply cut off by
    // a timeout is a failure even if some text arrived.
    if (!sent || n < 0) return "HAProxy did not answer on " + path;
    while (!reply.empty() && reply.back() == '\n') reply.pop_back();
    return reply.empty() ? "" : "HAProxy said: " + reply;
}

std::string exporter_request(const Fleet& fleet, const FleetHub& hub, const std::string& fleet_file) {
    // The order of these four blank-separated words is what install_exporter_drop_in reads back.
    // The path goes in hexadecimal so that none of its bytes can split a word. An empty
    // fleet.prometheus would leave three words, which the other end refuses.
    return hub.name + " " + hub.exporter.address + ":" + std::to_string(hub.exporter.port) + " " + fleet.prometheus + " " +
           hex(fleet_file);
}

// Runs PROGRAM with ARGUMENT and UNIT (or none), its output to our standard
// error; true when it exits 0.
static bool run_systemctl(const std::string& program, const char* argument, const std::string& unit) {
    if (unit.empty()) return run_reporting_to_stderr({program, argument});
    // The "--" keeps a unit name that begins with '-' from being read as an option.
    return run_reporting_to_stderr({program, argument, "--", unit});
}

static bool plain_word(const std::string& word) {
    if (word.empty()) return false;
    for (char c : word)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
              c == '-' || c == '_'))
            return false;
    return true;
}

std::string install_exporter_drop_in(const std::string& words, const std::string& drop_in, const std::string& unit,
                                     const std::string& systemctl, const std::string& exporter_program,
                                     std::string& reply) {
    std::istringstream in(words);
    std::string name, exporter, prometheus, fleet_hex, extra, fleet_file;
    in >> name >> exporter >> prometheus >> fleet_hex;
    // A fifth word is refused, not ignored. The path is checked after decoding, because the
    // hexadecimal form can carry blanks and line ends that the word split never sees.
    if (in >> extra || !plain_word(name) || !plain_word(exporter) || !plain_word(prometheus) ||
        !unhex(fleet_hex, fleet_file) || !plain_path(fleet_file))
        return "an exporter request is NAME ADDRESS:PORT PROMETHEUS and the fleet file's path";
    // Read as the fleet file's own lines, so the same rules hold here.
    Fleet fleet;
    // The listen, catalogue and hub addresses are fillers around the words under test; the name,
    // exporter and Prometheus come from the request. Success gives the one hub that hubs[0] relies
    // on below.
    std::string mistake = parse_fleet("listen 127.0.0.1:1\ncatalogue /fleet.db\nprometheus " + prometheus + "\nhub " +
                                          name + " 127.0.0.1:1 exporter " + exporter + "\n",
                                      fleet);
    // Drops the "LINE:" prefix, since the number would refer to this made-up text, which the
    // operator never wrote.
    if (!mistake.empty()) return "the exporter request: " + mistake.substr(mistake.find(' ') + 1);
    std::string text = exporter_drop_in(fleet, fleet.hubs[0], fleet_file, exporter_program);
    size_t slash = drop_in.rfind('/');
    if (slash == std::string::npos || slash == 0) return "the drop-in's path " + drop_in + " is not absolute";
    std::string dir_path = drop_in.substr(0, slash), file = drop_in.substr(slash + 1);
    // The result is ignored because the directory may exist already; any other failure shows up
    // when open_out_dir opens it. Only the last level is created.
    mkdir(dir_path.c_str(), 0755);
    std::string reason;
    int dir = open_out_dir(dir_path, reason);
    if (dir < 0) return dir_path + " " + reason;
    std::string old;
    // A drop-in that is absent, or is a link, leaves old empty and is compared as empty text.
    int fd = openat(dir, file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    char buffer[4096];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0) old.append(buffer, static_cast<size_t>(n));
    if (fd >= 0) close(fd);
    if (old == text) {
        close(dir);
        reply = "The exporter's drop-in " + drop_in + " is as the fleet file has it.";
        return "";
    }
    // The new file sits in the same directory, so the rename stays within one file system. Its
    // name does not end in ".conf", so systemd would not read a leftover as a drop-in.
    std::string temp = "." + file + ".new";
    reason = write_new_file(dir, temp, text);
    if (reason.empty() && file_put_in_place(dir, temp.c_str(), file.c_str(), Placing::Replace) != 0)
        reason = strerror(errno);
    // Runs whatever the outcome, so it also clears a leftover of this name that made
    // write_new_file refuse.
    unlinkat(dir, temp.c_str(), 0);
    close(dir);
    if (!reason.empty()) return "cannot write " + drop_in + ": " + reason;
    // The reload must come before the restart, or systemd would start the unit with the settings
    // it had already loaded.
    if (!run_systemctl(systemctl, "daemon-reload", "")) return "wrote " + drop_in + ", but " + systemctl + " daemon-reload failed";
    if (!run_systemctl(systemctl, "restart", unit)) return "wrote " + drop_in + ", but " + systemctl + " restart " + unit + " failed";
    reply = "Wrote " + drop_in + " and restarted " + unit + ".";
    return "";
}

// solvantrix-hub-fleet: turns the fleet file and the fleet's catalogue into
// HAProxy's configuration and crosslink map (checked with haproxy -c before
// they replace the running ones), the dashboard's fleet.json and a
// Prometheus scrape configuration; optionally reloads HAProxy; then copies
// the catalogue's names, crosslinks and bans into every hub's own catalogue.
#include "fleet_catalogue.h"
#include "fleet_config.h"
#include "fleet_file.h"
#include "fleet_hub_commands.h"
#include "fleet_output.h"
#include "fleet_process.h"
#include "fleet_reload.h"
#include "fleet_transport.h"
#include "common/complaint.h"
#include "platform/files.h"

#include <cerrno>
#include <fcntl.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

static const char* const PROGRAM = "solvantrix-hub-fleet";

static const char* const USAGE =
    "Usage: solvantrix-hub-fleet [--proxy NAME] [--run-dir DIR] [--haproxy PROGRAM]\n"
    "                            [--reload-pid FILE] [--ssh PROGRAM] [--remote-program PATH]\n"
    "                            [--deliver-exporters] FLEETFILE OUTDIR\n"
    "       solvantrix-hub-fleet [--run-dir DIR] [--ssh PROGRAM] [--hub NAME] FLEETFILE OUTDIR\n"
    "                            ban add|del ...|announce TEXT|drain on|off\n"
    "       solvantrix-hub-fleet --serve-hub --catalogue PATH [--control PATH]\n"
    "                            [--exporter-drop-in PATH [--exporter-unit UNIT] [--systemctl PROGRAM]]\n"
    "                                                  (an ssh key's forced command on a hub's machine)\n"
    "       solvantrix-hub-fleet --apply-catalogue PATH   (the same, for the catalogue alone)\n"
    "       solvantrix-hub-fleet [--ssh PROGRAM] --pull [USER@]HOST --catalogue PATH\n"
    "                                                  (on a hub's machine, before the hub starts)\n"
    "       solvantrix-hub-fleet --serve-rows OUTDIR      (the proxy machine's key for --pull)\n"
    "Reads FLEETFILE and the catalogue it names; writes OUTDIR/haproxy.cfg,\n"
    "OUTDIR/crosslinks.map, OUTDIR/fleet.json and OUTDIR/prometheus.yml once\n"
    "`PROGRAM -c` accepts them; with --reload-pid sends SIGUSR2 to the HAProxy\n"
    "master whose pid FILE holds; then copies the catalogue's names,\n"
    "crosslinks and bans into the catalogue of every hub that names one, on\n"
    "this machine or, for a hub with ssh [USER@]HOST, on that one.\n"
    "With a command after OUTDIR, sends it to every hub (with --hub, to that\n"
    "one): to its control socket, and a ban also into its catalogue; a ban is\n"
    "kept in the fleet's catalogue too, and an address ban also goes to\n"
    "HAProxy (OUTDIR/banned.acl and its runtime API, without a reload).\n"
    "  --proxy NAME      this proxy's name among the fleet file's peers\n"
    "  --run-dir DIR     where HAProxy's admin socket goes (default /run/haproxy)\n"
    "  --haproxy PROGRAM the HAProxy that checks the files (default haproxy)\n"
    "  --ssh PROGRAM     the ssh client that reaches hub machines (default ssh)\n"
    "  --remote-program PATH\n"
    "                    taken and ignored, for older command lines: the hub\n"
    "                    machine's key names the tool it runs\n"
    "  --deliver-exporters\n"
    "                    also install each exporter's drop-in on its hub's machine\n"
    "                    over ssh (the key's --exporter-drop-in PATH), restarting\n"
    "                    the exporter when the drop-in changed\n"
    "  --hub NAME        an announce or a drain for that hub alone\n"
    "  --serve-hub       on a hub's machine, what ssh asks for (SSH_ORIGINAL_COMMAND):\n"
    "                    the rows for the catalogue --catalogue PATH, or a command\n"
    "                    for the hub, whose control socket is --control PATH, or\n"
    "                    the exporter's drop-in, written to --exporter-drop-in PATH;\n"
    "                    then PROGRAM (systemctl) reloads and restarts UNIT\n"
    "                    (solvantrix-hub-exporter)\n"
    "  --pull [USER@]HOST\n"
    "                    write the rows the last run published on that machine\n"
    "                    (OUTDIR/hub-rows.txt, over ssh) into --catalogue PATH,\n"
    "                    within 20 s; a failure is one line and exit status 1\n"
    "  --serve-rows OUTDIR\n"
    "                    print OUTDIR/hub-rows.txt when ssh asks for \"rows\"\n"
    "  --apply-catalogue PATH\n"
    "                    write the rows on standard input into the catalogue PATH\n"
    "                    as its owner, in one transaction (what ssh runs)\n"
    "Exit status: 0 when done, 1 on a mistake or failure (nothing replaced, or\n"
    "a hub named that could not be brought into step), 2 for a bad command line.\n";

static void complain(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void complain(const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_complaint(PROGRAM, format, args);
    va_end(args);
}

static bool read_file(const std::string& path, std::string& text) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    text.clear();
    char buffer[8192];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// Runs `haproxy -c -q -f config`; its own report goes to our stderr.
static bool haproxy_accepts(const std::string& program, const std::string& config) {
    return run_reporting_to_stderr({program, "-c", "-q", "-f", config});
}

struct Options {
    std::string proxy;
    std::string only_hub;
    bool serve_hub = false;
    bool deliver_exporters = false;
    std::string exporter_drop_in;
    std::string exporter_unit = "solvantrix-hub-exporter";
    std::string systemctl = "systemctl";
    std::string serve_catalogue;
    std::string serve_control;
    std::string pull;
    std::string serve_rows;
    std::vector<std::string> command;
    std::string run_dir = "/run/haproxy";
    std::string haproxy = "haproxy";
    std::string reload_pid;
    RemoteSettings remote;
    std::string apply_catalogue;
    std::string fleet_file;
    std::string out_dir;
};

// Returns "" or the reason the command line is bad.
static std::string parse_options(int argc, char** argv, Options& options, bool& help) {
    std::vector<std::string> plain;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // After FLEETFILE and OUTDIR, every word is the command's.
        if (plain.size() >= 2) {
            options.command.push_back(arg);
            continue;
        }
        if (arg == "--help") {
            help = true;
            return "";
        }
        if (arg == "--serve-hub" || arg == "--deliver-exporters") {
            (arg == "--serve-hub" ? options.serve_hub : options.deliver_exporters) = true;
            continue;
        }
        std::string* value = arg == "--proxy" ? &options.proxy
                             : arg == "--run-dir" ? &options.run_dir
                             : arg == "--haproxy" ? &options.haproxy
                             : arg == "--reload-pid" ? &options.reload_pid
                             : arg == "--ssh" ? &options.remote.ssh
                             : arg == "--remote-program" ? &options.remote.program
                             : arg == "--apply-catalogue" ? &options.apply_catalogue
                             : arg == "--hub" ? &options.only_hub
                             : arg == "--catalogue" ? &options.serve_catalogue
                             : arg == "--control" ? &options.serve_control
                             : arg == "--pull" ? &options.pull
                             : arg == "--exporter-drop-in" ? &options.exporter_drop_in
                             : arg == "--exporter-unit" ? &options.exporter_unit
                             : arg == "--systemctl" ? &options.systemctl
                             : arg == "--serve-rows" ? &options.serve_rows
                             : nullptr;
        if (value) {
            if (i + 1 == argc || argv[i + 1][0] == '\0') return arg + " needs a value";
            *value = argv[++i];
        } else if (arg.size() > 1 && arg[0] == '-') {
            return "unknown option " + arg;
        } else {
            plain.push_back(arg);
        }
    }
    if (options.serve_hub) {
        if (!plain.empty() || !options.apply_catalogue.empty()) return "--serve-hub takes only --catalogue, --control and the exporter's options";
        return options.serve_catalogue.empty() ? "--serve-hub needs --catalogue PATH" : "";
    }
    if (!options.exporter_drop_in.empty()) return "--exporter-drop-in goes with --serve-hub";
    if (!options.pull.empty()) {
        if (!plain.empty() || !options.serve_control.empty()) return "--pull takes only --catalogue and --ssh";
        return options.serve_catalogue.empty() ? "--pull needs --catalogue PATH" : "";
    }
    if (!options.serve_rows.empty()) return plain.empty() ? "" : "--serve-rows takes nothing else";
    if (!options.serve_catalogue.empty() || !options.serve_control.empty())
        return "--catalogue and --control go with --serve-hub";
    if (!options.apply_catalogue.empty()) return plain.empty() ? "" : "--apply-catalogue takes nothing else";
    if (plain.size() != 2) return "needs FLEETFILE and OUTDIR";
    if (!options.only_hub.empty() && options.command.empty()) return "--hub goes with a command after OUTDIR";
    options.fleet_file = plain[0];
    options.out_dir = plain[1];
    return "";
}

// Picks this proxy's peer name: the lone proxy's own, or the one the
// command line names, which must be among the fleet's peers.
static bool choose_local_peer(const Fleet& fleet, const Options& options, std::string& name) {
    if (fleet.peers.empty()) {
        if (!options.proxy.empty() && options.proxy != LONE_PEER_NAME) {
            complain("--proxy %s: the fleet file names no peers", options.proxy.c_str());
            return false;
        }
        name = LONE_PEER_NAME;
        return true;
    }
    if (options.proxy.empty()) {
        complain("the fleet file names peers: say which one this proxy is with --proxy NAME");
        return false;
    }
    for (const FleetPeer& peer : fleet.peers) {
        if (peer.name == options.proxy) {
            name = peer.name;
            return true;
        }
    }
    complain("--proxy %s is not a peer of the fleet file", options.proxy.c_str());
    return false;
}

struct Output {
    std::string name;
    std::string text;
};

static std::string temp_name(const std::string& name) { return "." + name + ".new"; }

// The configuration that checks the new crosslink map and ACL file: the
// new configuration with their temporary names. Never put in place.
static const char* const LISTS_CHECK = ".lists.check.cfg";
// The files the configuration names, which must be there to check it.
static const char* const LISTS[] = {"crosslinks.map", "banned.acl"};

static bool exists_in(int dir, const std::string& name) {
    struct stat st {};
    return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Renames the temporary file of OUTPUT into place; with NO_REPLACE only
// when nothing is there yet.
static bool put_in_place(int dir, const std::string& out_dir, const std::string& name, bool no_replace) {
    std::string temp = temp_name(name);
    if (file_put_in_place(dir, temp.c_str(), name.c_str(), no_replace ? Placing::OnlyNew : Placing::Replace) == 0)
        return true;
    complain("cannot replace %s/%s: %s", out_dir.c_str(), name.c_str(), strerror(errno));
    return false;
}

static ConfigPaths config_paths(const Options& options, const std::string& local_peer) {
    const std::string& out = options.out_dir;
    return {options.fleet_file, out + "/crosslinks.map", out + "/banned.acl", options.run_dir, local_peer};
}

// Writes every output as a new file under a temporary name, checks the
// configuration with HAProxy, and only then renames them all into place.
// The file HAProxy checked is the one renamed, naming the map and the ACL
// file at their final paths; the new ones are checked through a second
// configuration that names them at their temporary ones. On the first
// run, with no map or ACL file yet, the checked new one goes in place
// first, so that the configuration can be checked.
static bool write_outputs(const Options& options, const Fleet& fleet, const std::vector<Crosslink>& links,
                          const std::vector<std::string>& banned, const std::string& local_peer) {
    const std::string& out = options.out_dir;
    std::string reason;
    int dir = open_out_dir(out, reason);
    if (dir < 0) {
        complain("OUTDIR %s %s", out.c_str(), reason.c_str());
        return false;
    }
    ConfigPaths paths = config_paths(options, local_peer);
    ConfigPaths check_paths = paths;
    check_paths.map_path = out + "/" + temp_name("crosslinks.map");
    check_paths.acl_path = out + "/" + temp_name("banned.acl");
    std::vector<Output> outputs = {
        {"crosslinks.map", crosslink_map(links)},
        {"banned.acl", banned_acl(banned)},
        {"haproxy.cfg", haproxy_config(fleet, paths)},
        {"fleet.json", fleet_json(fleet)},
        {"prometheus.yml", prometheus_scrape_config(fleet)},
    };
    // With the fleet's Prometheus named, each exporter's drop-in for its
    // hub's machine.
    for (const FleetHub& hub : fleet.hubs)
        if (hub.has_exporter && !fleet.prometheus.empty())
            outputs.push_back({"exporter-" + hub.name + ".conf",
                               exporter_drop_in(fleet, hub, options.fleet_file, SOLVANTRIX_EXPORTER_PROGRAM)});
    std::vector<Output> files = {{LISTS_CHECK, haproxy_config(fleet, check_paths)}};
    for (const Output& output : outputs) files.push_back({temp_name(output.name), output.text});
    std::vector<std::string> made;
    bool ok = true;
    for (const Output& file : files) {
        reason = write_new_file(dir, file.name, file.text);
        if (!reason.empty()) {
            complain("cannot write %s/%s: %s", out.c_str(), file.name.c_str(), reason.c_str());
            ok = false;
            break;
        }
        made.push_back(file.name);
    }
    std::vector<std::string> first;
    for (const char* list : LISTS)
        if (ok && !exists_in(dir, list)) first.push_back(list);
    ok = ok && haproxy_accepts(options.haproxy, out + "/" + LISTS_CHECK);
    for (const std::string& list : first)
        if (ok) ok = put_in_place(dir, out, list, true);
    ok = ok && haproxy_accepts(options.haproxy, out + "/" + temp_name("haproxy.cfg"));
    if (!ok) complain("%s does not accept the configuration; nothing was replaced", options.haproxy.c_str());
    for (const Output& output : outputs) {
        if (!ok) break;
        bool placed = false;
        for (const std::string& list : first) placed = placed || list == output.name;
        if (!placed) ok = put_in_place(dir, out, output.name, false);
    }
    for (const std::string& name : made) unlinkat(dir, name.c_str(), 0);
    close(dir);
    if (ok)
        printf("Wrote %s/haproxy.cfg for %zu hubs and %zu crosslinks.\n", out.c_str(), fleet.hubs.size(),
               links.size());
    return ok;
}

// Refuses the paths that would not read the same in HAProxy's configuration.
static bool paths_plain(const Options& options) {
    for (const std::string* path : {&options.fleet_file, &options.out_dir, &options.run_dir}) {
        if (!plain_path(*path)) {
            complain("the path \"%s\" has a blank, a control character, a quote, a backslash or a #", path->c_str());
            return false;
        }
    }
    return true;
}

// Copies the fleet's names, crosslinks and bans to every hub whose catalogue the
// fleet file names. Each hub that cannot take them is named; the others
// still get them, and the next run brings the missed ones into step.
static bool copy_to_hubs(const Fleet& fleet, const CatalogueRows& rows, const RemoteSettings& remote) {
    std::string reason;
    std::string missed;
    for (const FleetHub& hub : fleet.hubs) {
        if (hub.catalogue_path.empty()) continue;
        std::string where = (hub.ssh_destination.empty() ? "" : hub.ssh_destination + ":") + hub.catalogue_path;
        reason = copy_rows_to_hub(hub, rows, remote);
        if (reason.empty()) {
            printf("Copied the catalogue's names, crosslinks and bans to hub %s (%s).\n", hub.name.c_str(), where.c_str());
        } else {
            complain("cannot copy the catalogue to hub %s (%s): %s", hub.name.c_str(), where.c_str(), reason.c_str());
            missed += (missed.empty() ? "" : ", ") + hub.name;
        }
    }
    if (!missed.empty())
        complain("not in step with the fleet's catalogue: %s; run this command again once they can be reached",
                 missed.c_str());
    return missed.empty();
}

// The rows published for hubs to pull at their start (--pull), written
// new and renamed into place like the other outputs.
static const char* const HUB_ROWS = "hub-rows.txt";

// Replaces one output by itself, outside a whole run: a new file under its
// temporary name, renamed into place.
static bool replace_output(const std::string& out_dir, const std::string& name, const std::string& text) {
    std::string reason;
    int dir = open_out_dir(out_dir, reason);
    if (dir < 0) {
        complain("OUTDIR %s %s", out_dir.c_str(), reason.c_str());
        return false;
    }
    reason = write_new_file(dir, temp_name(name), text);
    bool ok = reason.empty() && put_in_place(dir, out_dir, name, false);
    if (!reason.empty()) complain("cannot write %s/%s: %s", out_dir.c_str(), temp_name(name).c_str(), reason.c_str());
    unlinkat(dir, temp_name(name).c_str(), 0);
    close(dir);
    return ok;
}

static bool publish_rows(const std::string& out_dir, const CatalogueRows& rows) {
    return replace_output(out_dir, HUB_ROWS, rows_text(rows));
}

static std::string hub_place(const FleetHub& hub) {
    return hub.ssh_destination.empty() ? (hub.control_path.empty() ? hub.catalogue_path : hub.control_path)
                                       : hub.ssh_destination;
}

// The fleet's ip bans as HAProxy's ACL file, so that a reload or a restart
// of HAProxy keeps them.
static bool write_acl_file(const Options& options, const std::vector<std::string>& banned) {
    return replace_output(options.out_dir, "banned.acl", banned_acl(banned));
}

// A ban into the fleet's own catalogue, so that every later run carries it
// to the hubs that missed it; an address ban also to HAProxy, in its ACL
// file and, without a reload, in the running one through its runtime API.
static bool record_fleet_ban(const Options& options, const Fleet& fleet, const FleetCommand& command, int64_t now) {
    bool add = command.parsed.verb == ControlVerb::BanAdd;
    CatalogueRows before, after;
    std::string reason = read_catalogue_rows(fleet.catalogue_path, before, now);
    if (reason.empty())
        reason = write_local_catalogue(fleet.catalogue_path, [&](sqlite3* db) { return change_ban(db, command.ban, add); });
    if (reason.empty()) reason = read_catalogue_rows(fleet.catalogue_path, after, now);
    if (!reason.empty()) {
        complain("cannot keep the ban in the fleet's catalogue %s: %s; no hub was sent it", fleet.catalogue_path.c_str(),
                 reason.c_str());
        return false;
    }
    printf("%s the fleet's catalogue %s.\n", add ? "Kept the ban in" : "Lifted the ban in", fleet.catalogue_path.c_str());
    // A hub whose machine misses the command takes it at its start.
    if (!publish_rows(options.out_dir, after)) return false;
    if (command.ban.kind != "ip") return true;
    std::vector<std::string> was = banned_networks(before.bans);
    bool listed = false;
    for (const std::string& network : was) listed = listed || network == command.ban.value;
    std::string acl = options.out_dir + "/banned.acl";
    if (!write_acl_file(options, banned_networks(after.bans))) return false;
    if (add == listed) {
        printf("HAProxy's %s already %s %s.\n", acl.c_str(), add ? "lists" : "leaves out", command.ban.value.c_str());
        return true;
    }
    std::string socket = options.run_dir + "/solvantrix-fleet.sock";
    reason = haproxy_runtime(socket, std::string(add ? "add" : "del") + " acl " + acl + " " + command.ban.value);
    if (!reason.empty()) {
        complain("HAProxy's runtime API did not take %s: %s; %s has it for HAProxy's next start or reload",
                 command.ban.value.c_str(), reason.c_str(), acl.c_str());
        return false;
    }
    printf("HAProxy %s %s, without a reload (%s).\n", add ? "refuses" : "lets in again", command.ban.value.c_str(),
           acl.c_str());
    return true;
}

// The operator's command to every hub (or the one --hub names).
static int fan_out(const Options& options, const Fleet& fleet) {
    std::string line;
    for (const std::string& word : options.command) line += (line.empty() ? "" : " ") + word;
    int64_t now = static_cast<int64_t>(time(nullptr));
    FleetCommand command;
    std::string problem = parse_fleet_command(line, now, command);
    if (!problem.empty()) {
        complain("%s", problem.c_str());
        return 2;
    }
    bool is_ban = command.parsed.verb == ControlVerb::BanAdd || command.parsed.verb == ControlVerb::BanDel;
    if (is_ban && !options.only_hub.empty()) {
        complain("--hub: a ban is for the whole fleet");
        return 2;
    }
    bool found = options.only_hub.empty();
    for (const FleetHub& hub : fleet.hubs) found = found || hub.name == options.only_hub;
    if (!found) {
        complain("--hub %s is not a hub of the fleet file", options.only_hub.c_str());
        return 1;
    }
    bool ok = !is_ban || record_fleet_ban(options, fleet, command, now);
    if (is_ban && !ok) return 1;
    std::string missed;
    for (const FleetHub& hub : fleet.hubs) {
        if (!options.only_hub.empty() && hub.name != options.only_hub) continue;
        std::string reply;
        problem = command_hub(hub, line, options.remote, reply);
        if (problem.empty()) {
            printf("hub %s: %s\n", hub.name.c_str(), reply.c_str());
        } else {
            complain("hub %s (%s): %s", hub.name.c_str(), hub_place(hub).c_str(), problem.c_str());
            missed += (missed.empty() ? "" : ", ") + hub.name;
        }
    }
    if (!missed.empty())
        complain("not done on: %s%s", missed.c_str(),
                 is_ban ? "; the fleet's catalogue keeps the ban, and the next run copies it there" : "");
    return ok && missed.empty() ? 0 : 1;
}

static int apply_catalogue(const std::string& path);

// On a hub's machine, before its hub opens the catalogue: the rows the
// proxy machine published, so that a hub whose machine was down during a
// run (or a ban) starts with them. Bounded in time; a failure is one line,
// and the hub then starts with the rows it has.
static int pull_catalogue(const Options& options) {
    static const int PULL_SECONDS = 20;
    std::string reason;
    CatalogueRows rows;
    if (!valid_destination(options.pull))
        reason = "is not [USER@]HOST of letters, digits, '.', '-' and '_'";
    else if (!plain_path(options.serve_catalogue))
        reason = "the catalogue's path has a blank, a control character, a quote or a backslash";
    if (reason.empty()) reason = pull_rows(options.pull, options.remote, PULL_SECONDS, rows);
    if (reason.empty()) reason = copy_to_local_catalogue(options.serve_catalogue, rows);
    if (!reason.empty()) {
        complain("--pull %s: %s; the hub starts with the rows its catalogue has", options.pull.c_str(), reason.c_str());
        return 1;
    }
    printf("Pulled the fleet's rows from %s into %s: %zu names, %zu crosslinks, %zu bans.\n", options.pull.c_str(),
           options.serve_catalogue.c_str(), rows.names.size(), rows.crosslinks.size(), rows.bans.size());
    return 0;
}

// On the proxy machine, as the forced command of the hubs' key: the rows
// the last run published, when asked for them and nothing else.
static int serve_rows(const std::string& out_dir) {
    const char* request = getenv("SSH_ORIGINAL_COMMAND");
    if (!request || std::string(request) != REQUEST_ROWS) {
        complain("--serve-rows takes \"%s\" alone", REQUEST_ROWS);
        return 1;
    }
    std::string reason;
    int dir = open_out_dir(out_dir, reason);
    int fd = dir < 0 ? -1 : openat(dir, HUB_ROWS, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) close(dir);
    if (fd < 0) {
        complain("--serve-rows %s: %s", out_dir.c_str(),
                 !reason.empty() ? reason.c_str() : errno == ENOENT ? "no rows published yet" : strerror(errno));
        return 1;
    }
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0 && fwrite(buffer, 1, static_cast<size_t>(n), stdout) != static_cast<size_t>(n)) break;
    close(fd);
    return fflush(stdout) == 0 && n == 0 ? 0 : 1;
}

// On a hub's machine, as an ssh key's forced command: the one request that
// SSH_ORIGINAL_COMMAND names, for the catalogue and control socket that the
// key itself names.
static int serve_hub(const Options& options) {
    const char* request = getenv("SSH_ORIGINAL_COMMAND");
    std::string text = request ? request : "";
    if (!plain_path(options.serve_catalogue) || (!options.serve_control.empty() && !plain_path(options.serve_control))) {
        complain("--serve-hub: a path has a blank, a control character, a quote or a backslash");
        return 1;
    }
    if (text == REQUEST_CATALOGUE) return apply_catalogue(options.serve_catalogue);
    std::string prefix = std::string(REQUEST_CONTROL) + " ";
    std::string line;
    if (text.compare(0, prefix.size(), prefix) == 0 && unhex(text.substr(prefix.size()), line) && !line.empty()) {
        std::string reply;
        std::string problem = run_hub_command(options.serve_catalogue, options.serve_control, line, reply);
        if (!problem.empty()) {
            complain("%s", problem.c_str());
            return 1;
        }
        printf("%s\n", reply.c_str());
        return 0;
    }
    prefix = std::string(REQUEST_EXPORTER) + " ";
    if (text.compare(0, prefix.size(), prefix) == 0) {
        if (options.exporter_drop_in.empty() || !plain_path(options.exporter_drop_in)) {
            complain("--serve-hub: this key installs no exporter drop-in (no --exporter-drop-in PATH)");
            return 1;
        }
        std::string reply;
        std::string problem = install_exporter_drop_in(text.substr(prefix.size()), options.exporter_drop_in,
                                                       options.exporter_unit, options.systemctl,
                                                       SOLVANTRIX_EXPORTER_PROGRAM, reply);
        if (!problem.empty()) {
            complain("%s", problem.c_str());
            return 1;
        }
        printf("%s\n", reply.c_str());
        return 0;
    }
    complain("--serve-hub takes \"%s\", \"%s HEX\" or \"%s ...\", not what ssh was asked (%zu bytes)",
             REQUEST_CATALOGUE, REQUEST_CONTROL, REQUEST_EXPORTER, text.size());
    return 1;
}

// Each exporter's drop-in to its hub's machine, for hubs over ssh: the
// fleet file stays the one place for the exporter's address and its
// allow-list. Each hub that does not take it is named.
static bool deliver_exporters(const Options& options, const Fleet& fleet) {
    std::string missed;
    for (const FleetHub& hub : fleet.hubs) {
        if (!hub.has_exporter || hub.ssh_destination.empty() || fleet.prometheus.empty()) continue;
        std::string reply;
        std::string reason =
            deliver_exporter_drop_in(hub, exporter_request(fleet, hub, options.fleet_file), options.remote, reply);
        if (reason.empty()) {
            printf("hub %s: %s\n", hub.name.c_str(), reply.c_str());
        } else {
            complain("cannot install the exporter's drop-in of hub %s (%s): %s", hub.name.c_str(),
                     hub.ssh_destination.c_str(), reason.c_str());
            missed += (missed.empty() ? "" : ", ") + hub.name;
        }
    }
    if (!missed.empty()) complain("exporters not in step with the fleet file: %s", missed.c_str());
    return missed.empty();
}

// On a hub's machine: the rows from standard input into the catalogue.
static int apply_catalogue(const std::string& path) {
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = read(STDIN_FILENO, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) text.append(buffer, static_cast<size_t>(n));
        if (text.size() > MAX_ROWS_TEXT) break;
    }
    CatalogueRows rows;
    std::string reason = text.size() > MAX_ROWS_TEXT ? "the rows are over 64 MiB" : parse_rows_text(text, rows);
    if (reason.empty() && !plain_path(path)) reason = "the path has a blank, a control character, a quote or a backslash";
    if (reason.empty()) reason = copy_to_local_catalogue(path, rows);
    if (!reason.empty()) {
        complain("--apply-catalogue %s: %s", path.c_str(), reason.c_str());
        return 1;
    }
    return 0;
}

static bool send_reload(const Options& options) {
    std::string haproxy = program_path(options.haproxy);
    if (haproxy.empty()) {
        complain("cannot find %s", options.haproxy.c_str());
        return false;
    }
    int pid = 0;
    std::string reason = reload_haproxy_master(options.reload_pid, haproxy, pid);
    if (!reason.empty()) {
        complain("--reload-pid %s %s; nothing was signalled", options.reload_pid.c_str(), reason.c_str());
        return false;
    }
    printf("Reloaded HAProxy (master %d).\n", pid);
    return true;
}

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options options;
    bool help = false;
    std::string bad = parse_options(argc, argv, options, help);
    if (help) {
        fputs(USAGE, stdout);
        return 0;
    }
    if (!bad.empty()) {
        complain("%s", bad.c_str());
        fputs(USAGE, stderr);
        return 2;
    }
    if (options.serve_hub) return serve_hub(options);
    if (!options.pull.empty()) return pull_catalogue(options);
    if (!options.serve_rows.empty()) return serve_rows(options.serve_rows);
    if (!options.apply_catalogue.empty()) return apply_catalogue(options.apply_catalogue);
    if (!paths_plain(options)) return 1;
    std::string text;
    if (!read_file(options.fleet_file, text)) {
        complain("cannot read %s: %s", options.fleet_file.c_str(), strerror(errno));
        return 1;
    }
    Fleet fleet;
    std::string mistake = parse_fleet(text, fleet);
    if (!mistake.empty()) {
        complain("%s:%s", options.fleet_file.c_str(), mistake.c_str());
        return 1;
    }
    if (!options.command.empty()) return fan_out(options, fleet);
    std::string local_peer;
    if (!choose_local_peer(fleet, options, local_peer)) return 1;
    std::vector<Crosslink> links;
    std::vector<std::string> skipped;
    std::string reason = read_crosslinks(fleet.catalogue_path, links, skipped);
    for (const std::string& line : skipped) complain("%s", line.c_str());
    if (!reason.empty()) {
        complain("%s", reason.c_str());
        return 1;
    }
    CatalogueRows rows;
    reason = read_catalogue_rows(fleet.catalogue_path, rows, static_cast<int64_t>(time(nullptr)));
    if (!reason.empty()) {
        complain("%s", reason.c_str());
        return 1;
    }
    if (!write_outputs(options, fleet, links, banned_networks(rows.bans), local_peer)) return 1;
    if (!publish_rows(options.out_dir, rows)) return 1;
    // The proxy first: a crosslink the hubs follow before the proxy does
    // would send a player into a game on a hub that does not hold it.
    if (!options.reload_pid.empty() && !send_reload(options)) return 1;
    bool ok = copy_to_hubs(fleet, rows, options.remote);
    if (options.deliver_exporters) ok = deliver_exporters(options, fleet) && ok;
    return ok ? 0 : 1;
}

// solvantrix-hub-fleet: turns the fleet file and the fleet's catalogue into
// HAProxy's configuration and crosslink map (checked with haproxy -c before
// they replace the running ones), the dashboard's fleet.json and a
// Prometheus scrape configuration; optionally reloads HAProxy; then copies
// the catalogue's names and crosslinks into every hub's own catalogue.
#include "fleet_catalogue.h"
#include "fleet_config.h"
#include "fleet_file.h"
#include "fleet_output.h"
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
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

static const char* const PROGRAM = "solvantrix-hub-fleet";

static const char* const USAGE =
    "Usage: solvantrix-hub-fleet [--proxy NAME] [--run-dir DIR] [--haproxy PROGRAM]\n"
    "                            [--reload-pid FILE] [--ssh PROGRAM] [--remote-program PATH]\n"
    "                            FLEETFILE OUTDIR\n"
    "       solvantrix-hub-fleet --apply-catalogue PATH   (on a hub's machine)\n"
    "Reads FLEETFILE and the catalogue it names; writes OUTDIR/haproxy.cfg,\n"
    "OUTDIR/crosslinks.map, OUTDIR/fleet.json and OUTDIR/prometheus.yml once\n"
    "`PROGRAM -c` accepts them; with --reload-pid sends SIGUSR2 to the HAProxy\n"
    "master whose pid FILE holds; then copies the catalogue's names and\n"
    "crosslinks into the catalogue of every hub that names one, on this\n"
    "machine or, for a hub with ssh [USER@]HOST, on that one.\n"
    "  --proxy NAME      this proxy's name among the fleet file's peers\n"
    "  --run-dir DIR     where HAProxy's admin socket goes (default /run/haproxy)\n"
    "  --haproxy PROGRAM the HAProxy that checks the files (default haproxy)\n"
    "  --ssh PROGRAM     the ssh client that reaches hub machines (default ssh)\n"
    "  --remote-program PATH\n"
    "                    this tool on the hub machines (default solvantrix-hub-fleet)\n"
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
    pid_t pid = fork();
    if (pid < 0) {
        complain("cannot start %s: %s", program.c_str(), strerror(errno));
        return false;
    }
    if (pid == 0) {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        execlp(program.c_str(), program.c_str(), "-c", "-q", "-f", config.c_str(), static_cast<char*>(nullptr));
        fprintf(stderr, "%s: cannot run %s: %s\n", PROGRAM, program.c_str(), strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Options {
    std::string proxy;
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
        if (arg == "--help") {
            help = true;
            return "";
        }
        std::string* value = arg == "--proxy" ? &options.proxy
                             : arg == "--run-dir" ? &options.run_dir
                             : arg == "--haproxy" ? &options.haproxy
                             : arg == "--reload-pid" ? &options.reload_pid
                             : arg == "--ssh" ? &options.remote.ssh
                             : arg == "--remote-program" ? &options.remote.program
                             : arg == "--apply-catalogue" ? &options.apply_catalogue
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
    if (!options.apply_catalogue.empty()) return plain.empty() ? "" : "--apply-catalogue takes nothing else";
    if (plain.size() != 2) return "needs FLEETFILE and OUTDIR";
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

// The configuration that checks the new crosslink map: the new
// configuration with the new map's temporary name. Never put in place.
static const char* const MAP_CHECK = ".crosslinks.map.check.cfg";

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

// Writes every output as a new file under a temporary name, checks the
// configuration with HAProxy, and only then renames them all into place.
// The file HAProxy checked is the one renamed, naming the map at its final
// path; the new map is checked through a second configuration that names
// it at its temporary one. On the first run, with no map yet, the checked
// new map goes in place first, so that the configuration can be checked.
static bool write_outputs(const Options& options, const Fleet& fleet, const std::vector<Crosslink>& links,
                          const std::string& local_peer) {
    const std::string& out = options.out_dir;
    std::string reason;
    int dir = open_out_dir(out, reason);
    if (dir < 0) {
        complain("OUTDIR %s %s", out.c_str(), reason.c_str());
        return false;
    }
    ConfigPaths paths{options.fleet_file, out + "/crosslinks.map", options.run_dir, local_peer};
    ConfigPaths check_paths = paths;
    check_paths.map_path = out + "/" + temp_name("crosslinks.map");
    std::vector<Output> outputs = {
        {"crosslinks.map", crosslink_map(links)},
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
    std::vector<Output> files = {{MAP_CHECK, haproxy_config(fleet, check_paths)}};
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
    bool first_map = ok && !exists_in(dir, "crosslinks.map");
    ok = ok && haproxy_accepts(options.haproxy, out + "/" + MAP_CHECK);
    if (ok && first_map) ok = put_in_place(dir, out, "crosslinks.map", true);
    ok = ok && haproxy_accepts(options.haproxy, out + "/" + temp_name("haproxy.cfg"));
    if (!ok) complain("%s does not accept the configuration; nothing was replaced", options.haproxy.c_str());
    for (const Output& output : outputs) {
        if (!ok) break;
        if (output.name == "crosslinks.map" && first_map) continue;
        ok = put_in_place(dir, out, output.name, false);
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

// Copies the fleet's names and crosslinks to every hub whose catalogue the
// fleet file names. Each hub that cannot take them is named; the others
// still get them, and the next run brings the missed ones into step.
static bool copy_to_hubs(const Fleet& fleet, const RemoteSettings& remote) {
    CatalogueRows rows;
    std::string reason = read_catalogue_rows(fleet.catalogue_path, rows);
    if (!reason.empty()) {
        complain("%s", reason.c_str());
        return false;
    }
    std::string missed;
    for (const FleetHub& hub : fleet.hubs) {
        if (hub.catalogue_path.empty()) continue;
        std::string where = (hub.ssh_destination.empty() ? "" : hub.ssh_destination + ":") + hub.catalogue_path;
        reason = copy_rows_to_hub(hub, rows, remote);
        if (reason.empty()) {
            printf("Copied the catalogue's names and crosslinks to hub %s (%s).\n", hub.name.c_str(), where.c_str());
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

// On a hub's machine: the rows from standard input into the catalogue.
static int apply_catalogue(const std::string& path) {
    static const size_t MAX_ROWS_TEXT = 64u << 20;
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
    if (!write_outputs(options, fleet, links, local_peer)) return 1;
    // The proxy first: a crosslink the hubs follow before the proxy does
    // would send a player into a game on a hub that does not hold it.
    if (!options.reload_pid.empty() && !send_reload(options)) return 1;
    return copy_to_hubs(fleet, options.remote) ? 0 : 1;
}

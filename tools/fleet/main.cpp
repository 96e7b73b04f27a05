// solvantrix-hub-fleet: turns the fleet file and the fleet's catalogue into
// HAProxy's configuration and crosslink map (checked with haproxy -c before
// they replace the running ones), the dashboard's fleet.json and a
// Prometheus scrape configuration; optionally reloads HAProxy; then copies
// the catalogue's names and crosslinks into every hub's own catalogue.
#include "fleet_config.h"
#include "fleet_file.h"

#include <sqlite3.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

static const char* const PROGRAM = "solvantrix-hub-fleet";
static const int BUSY_TIMEOUT_MS = 5000;

static const char* const USAGE =
    "Usage: solvantrix-hub-fleet [--proxy NAME] [--run-dir DIR] [--haproxy PROGRAM]\n"
    "                            [--reload-pid FILE] FLEETFILE OUTDIR\n"
    "Reads FLEETFILE and the catalogue it names; writes OUTDIR/haproxy.cfg,\n"
    "OUTDIR/crosslinks.map, OUTDIR/fleet.json and OUTDIR/prometheus.yml once\n"
    "`PROGRAM -c` accepts them; with --reload-pid sends SIGUSR2 to the HAProxy\n"
    "master whose pid FILE holds; then copies the catalogue's names and\n"
    "crosslinks into the catalogue of every hub that names one.\n"
    "  --proxy NAME      this proxy's name among the fleet file's peers\n"
    "  --run-dir DIR     where HAProxy's admin socket goes (default /run/haproxy)\n"
    "  --haproxy PROGRAM the HAProxy that checks the files (default haproxy)\n"
    "Exit status: 0 when done, 1 on a mistake or failure (nothing replaced), 2\n"
    "for a bad command line.\n";

static void complain(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void complain(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stderr, "%s: ", PROGRAM);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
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

static bool write_file(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        complain("cannot write %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    if (fclose(f) != 0) ok = false;
    if (!ok) complain("cannot write %s: %s", path.c_str(), strerror(errno));
    return ok;
}

// The catalogue's crosslinks, each source code resolved by the statement
// the hub itself runs, so that the proxy follows the row the hub follows.
static bool read_crosslinks(const std::string& path, std::vector<Crosslink>& links) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        complain("cannot open the catalogue %s: %s", path.c_str(), db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return false;
    }
    sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
    sqlite3_stmt* sources = nullptr;
    sqlite3_stmt* target = nullptr;
    bool ok = sqlite3_prepare_v2(db, "SELECT DISTINCT id_from FROM crosslinks ORDER BY id_from;", -1, &sources,
                                 nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, "SELECT id_to FROM crosslinks WHERE id_from=?;", -1, &target, nullptr) ==
                  SQLITE_OK;
    if (!ok) complain("%s is not a product catalogue: %s", path.c_str(), sqlite3_errmsg(db));
    while (ok) {
        int rc = sqlite3_step(sources);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            complain("cannot read %s: %s", path.c_str(), sqlite3_errmsg(db));
            ok = false;
            break;
        }
        const unsigned char* from = sqlite3_column_text(sources, 0);
        if (!from) continue;
        Crosslink link;
        link.from = reinterpret_cast<const char*>(from);
        sqlite3_reset(target);
        sqlite3_bind_text(target, 1, link.from.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(target) == SQLITE_ROW && sqlite3_column_text(target, 0)) {
            // The hub keeps 9 characters of the target.
            link.to = std::string(reinterpret_cast<const char*>(sqlite3_column_text(target, 0))).substr(0, 9);
        }
        std::string reason;
        if (crosslink_routable(link, reason))
            links.push_back(link);
        else
            complain("crosslink from \"%s\" left to the hubs alone: %s", link.from.c_str(), reason.c_str());
    }
    sqlite3_finalize(sources);
    sqlite3_finalize(target);
    sqlite3_close(db);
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

static bool run_sql(sqlite3* db, const char* sql, std::string& reason) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    reason = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return false;
}

// Makes a hub's catalogue say what the fleet's says: the same crosslinks,
// and the fleet's display names. Codes the hub registered by itself stay.
static bool copy_catalogue(const std::string& fleet_path, const FleetHub& hub) {
    sqlite3* db = nullptr;
    std::string reason;
    bool ok = sqlite3_open_v2(hub.catalogue_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
        sqlite3_stmt* attach = nullptr;
        ok = sqlite3_prepare_v2(db, "ATTACH DATABASE ? AS fleet;", -1, &attach, nullptr) == SQLITE_OK &&
             sqlite3_bind_text(attach, 1, fleet_path.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
             sqlite3_step(attach) == SQLITE_DONE;
        sqlite3_finalize(attach);
        if (!ok) reason = sqlite3_errmsg(db);
    } else {
        reason = db ? sqlite3_errmsg(db) : "out of memory";
    }
    static const char* const COPY =
        "BEGIN IMMEDIATE;"
        "DELETE FROM main.crosslinks;"
        "INSERT INTO main.crosslinks(id_from, id_to) SELECT id_from, id_to FROM fleet.crosslinks;"
        "UPDATE main.productids SET name = (SELECT f.name FROM fleet.productids f WHERE f.id = main.productids.id)"
        " WHERE id IN (SELECT id FROM fleet.productids);"
        "INSERT INTO main.productids(id, name) SELECT id, name FROM fleet.productids"
        " WHERE id NOT IN (SELECT id FROM main.productids);"
        "COMMIT;";
    if (ok && !run_sql(db, COPY, reason)) {
        ok = false;
        std::string ignored;
        run_sql(db, "ROLLBACK;", ignored);
    }
    sqlite3_close(db);
    if (!ok) {
        complain("cannot copy the catalogue to hub %s (%s): %s", hub.name.c_str(), hub.catalogue_path.c_str(),
                 reason.c_str());
        return false;
    }
    printf("Copied the catalogue's names and crosslinks to hub %s (%s).\n", hub.name.c_str(),
           hub.catalogue_path.c_str());
    return true;
}

static bool send_reload(const std::string& pid_file) {
    std::string text;
    if (!read_file(pid_file, text)) {
        complain("cannot read %s: %s", pid_file.c_str(), strerror(errno));
        return false;
    }
    long pid = strtol(text.c_str(), nullptr, 10);
    if (pid <= 1) {
        complain("%s holds no pid", pid_file.c_str());
        return false;
    }
    if (kill(static_cast<pid_t>(pid), SIGUSR2) != 0) {
        complain("cannot signal HAProxy's master %ld: %s", pid, strerror(errno));
        return false;
    }
    printf("Reloaded HAProxy (master %ld).\n", pid);
    return true;
}

struct Options {
    std::string proxy;
    std::string run_dir = "/run/haproxy";
    std::string haproxy = "haproxy";
    std::string reload_pid;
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

// Writes every output under a temporary name, checks the configuration
// with HAProxy, and only then renames them all into place.
static bool write_outputs(const Options& options, const Fleet& fleet, const std::vector<Crosslink>& links,
                          const std::string& local_peer) {
    std::string dir = options.out_dir;
    ConfigPaths paths{options.fleet_file, dir + "/crosslinks.map", options.run_dir, local_peer};
    ConfigPaths check_paths = paths;
    check_paths.map_path = dir + "/.crosslinks.map.new";
    std::vector<Output> outputs = {
        {"crosslinks.map", crosslink_map(links)},
        {"haproxy.cfg", haproxy_config(fleet, paths)},
        {"fleet.json", fleet_json(fleet)},
        {"prometheus.yml", prometheus_scrape_config(fleet)},
    };
    std::string check_config = dir + "/.haproxy.cfg.check";
    bool ok = write_file(check_config, haproxy_config(fleet, check_paths));
    for (const Output& output : outputs) ok = ok && write_file(dir + "/." + output.name + ".new", output.text);
    if (ok && !haproxy_accepts(options.haproxy, check_config)) {
        complain("%s does not accept the configuration; nothing was replaced", options.haproxy.c_str());
        ok = false;
    }
    for (const Output& output : outputs) {
        std::string temp = dir + "/." + output.name + ".new";
        std::string final_path = dir + "/" + output.name;
        if (ok && rename(temp.c_str(), final_path.c_str()) != 0) {
            complain("cannot replace %s: %s", final_path.c_str(), strerror(errno));
            ok = false;
        }
        unlink(temp.c_str());
    }
    unlink(check_config.c_str());
    if (ok)
        printf("Wrote %s/haproxy.cfg for %zu hubs and %zu crosslinks.\n", dir.c_str(), fleet.hubs.size(),
               links.size());
    return ok;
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
    if (!read_crosslinks(fleet.catalogue_path, links)) return 1;
    if (!write_outputs(options, fleet, links, local_peer)) return 1;
    // The proxy first: a crosslink the hubs follow before the proxy does
    // would send a player into a game on a hub that does not hold it.
    if (!options.reload_pid.empty() && !send_reload(options.reload_pid)) return 1;
    bool copied = true;
    for (const FleetHub& hub : fleet.hubs)
        if (!hub.catalogue_path.empty()) copied = copy_catalogue(fleet.catalogue_path, hub) && copied;
    return copied ? 0 : 1;
}

// Starting, watching and stopping the servers under measurement. The
// benchmark signals only the processes it started, by their pid.
#include "bench.h"
#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

static const char* const HUB_READY_START = "Listening for Connections on TCP Port ";

static std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

static bool exited(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

// The port of a complete start line at the beginning of text, 0 if none yet.
static uint16_t ready_port(const std::string& text) {
    unsigned port = 0;
    char end[4] = {};
    std::string format = std::string(HUB_READY_START) + "%u%3c";
    // The Windows hub ends its lines with CR LF.
    int got = sscanf(text.c_str(), format.c_str(), &port, end);
    if (got != 2 || (std::string(end, 2) != ".\n" && std::string(end) != ".\r\n") || port > 65535) return 0;
    return static_cast<uint16_t>(port);
}

std::string start_hub(const BenchPaths& paths, Server& server) {
    return start_hub_with(paths, server, {"--listen", "127.0.0.1:0"});
}

bool prepare_bench_dir(const BenchPaths& paths, const std::string& dir) {
    ChildOptions quiet;
    quiet.output_file = "/dev/null";
    return run_child({paths.prepare, "--share", paths.share, dir}, quiet, 60000) == 0;
}

// Starts the Wine server of the hub's prefix, persistent and in the
// foreground, so that its pid is ours to measure and to stop, and waits for
// its socket (named after the prefix's device and inode), so that the hub
// joins it rather than starting another.
static std::string start_wineserver(const BenchPaths& paths, Server& server) {
    struct stat prefix {};
    if (stat(server.wine_prefix.c_str(), &prefix) != 0) return "no Wine prefix " + server.wine_prefix;
    std::string program = std::filesystem::path(paths.launcher[0]).parent_path().string() + "/wineserver";
    server.wineserver_program = program;
    ChildOptions o;
    o.environment = {"WINEPREFIX=" + server.wine_prefix};
    server.wineserver = start_child({program, "-f", "-p"}, o);
    // It works in its own directory, named after the prefix's device and
    // inode, where it makes the socket its clients connect to.
    char name[64];
    snprintf(name, sizeof name, "server-%llx-%llx", static_cast<unsigned long long>(prefix.st_dev),
             static_cast<unsigned long long>(prefix.st_ino));
    std::string cwd = "/proc/" + std::to_string(server.wineserver) + "/cwd";
    for (int i = 0; i < 1000; ++i) {  // at most 10 s
        std::error_code error;
        std::filesystem::path dir = std::filesystem::read_symlink(cwd, error);
        if (!error && dir.filename() == name && std::filesystem::exists(dir / "socket", error)) return "";
        if (exited(server.wineserver)) {
            server.wineserver = -1;
            return "the Wine server of " + server.wine_prefix + " exited at start";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "the Wine server of " + server.wine_prefix + " made no socket within 10 s";
}

std::string start_hub_with(const BenchPaths& paths, Server& server, const std::vector<std::string>& args) {
    if (!server.wine_prefix.empty() && !paths.launcher.empty()) {
        std::string problem = start_wineserver(paths, server);
        if (!problem.empty()) return problem;
    }
    char temp[] = "/tmp/solvantrix-bench-XXXXXX";
    if (!mkdtemp(temp)) return "cannot make a temporary directory";
    server.dir = temp;
    if (!prepare_bench_dir(paths, server.dir)) return "solvantrix-hub-prepare failed";
    // The hub's log goes into a pipe that a thread of ours empties, as the
    // journal takes it from the service. Each log line is one write; into a
    // file on a journalling file system such a write now and then waits for
    // the journal's commit, which would put the file system's stalls into
    // the relay latency.
    int log[2];
    if (pipe2(log, O_CLOEXEC) != 0) return "cannot make a pipe";
    std::vector<std::string> command = paths.launcher;
    command.push_back(paths.hub);
    command.insert(command.end(), args.begin(), args.end());
    ChildOptions o;
    o.dir = server.dir;
    o.output_fd = log[1];
    if (!server.wine_prefix.empty()) o.environment = {"WINEPREFIX=" + server.wine_prefix, "WINEDEBUG=-all"};
    server.pid = start_child(command, o);
    close(log[1]);
    // Room for bursts (a storm logs three lines per client) between reads.
    fcntl(log[0], F_SETPIPE_SZ, 1 << 20);
    server.log_drain = std::make_shared<LogDrain>();
    LogDrain& drain = *server.log_drain;
    drain.fd = log[0];
    fcntl(drain.fd, F_SETFL, O_NONBLOCK);
    drain.thread = std::thread([&drain] {
        char buffer[65536];
        for (;;) {
            ssize_t n = read(drain.fd, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;  // the hub has gone
            if (n > 0) {
                drain.bytes += static_cast<size_t>(n);
                if (!drain.ready) {
                    drain.head.append(buffer, static_cast<size_t>(n));
                    drain.port = ready_port(drain.head);
                    if (drain.port != 0) drain.ready = true;
                    if (drain.head.size() > 4096) drain.head.erase(0, drain.head.size() - 256);
                }
                continue;
            }
            // Wake rarely: a few reads a second leave the hub and the load alone.
            std::this_thread::sleep_for(std::chrono::milliseconds(drain.ready ? 100 : 2));
        }
    });
    for (int i = 0; i < 2000; ++i) {  // at most 10 s
        if (drain.ready) {
            server.port = drain.port;
            return "";
        }
        if (exited(server.pid)) {
            server.pid = -1;
            return "the hub exited at start (is its port in use?)";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "the hub did not start listening within 10 s";
}

std::string start_baseline(const BenchPaths& paths, Server& server) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return "cannot make a pipe";
    ChildOptions o;
    o.output_fd = out[1];
    server.pid = start_child({paths.baseline}, o);
    close(out[1]);
    // Its first line names its port.
    std::string line;
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    for (int i = 0; i < 2000 && line.find('\n') == std::string::npos; ++i) {
        char buffer[64];
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n > 0) line.append(buffer, static_cast<size_t>(n));
        if (n == 0) break;
        if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close(out[0]);
    unsigned port = 0;
    if (sscanf(line.c_str(), "listening on port %u", &port) != 1 || port == 0 || port > 65535)
        return "the baseline did not report its port";
    server.port = static_cast<uint16_t>(port);
    return "";
}

void stop_server(Server& server) {
    if (server.pid > 0) {
        kill(server.pid, SIGTERM);
        bool gone = false;
        for (int i = 0; i < 6000 && !gone; ++i) {  // at most 60 s
            gone = exited(server.pid);
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!gone) {
            kill(server.pid, SIGKILL);
            waitpid(server.pid, nullptr, 0);
        }
        server.pid = -1;
    }
    // Wine's own processes of the prefix hold the hub's output too; the
    // server ends them and then itself.
    if (server.wineserver > 0) {
        ChildOptions o;
        o.environment = {"WINEPREFIX=" + server.wine_prefix};
        pid_t killer = start_child({server.wineserver_program, "-k"}, o);
        if (killer > 0) waitpid(killer, nullptr, 0);
        waitpid(server.wineserver, nullptr, 0);
        server.wineserver = -1;
    }
    // The drain ends when the hub's side of the pipe closes, at its exit.
    if (server.log_drain) {
        if (server.log_drain->thread.joinable()) server.log_drain->thread.join();
        close(server.log_drain->fd);
        server.log_drain.reset();
    }
    if (!server.dir.empty()) std::filesystem::remove_all(server.dir);
    server.dir.clear();
}

bool process_cpu_seconds(pid_t pid, double& seconds) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The command name may hold spaces; the fields after it are counted from ')'.
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return false;
    std::istringstream fields(stat.substr(close_paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 3 to 13 come first; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return true;
}

double peak_rss_mib(pid_t pid) {
    std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        unsigned long kib = 0;
        if (sscanf(line.c_str(), "VmHWM: %lu kB", &kib) == 1) return static_cast<double>(kib) / 1024.0;
    }
    return 0;
}

std::string raise_open_file_limit(size_t needed) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return "cannot read the open-file limit";
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < needed)
        return "the open-file limit (" + std::to_string(limit.rlim_cur) + ") is below the " +
               std::to_string(needed) + " the benchmark needs; raise it with ulimit -Hn";
    return "";
}

// Busy and total jiffies of every CPU, from /proc/stat.
static std::vector<std::pair<unsigned long long, unsigned long long>> cpu_times(int count) {
    std::vector<std::pair<unsigned long long, unsigned long long>> times(static_cast<size_t>(count));
    std::istringstream stat(read_text("/proc/stat"));
    std::string line;
    while (std::getline(stat, line)) {
        int cpu = -1;
        unsigned long long v[8] = {};
        if (sscanf(line.c_str(), "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &v[0], &v[1], &v[2], &v[3],
                   &v[4], &v[5], &v[6], &v[7]) < 5 ||
            cpu < 0 || cpu >= count)
            continue;
        unsigned long long total = 0;
        for (unsigned long long x : v) total += x;
        times[static_cast<size_t>(cpu)] = {total - v[3] - v[4], total};  // all but idle and iowait
    }
    return times;
}

std::vector<int> quiet_cpus() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {};
    int count = static_cast<int>(sysconf(_SC_NPROCESSORS_CONF));
    count = std::min(count, CPU_SETSIZE);
    auto before = cpu_times(count);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto after = cpu_times(count);
    std::vector<std::pair<unsigned long long, int>> busy;
    for (int cpu = 0; cpu < count; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            busy.push_back({after[static_cast<size_t>(cpu)].first - before[static_cast<size_t>(cpu)].first, cpu});
    std::stable_sort(busy.begin(), busy.end());
    std::vector<int> cpus;
    for (auto& b : busy) cpus.push_back(b.second);
    return cpus;
}

// The CPUs this process was started on (taskset's, say), taken before its
// first pinning: letting go gives back these, never every CPU of the machine.
static const cpu_set_t& started_cpus() {
    static cpu_set_t started = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0)
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &set);
        return set;
    }();
    return started;
}

bool pin_to_cpus(pid_t pid, const std::vector<int>& cpus) {
    cpu_set_t set = started_cpus();
    if (!cpus.empty()) {
        CPU_ZERO(&set);
        for (int cpu : cpus) CPU_SET(cpu, &set);
    }
    return sched_setaffinity(pid, sizeof set, &set) == 0;
}

static std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A loopback port that was free a moment ago.
static uint16_t free_port() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    uint16_t port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

// True while something listens on 127.0.0.1:port; read from /proc/net/tcp,
// so that waiting makes no connection that the proxy would hand on.
static bool listening(uint16_t port) {
    char wanted[32];
    snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::istringstream table(read_text("/proc/net/tcp"));
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") return true;
    }
    return false;
}

std::string start_haproxy(const BenchPaths& paths, Server& server, uint16_t hub_port) {
    std::string shipped = read_text(paths.share + "/proxy/haproxy.cfg");
    if (shipped.empty()) return "cannot read " + paths.share + "/proxy/haproxy.cfg";
    char temp[] = "/tmp/solvantrix-bench-haproxy-XXXXXX";
    if (!mkdtemp(temp)) return "cannot make a temporary directory";
    server.dir = temp;
    server.port = free_port();
    std::string config = replace_all(shipped, "    bind :27312\n", "    bind 127.0.0.1:" + std::to_string(server.port) + "\n");
    config = replace_all(config, " 127.0.0.1:27314 ", " 127.0.0.1:" + std::to_string(hub_port) + " ");
    // One thread, as the hub has; no log target, so no log.
    std::ofstream(server.dir + "/haproxy.cfg") << "global\n    nbthread 1\n    maxconn 3000\n\n" << config;
    server.pid = start_program({"haproxy", "-db", "-f", server.dir + "/haproxy.cfg"}, "", server.dir + "/output.log");
    for (int i = 0; i < 2000; ++i) {  // at most 10 s
        if (listening(server.port)) return "";
        if (exited(server.pid)) {
            server.pid = -1;
            return "haproxy ended at its start:\n" + read_text(server.dir + "/output.log");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "haproxy did not listen within 10 s";
}

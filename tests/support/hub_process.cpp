// Starting and watching the real hub binary.
#include "hub_process.h"

#include "files.h"
#include "http_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

static std::vector<std::string> split_words(const char* text) {
    std::vector<std::string> words;
    std::istringstream in(text ? text : "");
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

static HubTarget read_hub_target() {
    HubTarget t;
    t.binary = SOLVANTRIX_HUB_BINARY;
    t.stop_signal = SIGTERM;
    const char* target = getenv("SOLVANTRIX_TEST_TARGET");
    if (!target || std::string(target) != "windows") return t;
    t.windows = true;
    const char* binary = getenv("SOLVANTRIX_TEST_HUB");
    if (binary) t.binary = binary;
    const char* client = getenv("SOLVANTRIX_TEST_CLIENT");
    if (client) t.client_binary = client;
    t.launcher = split_words(getenv("SOLVANTRIX_TEST_LAUNCHER"));
    t.line_end = "\r\n";
    t.stop_signal = SIGINT;
    // Wine starts a program in about half a second, far longer on a busy machine.
    t.start_timeout_ms = 30000;
    return t;
}

const HubTarget& hub_target() {
    static const HubTarget target = read_hub_target();
    return target;
}

std::string from_target_text(const std::string& raw) {
    if (hub_target().line_end == "\n") return raw;
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
            out += '\n';
            ++i;
        } else if (raw[i] == '\n') {
            out += "<LF without CR>\n";
        } else {
            out += raw[i];
        }
    }
    return out;
}

std::string listening_line(unsigned short port) {
    return "Listening for Connections on TCP Port " + std::to_string(port) + ".\n";
}

bool port_taken(unsigned short port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int bound = bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    close(s);
    return bound != 0;
}

static bool write_text(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

// Root needs only the network namespace; anyone else first becomes root of
// a user namespace of their own, which may then make one.
static std::string unshare_network() {
    if (geteuid() == 0) return unshare(CLONE_NEWNET) == 0 ? "" : std::string("unshare: ") + strerror(errno);
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return std::string("unshare: ") + strerror(errno);
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return "cannot map this user into its own user namespace";
    return "";
}

std::string user_namespace_refused() {
    if (geteuid() == 0 || hub_target().windows) return "";
    static const std::string refused = [] {
        pid_t child = fork();
        if (child < 0) return std::string("cannot fork to try a user namespace: ") + strerror(errno);
        if (child == 0) _exit(unshare(CLONE_NEWUSER) == 0 ? 0 : errno);
        int status = 0;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
            return std::string("the child that tried a user namespace did not exit");
        if (WEXITSTATUS(status) == 0) return std::string();
        return std::string("the kernel refuses this user a user namespace (unshare: ") + strerror(WEXITSTATUS(status)) +
               "), as it does in a chroot; this test needs one";
    }();
    return refused;
}

std::string own_network_namespace() {
    // Wine's server makes the Windows programs' sockets, in the namespace it
    // runs in: the Windows runner starts it, and these tests, in a namespace
    // of their own.
    if (hub_target().windows) return "";
    std::string failed = unshare_network();
    if (!failed.empty()) return failed;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq up{};
    strncpy(up.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &up) == 0;
    up.ifr_flags = static_cast<short>(up.ifr_flags | IFF_UP);
    ok = ok && ioctl(s, SIOCSIFFLAGS, &up) == 0;
    close(s);
    return ok ? "" : std::string("cannot bring up lo: ") + strerror(errno);
}

bool through_fleet() {
    const char* tool = getenv("SOLVANTRIX_TEST_THROUGH_FLEET");
    return tool && *tool;
}

// Writes the one-hub fleet, has the fleet tool make HAProxy's files, starts
// HAProxy and waits until it listens. Returns an error message or "".
static std::string start_fleet_proxy(const std::string& dir, unsigned short hub_port, unsigned short front,
                                     pid_t& proxy_pid) {
    std::string fleet = dir + "/fleet";
    std::filesystem::create_directory(fleet);
    std::ofstream(fleet + "/fleet.conf") << "listen 127.0.0.1:" << front << "\ncatalogue " << dir
                                         << "/database.db\nhub hub 127.0.0.1:" << hub_port << "\n";
    std::string command = std::string("'") + getenv("SOLVANTRIX_TEST_THROUGH_FLEET") + "' --run-dir '" + fleet +
                          "' '" + fleet + "/fleet.conf' '" + fleet + "' >'" + fleet + "/tool.log' 2>&1";
    if (system(command.c_str()) != 0) return "the fleet tool failed; see " + fleet + "/tool.log";
    proxy_pid = fork();
    if (proxy_pid == 0) {
        int out = open((fleet + "/haproxy.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        std::string cfg = fleet + "/haproxy.cfg";
        execlp("haproxy", "haproxy", "-W", "-f", cfg.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
        if (port_taken(front)) return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return "HAProxy did not listen on " + std::to_string(front);
}

HubProcess::~HubProcess() {
    if (proxy_pid > 0) {
        kill(proxy_pid, SIGTERM);
        waitpid(proxy_pid, nullptr, 0);
    }
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (!dir.empty() && !getenv("SOLVANTRIX_KEEP_TEST_DIRS")) std::filesystem::remove_all(dir);
}

static void prepare_working_directory(const std::string& dir) {
    std::string command = std::string("'") + SOLVANTRIX_PREPARE_BINARY + "' --share '" + SOLVANTRIX_SOURCE_DIR +
                          "/share' '" + dir + "' >/dev/null";
    if (system(command.c_str()) != 0) std::filesystem::create_directory(dir + "/www");
}

void HubProcess::spawn() {
    log_path = dir + "/hub.log";
    error_path = dir + "/hub.err";
    pid = fork();
    if (pid == 0) {
        int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(out, STDOUT_FILENO);
        if (capture_errors) {
            int err = open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            dup2(err, STDERR_FILENO);
        }
        if (chdir(dir.c_str()) != 0) _exit(127);
        const char* binary = hub_target().binary.c_str();
        std::vector<char*> argv;
        for (std::string& a : launcher) argv.push_back(a.data());
        argv.push_back(const_cast<char*>(binary));
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (launcher.empty()) execv(binary, argv.data());
        else execvp(argv[0], argv.data());
        _exit(127);
    }
}

static bool names_listen(const std::vector<std::string>& args) {
    for (const std::string& a : args)
        if (a == "--listen" || a.rfind("--listen=", 0) == 0) return true;
    return false;
}

// Waits for the first line and returns the port it names, or 0.
static unsigned short started_on(const HubProcess& hub, int timeout_ms) {
    const std::string said = "Listening for Connections on TCP Port ";
    if (!hub.wait_for_log(".\n", timeout_ms)) return 0;
    const std::string text = from_target_text(hub.raw_log());
    if (text.compare(0, said.size(), said) != 0) return 0;
    const unsigned long number = std::strtoul(text.c_str() + said.size(), nullptr, 10);
    if (number == 0 || number > 65535) return 0;
    const auto port = static_cast<unsigned short>(number);
    return text.compare(0, text.find('\n') + 1, listening_line(port)) == 0 ? port : 0;
}

std::string HubProcess::start(bool prepare) {
    char temp[] = "/tmp/solvantrix-e2e-XXXXXX";
    if (!mkdtemp(temp)) return "cannot make a temporary directory";
    dir = temp;
    if (prepare) prepare_working_directory(dir);
    if (through_fleet()) args.insert(args.begin(), {"--proxy-protocol-from", "127.0.0.1/32"});
    if (!default_listener && !names_listen(args)) args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    spawn();
    hub_port = started_on(*this, start_timeout_ms);
    if (hub_port == 0) return "the hub did not start; its output:\n" + log();
    port = hub_port;
    if (!through_fleet()) return "";
    const auto front = static_cast<unsigned short>(free_loopback_port());
    std::string failed = start_fleet_proxy(dir, hub_port, front, proxy_pid);
    if (failed.empty()) port = front;
    return failed;
}

std::string HubProcess::start_line() const { return listening_line(port); }

std::string HubProcess::raw_log() const { return ::read_file(dir + "/hub.log"); }

std::string HubProcess::raw_errors() const { return ::read_file(error_path); }

std::string HubProcess::log() const {
    std::string text = from_target_text(raw_log());
    // The one difference a fleet makes: the players' port is the proxy's.
    const std::string hub_line = listening_line(hub_port);
    if (proxy_pid > 0 && text.rfind(hub_line, 0) == 0) text.replace(0, hub_line.size(), start_line());
    return text;
}

std::string HubProcess::read_file(const std::string& relative) const {
    return from_target_text(::read_file(dir + "/" + relative));
}

bool HubProcess::wait_for_log(const std::string& text, int timeout_ms) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (log().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void HubProcess::signal(int signal_number) const {
    if (pid > 0) kill(pid, signal_number);
}

int wait_child_exit(pid_t& pid, int timeout_ms) {
    if (pid <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int HubProcess::wait_exit(int timeout_ms) { return wait_child_exit(pid, timeout_ms); }

pid_t start_program(const std::vector<std::string>& argv, const std::string& dir, const std::string& output) {
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        if (chdir(dir.c_str()) != 0) _exit(127);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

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

// Runs the real hub binary as a child process in a temporary directory and watches it through the
// files it writes. start makes the directory, completes the arguments and hands over to
// hub_target(), which supplies the command and the ways to start, signal and read the hub; spawn
// assembles the command line and starts the child. The destructor releases the target, ends a
// child still running and then removes the directory. Other helpers move the test into a network
// namespace of its own, or tell why the system refuses one.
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
    // Without this option, old connections in TIME_WAIT could make the port look taken although
    // nobody listens on it.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int bound = bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    close(s);
    return bound != 0;
}

static bool write_text(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The kernel takes an id map in a single write, so a short write counts as failure and is not
    // continued.
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

// Root needs only the network namespace; anyone else first becomes root of
// a user namespace of their own, which may then make one.
static std::string unshare_network() {
    if (geteuid() == 0) return unshare(CLONE_NEWNET) == 0 ? "" : std::string("unshare: ") + strerror(errno);
    // Both ids are read before unshare, because inside the new namespace they show as the overflow
    // id until a map is written.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return std::string("unshare: ") + strerror(errno);
    // The order matters: an unprivileged process may write gid_map only after setgroups is denied.
    // For user 1000 the uid_map line is "0 1000 1", which makes that one user 0 inside the
    // namespace.
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return "cannot map this user into its own user namespace";
    return "";
}

std::string user_namespace_refused() {
    if (geteuid() == 0 || hub_target().namespace_of_the_run) return "";
    // The attempt is made once per process, and later calls return the stored answer.
    static const std::string refused = [] {
        pid_t child = fork();
        if (child < 0) return std::string("cannot fork to try a user namespace: ") + strerror(errno);
        // A child makes the attempt, since unshare would move this process for good. Its exit
        // status carries errno back, with 0 for success.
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
    if (hub_target().namespace_of_the_run) return "";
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

HubProcess::~HubProcess() {
    hub_target().release(*this);
    // After a successful wait_exit pid is -1, so a number the system may have given to another
    // process is not signalled.
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (!dir.empty() && !getenv("SOLVANTRIX_KEEP_TEST_DIRS")) std::filesystem::remove_all(dir);
}

static void prepare_working_directory(const std::string& dir) {
    ChildOptions quiet;
    quiet.output_file = "/dev/null";
    // When the preparing program fails or needs more than 30 seconds, the hub still gets an empty
    // www directory.
    if (run_child({SOLVANTRIX_PREPARE_BINARY, "--share", std::string(SOLVANTRIX_SOURCE_DIR) + "/share", dir}, quiet,
                  30000) != 0)
        std::filesystem::create_directory(dir + "/www");
}

void HubProcess::spawn() {
    // The launcher's words come first, so that when there are some, the launcher is the program
    // executed and gets the hub's command as its arguments.
    std::vector<std::string> command = launcher;
    for (std::string& word : hub_target().command(*this)) command.push_back(word);
    command.insert(command.end(), args.begin(), args.end());
    log_path = dir + "/hub.log";
    error_path = dir + "/hub.err";
    ChildOptions o;
    o.dir = dir;
    o.output_file = log_path;
    if (capture_errors) o.errors_file = error_path;
    pid = start_child(command, o);
}

static bool names_listen(const std::vector<std::string>& args) {
    for (const std::string& a : args)
        if (a == "--listen" || a.rfind("--listen=", 0) == 0) return true;
    return false;
}

std::string HubProcess::start(bool prepare) {
    // mkdtemp writes the unique ending over the six X, so this has to be a writable array.
    char temp[] = "/tmp/solvantrix-e2e-XXXXXX";
    if (!mkdtemp(temp)) return "cannot make a temporary directory";
    dir = temp;
    if (prepare) prepare_working_directory(dir);
    const std::vector<std::string>& first = hub_target().first_args;
    args.insert(args.begin(), first.begin(), first.end());
    // Port 0 leaves the choice to the system, so hubs of several tests do not compete for one
    // port. The pair goes in front of first_args and the test's own arguments.
    if (!default_listener && !names_listen(args)) args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    return hub_target().start(*this);
}

std::string HubProcess::start_line() const { return listening_line(port); }

// The leading :: selects the free function; the member of the same name would hide it and put dir
// in front a second time.
std::string HubProcess::raw_log() const { return ::read_file(dir + "/hub.log"); }

std::string HubProcess::raw_errors() const { return ::read_file(error_path); }

std::string HubProcess::log() const { return hub_target().log(*this); }

std::string HubProcess::read_file(const std::string& relative) const {
    return from_target_text(::read_file(dir + "/" + relative));
}

bool HubProcess::wait_for_log(const std::string& text, int timeout_ms) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The log is read afresh each round and searched before the clock is checked, so a timeout
        // of 0 still gets one look.
        if (log().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void HubProcess::signal(int signal_number) const { hub_target().signal(*this, signal_number); }

int HubProcess::wait_exit(int timeout_ms) { return wait_child_exit(pid, timeout_ms); }

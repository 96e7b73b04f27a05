// The checks before the fleet tool signals HAProxy.
#include "fleet_reload.h"
#include "net/address_text.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Finds HAProxy's master from a pid file and signals it to reload, but only after the pid proves
// to belong to the expected program. The pid text is parsed strictly, then the process's
// executable and its parent's are compared with a resolved program path. Pids 0 and 1 are refused,
// as is anything above INT_MAX, which the cast could not hold.
std::string parse_pid_text(const std::string& text, int& pid) {
    std::string digits = text;
    if (!digits.empty() && digits.back() == '\n') digits.pop_back();
    uint32_t value = 0;
    if (!parse_decimal(digits, 10, UINT32_MAX, value)) return "holds no pid (it must be decimal digits alone)";
    if (value < 2 || value > INT_MAX) return "holds " + digits + ", which is no pid of a process to signal";
    pid = static_cast<int>(value);
    return "";
}

std::string program_path(const std::string& program) {
    std::string found;
    if (program.find('/') != std::string::npos) {
        found = program;
    } else {
        const char* path = getenv("PATH");
        std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
        size_t start = 0;
        // The <= lets a trailing ':' yield one last empty entry, which like any empty PATH entry
        // means the current directory. "/bin:" tries /bin and then ".".
        while (start <= dirs.size()) {
            size_t end = dirs.find(':', start);
            if (end == std::string::npos) end = dirs.size();
            std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + program;
            if (access(candidate.c_str(), X_OK) == 0) {
                found = candidate;
                break;
            }
            start = end + 1;
        }
    }
    if (found.empty()) return "";
    char resolved[PATH_MAX];
    // Links are resolved because /proc/PID/exe names the real file, and reload_haproxy_master
    // compares the two as plain text.
    return realpath(found.c_str(), resolved) ? resolved : "";
}

static std::string read_small_file(const std::string& path, bool& ok) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ok = fd >= 0;
    if (!ok) return text;
    char buffer[64];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() < 64) text.append(buffer, static_cast<size_t>(n));
    ok = n == 0;
    close(fd);
    return text;
}

static std::string exe_of(int pid) {
    char target[PATH_MAX];
    // readlink adds no closing NUL, so the string is built from the returned length.
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
    if (n < 0) return "";
    return std::string(target, static_cast<size_t>(n));
}

// The parent's pid, from /proc/PID/stat (after the command name, which
// ends at the last ')').
static int parent_of(int pid) {
    bool ok = false;
    std::string stat = read_small_file("/proc/" + std::to_string(pid) + "/stat", ok);
    size_t close_paren = stat.rfind(')');
    // In "12 (haproxy) S 7 ..." the parent's pid begins four characters after the ')', past a
    // blank, the state letter and another blank. read_small_file may stop before the end of this
    // file, so ok is not consulted.
    if (close_paren == std::string::npos || close_paren + 4 > stat.size()) return -1;
    return atoi(stat.c_str() + close_paren + 4);
}

std::string reload_haproxy_master(const std::string& pid_file, const std::string& haproxy_path, int& pid) {
    bool ok = false;
    std::string text = read_small_file(pid_file, ok);
    if (!ok) return std::string("cannot read it: ") + strerror(errno);
    std::string reason = parse_pid_text(text, pid);
    if (!reason.empty()) return reason;
    // The handle is taken before the checks and stays tied to this process. If it ends and its pid
    // is reused, the signal fails instead of reaching the newcomer.
    int handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (handle < 0) return "holds pid " + std::to_string(pid) + ", which is no running process";
    std::string exe = exe_of(pid);
    if (exe != haproxy_path) {
        // A worker runs the same program as its master, so the executable alone cannot tell them
        // apart; the parent's does.
        reason = "holds pid " + std::to_string(pid) + ", which is " + (exe.empty() ? "unknown" : exe) + ", not " +
                 haproxy_path;
    } else if (exe_of(parent_of(pid)) == haproxy_path) {
        reason = "holds pid " + std::to_string(pid) + ", which is a worker of HAProxy, not its master";
    } else if (syscall(SYS_pidfd_send_signal, handle, SIGUSR2, nullptr, 0) != 0) {
        reason = "cannot signal HAProxy's master " + std::to_string(pid) + ": " + strerror(errno);
    }
    close(handle);
    return reason;
}

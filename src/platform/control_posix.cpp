// The control socket on POSIX: a Unix-domain stream socket, mode 0660.
#include "platform/control.h"

#include <cerrno>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

static bool fill_address(const std::string& path, sockaddr_un& address, std::string& problem) {
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        problem = "'" + path + "' is empty or longer than " +
                  std::to_string(sizeof address.sun_path - 1) + " bytes";
        return false;
    }
    memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// True when a process accepts connections on the socket at the address (a
// full backlog, EAGAIN, is a live one too).
static bool socket_in_use(const sockaddr_un& address) {
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) return false;
    bool live = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
                errno == EAGAIN;
    close(probe);
    return live;
}

// Clears the way for a new socket: nothing there, or a socket nobody serves.
static bool path_free(const std::string& path, const sockaddr_un& address, std::string& problem) {
    struct stat entry {};
    if (lstat(path.c_str(), &entry) != 0) {
        if (errno == ENOENT) return true;
        problem = "cannot examine '" + path + "': " + strerror(errno);
        return false;
    }
    if (!S_ISSOCK(entry.st_mode)) {
        problem = "'" + path + "' exists and is not a socket";
        return false;
    }
    if (socket_in_use(address)) {
        problem = "'" + path + "' is the socket of a running program";
        return false;
    }
    unlink(path.c_str());
    return true;
}

static Socket refuse(int s, const std::string& text, std::string& problem) {
    problem = text + ": " + strerror(errno);
    if (s >= 0) close(s);
    return INVALID_SOCKET_HANDLE;
}

Socket control_listen(const std::string& path, std::string& problem) {
    sockaddr_un address{};
    if (!fill_address(path, address, problem) || !path_free(path, address, problem)) return INVALID_SOCKET_HANDLE;
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return refuse(s, "cannot make a socket", problem);
    // The mode is set by bind through the umask, so the socket never exists
    // with more access than 0660, not even for a moment.
    mode_t saved = umask(0117);
    int bound = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    umask(saved);
    if (bound != 0) return refuse(s, "cannot bind '" + path + "'", problem);
    if (listen(s, 4) != 0) {
        unlink(path.c_str());
        return refuse(s, "cannot listen on '" + path + "'", problem);
    }
    return s;
}

// The first descriptor the service manager hands over.
static const int FIRST_INHERITED = 3;

// The number of descriptors handed to this very process, 0 when none (or
// when the variables were meant for a parent that started it).
static int inherited_count() {
    const char* pid = getenv("LISTEN_PID");
    const char* fds = getenv("LISTEN_FDS");
    if (!pid || !fds) return 0;
    char* end = nullptr;
    long for_pid = strtol(pid, &end, 10);
    if (*end != '\0' || for_pid != static_cast<long>(getpid())) return 0;
    long count = strtol(fds, &end, 10);
    return *end == '\0' && count > 0 && count < 64 ? static_cast<int>(count) : 0;
}

// True when fd is a listening Unix stream socket bound to path.
static bool listens_at(int fd, const std::string& path) {
    int type = 0, listening = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return false;
    length = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) return false;
    sockaddr_un address{};
    length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sun_family != AF_UNIX)
        return false;
    size_t bound = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
    return std::string(address.sun_path, strnlen(address.sun_path, bound)) == path;
}

Socket control_take_inherited(const std::string& path) {
    int count = inherited_count();
    // Nothing this hub starts is to take them for its own.
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    for (int fd = FIRST_INHERITED; fd < FIRST_INHERITED + count; ++fd) {
        if (!listens_at(fd, path)) continue;
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        return fd;
    }
    return INVALID_SOCKET_HANDLE;
}

Socket control_accept(Socket listener) {
    int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    return s < 0 ? INVALID_SOCKET_HANDLE : s;
}

std::string control_peer_name(Socket connection) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return "uid unknown";
    return "uid " + std::to_string(credentials.uid);
}

void control_close(Socket listener, const std::string& path) {
    close(listener);
    unlink(path.c_str());
}

Socket control_connect(const std::string& path, int timeout_ms, std::string& problem) {
    sockaddr_un address{};
    if (!fill_address(path, address, problem)) return INVALID_SOCKET_HANDLE;
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return refuse(s, "cannot make a socket", problem);
    timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return refuse(s, "cannot connect to '" + path + "'", problem);
    return s;
}

long control_recv(Socket connection, void* buffer, size_t length) {
    long n = net_recv(connection, buffer, length);
    if (n >= 0) return n;
    int error = net_last_error();
    return error == NET_WOULD_BLOCK || error == NET_TRY_AGAIN ? CONTROL_NOTHING_YET : 0;
}

long control_send(Socket connection, const void* buffer, size_t length) {
    long n = net_send(connection, buffer, length);
    if (n >= 0) return n;
    int error = net_last_error();
    return error == NET_WOULD_BLOCK || error == NET_TRY_AGAIN ? 0 : -1;
}

void control_end(Socket connection) { net_close(connection); }

const char* control_default_path() { return "/run/solvantrix-hub/control.sock"; }

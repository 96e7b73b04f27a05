// POSIX sockets, standard input and stop signals for the client. Stop
// signals are blocked except inside ppoll, so one is seen at once and never
// lost between two waits.
#include "platform/client_io.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Set by SIGINT and SIGTERM; the chat session leaves when it sees it.
static volatile sig_atomic_t stop_requested = 0;
// A signal handler may do very little; storing to a volatile sig_atomic_t is allowed, so the
// handler sets the flag and leaves the reaction to the code that polls it.
static void on_stop(int) { stop_requested = 1; }
static bool catching = false;
static sigset_t unblocked;  // the mask inside ppoll once catching

std::string client_io_startup() { return ""; }

// Milliseconds from now until deadline for ppoll, never negative.
static timespec time_until(ClientClock::time_point deadline) {
    auto left = deadline - ClientClock::now();
    // A deadline already past becomes zero, which makes ppoll look once and return; it would
    // reject a negative time with EINVAL.
    if (left < ClientClock::duration::zero()) left = ClientClock::duration::zero();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // Split into whole seconds and the remaining nanoseconds: 1.5 s is 1500000000 ns and gives {1,
    // 500000000}.
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// Null leaves the signal mask alone during ppoll. Once catching, ppoll swaps in unblocked and
// waits as one atomic step, so a stop that arrived since the last wait interrupts this one.
static const sigset_t* wait_mask() { return catching ? &unblocked : nullptr; }

// Resolves the hub's IPv4 address. Returns "" or the complaint.
static std::string resolve_hub(const std::string& address, uint16_t port, sockaddr_in& hub) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(address.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found) return "cannot resolve the hub address " + address + ": " + gai_strerror(rc);
    // The hints ask for AF_INET, so the result fits a sockaddr_in. It is copied out before the
    // list that owns it is freed.
    memcpy(&hub, found->ai_addr, sizeof hub);
    freeaddrinfo(found);
    hub.sin_port = htons(port);
    return "";
}

// Starts a non-blocking connect, waits for its outcome with ppoll and then reads the result from
// the socket. fd is stored as soon as the socket exists, and the failures after that return with
// it still open, in the caller's hands.
std::string client_io_connect(const std::string& address, uint16_t port, const std::string& source,
                              double timeout_seconds, int& fd, Ipv4Address& local_ip) {
    sockaddr_in hub{};
    std::string problem = resolve_hub(address, port, hub);
    if (!problem.empty()) return problem;
    std::string where = address + ":" + std::to_string(port);
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::string("cannot create a socket: ") + strerror(errno);
    int one = 1;
    // Each packet goes out at once; the hub's replies depend on it.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!source.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &local.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            return "cannot use the source address " + source + ": " + strerror(errno);
    }
    // EINPROGRESS is the usual answer of a non-blocking connect: the attempt goes on and the wait
    // below sees it end.
    if (connect(fd, reinterpret_cast<sockaddr*>(&hub), sizeof hub) != 0 && errno != EINPROGRESS)
        return "cannot reach the hub at " + where + ": " + strerror(errno);
    pollfd p{fd, POLLOUT, 0};
    auto deadline = ClientClock::now() + std::chrono::duration_cast<ClientClock::duration>(
                                             std::chrono::duration<double>(timeout_seconds));
    timespec wait = time_until(deadline);
    int ready = ppoll(&p, 1, &wait, nullptr);
    if (ready == 0) return "cannot reach the hub at " + where + ": no answer within the timeout";
    int error = 0;
    socklen_t length = sizeof error;
    // A refused connect makes the socket ready as well, so readiness alone does not mean success.
    // SO_ERROR holds the outcome, 0 when connected.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (ready < 0 || error != 0)
        return "cannot reach the hub at " + where + ": " + strerror(ready < 0 ? errno : error);
    sockaddr_in local{};
    socklen_t local_length = sizeof local;
    // By now the system has settled the local address, even when no source was given to bind.
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length);
    memcpy(local_ip.bytes, &local.sin_addr, 4);
    return "";
}

bool client_io_send(int fd, const void* bytes, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    while (length > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the process by default.
        ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // send may take just a part: if 60 of 100 bytes go out, the next round sends the other 40.
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

Received client_io_receive(int fd, void* buffer, size_t length, size_t& n, std::string& problem) {
    ssize_t got = recv(fd, buffer, length, 0);
    // An interrupted receive counts as Nothing, so the caller goes back to waiting. A result of 0
    // is different: it is the end of the hub's stream.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Received::Nothing;
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return Received::Closed;
    if (got < 0) {
        problem = std::string("connection to the hub failed: ") + strerror(errno);
        return Received::Failed;
    }
    n = static_cast<size_t>(got);
    return Received::Data;
}

void client_io_shutdown_send(int fd) { shutdown(fd, SHUT_WR); }

void client_io_close(int fd) { close(fd); }

bool client_io_wait(int fd, bool with_input, ClientClock::time_point deadline, Ready& ready, std::string& problem) {
    ready = Ready{};
    pollfd p[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    timespec wait = time_until(deadline);
    int n = ppoll(p, with_input ? 2 : 1, &wait, wait_mask());
    if (n < 0 && errno != EINTR) {
        problem = std::string("waiting for the hub failed: ") + strerror(errno);
        return false;
    }
    // A timeout and an interrupting signal both return true with neither flag set;
    // client_io_stop_requested tells them apart.
    if (n <= 0) return true;
    // Hang-ups and errors count as ready too, so that the caller's next receive finds the cause
    // instead of waiting on.
    ready.socket = (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    ready.input = with_input && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    return true;
}

long client_io_read_input(char* buffer, size_t length) {
    ssize_t n = read(STDIN_FILENO, buffer, length);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return -1;
    // Read errors other than the two above are reported as 0, the same as end of input.
    return n < 0 ? 0 : static_cast<long>(n);
}

bool client_io_input_is_terminal() { return isatty(STDIN_FILENO); }

const char* client_io_end_of_input_keys() { return "Ctrl-D"; }

// The terminal keeps its settings whatever ends the client.
void client_io_prepare_console() {}

void client_io_catch_stop() {
    struct sigaction action{};
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Blocked except inside ppoll, so a signal can only arrive while waiting.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    // The previous mask is saved in unblocked. Both signals are then deleted from it, since a
    // process can inherit them blocked and ppoll would then never let them in.
    sigprocmask(SIG_BLOCK, &stops, &unblocked);
    sigdelset(&unblocked, SIGINT);
    sigdelset(&unblocked, SIGTERM);
    catching = true;
}

bool client_io_stop_requested() { return stop_requested != 0; }

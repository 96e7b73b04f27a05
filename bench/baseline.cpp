// The floor the hub is measured against: a bare polling loop with the hub's
// structure and nothing else. Each pass accepts every pending connection,
// then makes one non-blocking receive on every connection, takes at most one
// packet from its inbox, and sleeps 1 ms. It answers only what the load
// needs to run: a join gets a host notice (so the load knows it is in), a
// chat message is relayed to the other members of the sender's group. No
// registry records, no log, no status page, no catalogue, no clock.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

// The sizes of the hub's packets; the loop frames its input by them.
static constexpr size_t LOGIN_SIZE = 144, JOIN_SIZE = 9, CHAT_SIZE = 65;
static constexpr size_t HOST_NOTICE_SIZE = 7, CHAT_RELAY_SIZE = 193;
static constexpr size_t INBOX_SIZE = 1024;

struct Connection {
    int fd = -1;
    bool open = true;
    std::vector<Connection*>* group = nullptr;
    uint8_t inbox[INBOX_SIZE];
    size_t fill = 0;
};

static volatile sig_atomic_t running = 1;
static void on_stop(int) { running = 0; }

static void take(Connection& c, size_t count) {
    c.fill -= count;
    memmove(c.inbox, c.inbox + count, c.fill);
}

// At most one packet per turn, as in the hub.
static void handle_one_packet(Connection& c, std::map<std::string, std::vector<Connection*>>& groups) {
    if (c.fill == 0) return;
    switch (c.inbox[0]) {
    case 1:
        if (c.fill >= LOGIN_SIZE) take(c, LOGIN_SIZE);
        return;
    case 2: {
        if (c.fill < JOIN_SIZE) return;
        std::string name(reinterpret_cast<const char*>(c.inbox + 1), strnlen(reinterpret_cast<const char*>(c.inbox + 1), 8));
        take(c, JOIN_SIZE);
        c.group = &groups[name];
        c.group->push_back(&c);
        uint8_t notice[HOST_NOTICE_SIZE] = {6};
        send(c.fd, notice, sizeof notice, MSG_NOSIGNAL);
        return;
    }
    case 7: {
        if (c.fill < CHAT_SIZE) return;
        uint8_t relay[CHAT_RELAY_SIZE] = {7};
        memcpy(relay + 1, c.inbox + 1, CHAT_SIZE - 2);
        take(c, CHAT_SIZE);
        if (!c.group) return;
        for (Connection* m : *c.group)
            if (m != &c && m->open) send(m->fd, relay, sizeof relay, MSG_NOSIGNAL);
        return;
    }
    default:
        take(c, 1);
        return;
    }
}

int main() {
    signal(SIGPIPE, SIG_IGN);
    struct sigaction stop{};
    stop.sa_handler = on_stop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    fcntl(listener, F_SETFL, O_NONBLOCK);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sa;
    if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listener, 128) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
        perror("solvantrix-bench-baseline");
        return 1;
    }
    printf("listening on port %u\n", ntohs(sa.sin_port));
    fflush(stdout);

    std::vector<std::unique_ptr<Connection>> connections;
    std::map<std::string, std::vector<Connection*>> groups;
    while (running) {
        for (;;) {
            int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (s < 0) break;
            fcntl(s, F_SETFL, fcntl(s, F_GETFL, 0) | O_NONBLOCK);
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto c = std::make_unique<Connection>();
            c->fd = s;
            connections.push_back(std::move(c));
        }
        for (auto& c : connections) {
            if (!c->open) continue;
            ssize_t n = recv(c->fd, c->inbox + c->fill, INBOX_SIZE - c->fill, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                close(c->fd);
                c->open = false;
                continue;
            }
            if (n > 0) c->fill += static_cast<size_t>(n);
            handle_one_packet(*c, groups);
        }
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    for (auto& c : connections)
        if (c->open) close(c->fd);
    close(listener);
    return 0;
}

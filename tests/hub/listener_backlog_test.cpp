// The kernel keeps the backlog the hub asks for: a listener nobody accepts
// on completes exactly backlog + 1 connections (Linux counts one more than
// asked), and the proxied backlog takes a whole storm of them.
#include "hub/hub.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Starts COUNT non-blocking connects to the port and returns how many have
// completed after waiting at most WAIT_MS for all of them.
size_t completed_connects(uint16_t port, size_t count, int wait_ms) {
    std::vector<int> sockets;
    for (size_t i = 0; i < count; ++i) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s < 0) break;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(0x7f000001);
        connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
        sockets.push_back(s);
    }
    std::vector<pollfd> fds;
    for (int s : sockets) fds.push_back({s, POLLOUT, 0});
    size_t done = 0;
    for (int waited = 0; waited <= wait_ms && done < sockets.size(); waited += 20) {
        done = 0;
        poll(fds.data(), fds.size(), 20);
        for (pollfd& f : fds) {
            int error = -1;
            socklen_t length = sizeof error;
            if ((f.revents & POLLOUT) && getsockopt(f.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
                ++done;
        }
    }
    for (int s : sockets) close(s);
    return done;
}

TEST(ListenerBacklog, KernelQueuesWhatTheHubAsks) {
    static const uint8_t LOOPBACK[4] = {127, 0, 0, 1};
    constexpr size_t STORM = 600;
    Socket proxied = open_listener_at(LOOPBACK, 0, nullptr, PROXIED_LISTEN_BACKLOG);
    ASSERT_NE(proxied, -1);
    EXPECT_EQ(completed_connects(net_local_port(proxied), STORM, 3000), STORM);
    net_close(proxied);
    Socket plain = open_listener_at(LOOPBACK, 0);
    ASSERT_NE(plain, -1);
    // The ones past the queue stay unanswered until their SYN is resent,
    // a second later: 300 ms is well before that.
    EXPECT_EQ(completed_connects(net_local_port(plain), 200, 300), size_t{LISTEN_BACKLOG} + 1);
    net_close(plain);
}

}  // namespace

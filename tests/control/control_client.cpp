// The operator's test connection and the control fixture.
#include "control_client.h"

#include "hub/bans.h"
#include "hub/control.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Plays the operator against a hub that advances only when the test calls pass(), so a read that
// waited for a reply would hang. Reads therefore use MSG_DONTWAIT, and command() alternates passes
// with reads. SetUp must open the socket before operator_connect() can reach it. Each client owns
// its descriptor and closes it on destruction.
ControlClient::~ControlClient() { close(); }

ControlClient ControlClient::connect_to(const std::string& path) {
    ControlClient c;
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than sun_path holds, so the zeroed struct keeps its terminator;
    // a longer path is cut.
    memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // The close below may change errno, which operator_connect() prints.
        int error = errno;
        ::close(s);
        errno = error;
        return c;
    }
    c.fd = s;
    return c;
}

void ControlClient::send_text(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

std::string ControlClient::read_now() {
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // Zero is end of stream, negative usually means nothing is waiting; both end the read.
        if (n <= 0) return out;
        out.append(buffer, static_cast<size_t>(n));
    }
}

bool ControlClient::closed_by_peer() {
    char b;
    // A waiting byte is consumed here, so call read_now() first.
    return recv(fd, &b, 1, MSG_DONTWAIT) == 0;
}

void ControlClient::close() {
    if (fd >= 0) ::close(fd);
    // Makes a second close, such as the destructor's, do nothing.
    fd = -1;
}

void ControlFixture::SetUp() {
    HubFixture::SetUp();
    bans_load();  // as the hub's main does before it runs the loop
    socket_path = dir + "/control.sock";
    ASSERT_EQ(control_open(socket_path), "");
}

void ControlFixture::TearDown() {
    control_shutdown();
    HubFixture::TearDown();
}

ControlClient ControlFixture::operator_connect() {
    ControlClient c = ControlClient::connect_to(socket_path);
    EXPECT_GE(c.fd, 0) << "cannot connect to " << socket_path << ": " << strerror(errno);
    pass();
    return c;
}

std::string ControlFixture::command(ControlClient& c, const std::string& line) {
    c.send_text(line + "\n");
    std::string reply;
    for (int i = 0; i < 200; ++i) {
        pass();
        reply += c.read_now();
        // Tests the accumulated text, so an ending split across two reads still counts.
        if (reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "\n\n") == 0) break;
    }
    return reply;
}

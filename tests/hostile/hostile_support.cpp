// Bulk loopback connections and the log audit of the hostile-client tests.
#include "hostile_support.h"

#include "test_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// There is no line feed after the closing tag, which matters when the page is compared byte for
// byte.
const char* const EMPTY_STATUS_PAGE =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<?xml-stylesheet type=\"text/xsl\" href=\"status.xsl\"?>\n"
    "<solvantrix usercount=\"0\">\n"
    "</solvantrix>";

std::string tag_of(const std::string& nickname, int index) {
    MacAddress m = client_mac(index);
    char mac[32];
    snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", m.bytes[0], m.bytes[1], m.bytes[2], m.bytes[3],
             m.bytes[4], m.bytes[5]);
    return nickname + " (MAC: " + mac + " - IP: " + client_address(index) + ")";
}

int start_connect(unsigned short port, int index) {
    return test_socket_start_connect(client_address(index).c_str(), port);
}

// Keeps the indexes of undecided sockets in pending and polls them until none is left or the time
// is up. Entries keep their positions, so a caller can still match a socket to its client index.
void finish_connects(std::vector<int>& sockets, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<size_t> pending;
    for (size_t i = 0; i < sockets.size(); ++i)
        if (sockets[i] >= 0) pending.push_back(i);
    while (!pending.empty() && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> p;
        for (size_t i : pending) p.push_back({sockets[i], POLLOUT, 0});
        // Polls in slices of at most 50 ms so that the deadline is checked again in between. If
        // poll() fails, the sockets still pending are closed below like those that timed out.
        if (poll(p.data(), p.size(), 50) < 0) break;
        std::vector<size_t> still;
        for (size_t k = 0; k < pending.size(); ++k) {
            // p was built from pending in the same order, so entry k of both means the same
            // socket.
            if (!(p[k].revents & (POLLOUT | POLLERR | POLLHUP))) {
                still.push_back(pending[k]);
                continue;
            }
            int err = 0;
            socklen_t len = sizeof err;
            // A socket also becomes writable when its connection fails, so only SO_ERROR tells
            // success from failure.
            getsockopt(sockets[pending[k]], SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                close(sockets[pending[k]]);
                sockets[pending[k]] = -1;
            }
        }
        pending.swap(still);
    }
    for (size_t i : pending) {
        close(sockets[i]);
        sockets[i] = -1;
    }
}

// Reads and throws away whatever the hub sent, because the end of the stream can be seen only
// after the data in front of it. A caller that needs those bytes must read them first.
bool hub_closed(int fd, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        uint8_t buffer[4096];
        ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
        if (got > 0) continue;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The time is checked after a read, so even a timeout of 0 detects a connection that is
        // already closed.
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // The result is not needed: data, an end of stream or a reset each wake the poll, and the
        // next recv() tells them apart.
        poll(&p, 1, static_cast<int>(left.count()));
    }
}

// Accepts the -1 that finish_connects() leaves for a failed connection.
void close_with_reset(int fd) {
    if (fd < 0) return;
    // Lingering switched on with a time of zero makes close() send a reset instead of the normal
    // end of the connection.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

// Waiting for the log line means the hub has processed the login before the caller goes on. The
// checks are EXPECTs because gtest's fatal assertions cannot be used in a function that returns a
// value.
TestClient logged_in(const HubProcess& hub, int index, const std::string& nickname, const std::string& code) {
    TestClient c = TestClient::connect_from(client_address(index), hub.port);
    EXPECT_TRUE(c.connected()) << "cannot connect from " << client_address(index);
    c.send(make_login(client_mac(index), nickname, code));
    EXPECT_TRUE(hub.wait_for_log(tag_of(nickname, index) + " started playing " + code + ".\n"))
        << nickname << " did not log in";
    return c;
}

TestClient joined(const HubProcess& hub, int index, const std::string& nickname, const std::string& code,
                  const std::string& group) {
    TestClient c = logged_in(hub, index, nickname, code);
    c.send(build_join_request(make_group_name(group)));
    EXPECT_TRUE(hub.wait_for_log(tag_of(nickname, index) + " joined " + code + " group " + group + ".\n"))
        << nickname << " did not join " << group;
    return c;
}

int status_usercount(const HubProcess& hub) {
    std::string page = hub.read_file("www/status.xml");
    const std::string key = "<solvantrix usercount=\"";
    size_t at = page.find(key);
    if (at == std::string::npos) return -1;
    // atoi() stops at the closing quote, so usercount="12" gives 12.
    return atoi(page.c_str() + at + key.size());
}

// Reads the page again every 10 ms. A page without the count yields -1, which simply counts as not
// there yet.
bool wait_for_usercount(const HubProcess& hub, int count, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (status_usercount(hub) == count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int count_lines(const std::string& log, const std::string& prefix) {
    int n = 0;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        // A last line without a line feed is still counted.
        if (end == std::string::npos) end = log.size();
        if (log.compare(at, prefix.size(), prefix) == 0) ++n;
        at = end + 1;
    }
    return n;
}

namespace {

bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// The address a line names after prefix, up to its final ".".
std::string address_after(const std::string& line, const std::string& prefix) {
    return line.substr(prefix.size(), line.size() - prefix.size() - 1);
}

}  // namespace

// Follows each address through three states: absent, Waiting after its admission, LoggedIn after
// "started playing". "Dropped Connection" ends a waiting user and "stopped playing" a logged-in
// one, after which the address may be admitted again. As the address is the key, two connections
// open at once from one address are reported as admitted twice.
std::string audit_log(const std::string& start_line, const std::string& log, bool at_exit) {
    enum State { Waiting, LoggedIn };
    std::map<std::string, State> users;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) return "line without a line feed at the end: " + log.substr(at);
        std::string line = log.substr(at, end - at);
        at = end + 1;
        // These lines concern no single user and leave the states alone.
        if (line + "\n" == start_line || line == "Shutting down... please wait." ||
            line == "Shutdown complete." || starts_with(line, "Added Unknown Product ID ") ||
            starts_with(line, "Crosslinked "))
            continue;
        std::string ip;
        if (starts_with(line, "New Connection from ")) {
            ip = address_after(line, "New Connection from ");
            if (users.count(ip)) return "admitted twice: " + line;
            users[ip] = Waiting;
            continue;
        }
        bool drop = false;
        bool waiting_line = true;
        if (starts_with(line, "Dropped Connection to ")) {
            ip = address_after(line, "Dropped Connection to ");
            drop = true;
        } else if (starts_with(line, "Invalid Login Packet Contents from ")) {
            ip = address_after(line, "Invalid Login Packet Contents from ");
        } else if (starts_with(line, "Invalid Opcode 0x") && line.find(" in Waiting State from ") == 19) {
            // "Invalid Opcode 0x" and two hex digits make 19 characters and " in Waiting State
            // from " another 23, so the address starts at 42. The logged-in form of the line
            // carries a user tag and is handled below.
            ip = address_after(line, line.substr(0, 19 + 23));
        } else {
            // Searches from the end, so that a nickname containing the same text does not hide the
            // real tag behind it.
            size_t tag = line.rfind(" - IP: ");
            size_t close = line.find(')', tag);
            if (tag == std::string::npos || close == std::string::npos) return "line of unknown kind: " + line;
            // 7 is the length of " - IP: "; the address runs from there to the closing bracket.
            ip = line.substr(tag + 7, close - tag - 7);
            waiting_line = false;
        }
        auto u = users.find(ip);
        if (u == users.end()) return "line about a user that is not admitted: " + line;
        if (waiting_line) {
            if (u->second != Waiting) return "waiting-state line for a logged-in user: " + line;
            // An invalid login line leaves the user waiting; only the drop line removes it.
            if (drop) users.erase(u);
            continue;
        }
        bool started = line.find(") started playing ") != std::string::npos;
        // A waiting user's first tagged line must be "started playing", and a logged-in user must
        // not get another. Either mismatch is an error, and the state tells which one.
        if (started != (u->second == Waiting)) return started ? "second login: " + line : "line before login: " + line;
        u->second = LoggedIn;
        if (line.find(") stopped playing ") != std::string::npos) users.erase(u);
    }
    // Before the hub has exited, users still connected are normal, so leftovers count only with
    // at_exit.
    if (at_exit && !users.empty()) return "never dropped: " + users.begin()->first;
    return "";
}

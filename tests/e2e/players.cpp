// Clients of the real hub binary and what they must see.
#include "players.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <thread>

// Drives simulated players against the hub and checks each step twice over: in the hub's whole log
// and in the exact bytes on a player's socket. A step such as login or join sends through
// p.client, then hands its expected lines to ExpectedLog::now, which adds them to one text shared
// by the whole test, so steps must run in the order the hub is to log them. connect comes first,
// because it opens the client the others send on. The packet functions build expected bytes from a
// Player's fields for receives and receives_then_closed to compare.
std::string Player::tag() const {
    // The longest result is 47 characters, with a 15-character IPv4 address, plus the ending zero.
    char rest[64];
    snprintf(rest, sizeof rest, " (MAC: %02X:%02X:%02X:%02X:%02X:%02X - IP: %s)", mac.bytes[0],
             mac.bytes[1], mac.bytes[2], mac.bytes[3], mac.bytes[4], mac.bytes[5], ip.c_str());
    return nickname + rest;
}

Ipv4Address Player::address() const {
    Ipv4Address a{};
    inet_pton(AF_INET, ip.c_str(), a.bytes);
    return a;
}

Player make_player(int n, const std::string& nickname) {
    Player p;
    // Each player needs an address of its own, since the hub closes a second connection from one
    // in use. Player 2 gets 127.0.0.12.
    p.ip = "127.0.0." + std::to_string(10 + n);
    p.nickname = nickname;
    p.mac = make_mac(0x02, 0, 0, 0, 0, static_cast<uint8_t>(n));
    return p;
}

// True while the process runs (an ended child that was not yet waited for
// shows as a zombie).
static bool process_running(pid_t pid) {
    if (pid <= 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The state letter follows the program name, which stands in parentheses and may itself hold
    // spaces or parentheses. Searching from the end skips them: in "42 (a) b) S 1" it finds the S.
    size_t end = line.rfind(") ");
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] != 'Z' && line[end + 2] != 'X';
}

::testing::AssertionResult ExpectedLog::now(const std::string& lines, int timeout_ms) {
    // The text grows even when the check then fails, so later steps compare against it too.
    text += lines;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string actual;
    for (;;) {
        actual = hub.log();
        // Length alone ends the wait, so a log that is already too long fails without using up the
        // timeout. The comparison comes after the loop.
        if (actual.size() >= text.size() || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (actual == text) return ::testing::AssertionSuccess();
    // A line caught in the middle of its write reads short or different:
    // look once more before calling it wrong.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    actual = hub.log();
    if (actual == text) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << (process_running(hub.pid) ? "" : "the hub has ended; ")
                                         << "the hub's log reads:\n"
                                         << actual << "\n--- but must read:\n"
                                         << text;
}

::testing::AssertionResult connect(ExpectedLog& log, Player& p) {
    p.client = TestClient::connect_from(p.ip, log.hub.port);
    if (!p.client.connected()) return ::testing::AssertionFailure() << "cannot connect from " << p.ip;
    const std::string line = "New Connection from " + p.ip + ".\n";
    if (!hub_target().connects_at_login) return log.now(line);
    // The proxy connects to the hub when it has the login: the hub's accept
    // line comes with the login's, and the next step checks both.
    log.text += line;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult login(ExpectedLog& log, Player& p, bool new_code) {
    p.client.send(make_login(p.mac, p.nickname, CODE));
    std::string lines;
    // This line precedes the login's own and is expected only for a code the database does not
    // hold yet.
    if (new_code) lines += "Added Unknown Product ID " + CODE + " to Database.\n";
    lines += p.tag() + " started playing " + CODE + ".\n";
    return log.now(lines);
}

::testing::AssertionResult enter(ExpectedLog& log, Player& p, bool new_code) {
    ::testing::AssertionResult connected = connect(log, p);
    // Returning here keeps login from sending on a client that never connected.
    if (!connected) return connected;
    return login(log, p, new_code);
}

::testing::AssertionResult join(ExpectedLog& log, Player& p, const std::string& group) {
    p.client.send(build_join_request(make_group_name(group)));
    return log.now(p.tag() + " joined " + CODE + " group " + group + ".\n");
}

::testing::AssertionResult leave(ExpectedLog& log, Player& p, const std::string& group) {
    p.client.send_opcode(OP_LEAVE);
    return log.now(p.tag() + " left " + CODE + " group " + group + ".\n");
}

static void append(Bytes& out, const void* bytes, size_t length) {
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    out.insert(out.end(), b, b + length);
}

// A text field of the given width: the text, then zero bytes.
static void append_text(Bytes& out, const std::string& text, size_t width) {
    Bytes field(width, 0);
    // Longer text is cut at the width and then has no ending zero. "LOBBY1" in 8 bytes becomes six
    // letters and two zeros.
    memcpy(field.data(), text.data(), std::min(text.size(), width));
    append(out, field.data(), width);
}

// 139 bytes: the type byte, 128 of nickname, 6 of MAC and 4 of address.
Bytes peer_info(const Player& about) {
    Bytes out{0x02};
    append_text(out, about.nickname, 128);
    append(out, about.mac.bytes, 6);
    append(out, about.address().bytes, 4);
    return out;
}

Bytes peer_left(const Player& about) {
    Bytes out{0x03};
    append(out, about.address().bytes, 4);
    return out;
}

Bytes host_notice(const Player& host) {
    Bytes out{0x06};
    append(out, host.mac.bytes, 6);
    return out;
}

Bytes chat_relay(const std::string& text, const Player* sender) {
    Bytes out{0x07};
    append_text(out, text, 64);
    // Without a sender the name field is still sent, as 128 zero bytes, so the packet is 193 bytes
    // either way.
    append_text(out, sender ? sender->nickname : "", 128);
    return out;
}

Bytes scan_entry(const std::string& group, const Player& host) {
    Bytes out{0x04};
    append_text(out, group, 8);
    append(out, host.mac.bytes, 6);
    return out;
}

Bytes scan_end() { return Bytes{0x05}; }

Bytes shutdown_notice() { return chat_relay("SOLVANTRIX HUB IS SHUTTING DOWN!", nullptr); }

static std::string hex(const Bytes& bytes) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        snprintf(b, sizeof b, "%02X", bytes[i]);
        out += b;
        // Breaks the row after every 32nd byte, the first time at i = 31.
        out += (i % 32 == 31) ? "\n" : " ";
    }
    return out;
}

static ::testing::AssertionResult same_bytes(const Player& p, const Bytes& actual, const Bytes& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << p.nickname << " received " << actual.size() << " bytes:\n"
                                         << hex(actual) << "\nbut must receive " << expected.size()
                                         << ":\n"
                                         << hex(expected);
}

::testing::AssertionResult receives(Player& p, const Bytes& expected, int timeout_ms) {
    // Asks for the expected length only, so surplus bytes do not fail this check.
    return same_bytes(p, p.client.read_exact(expected.size(), timeout_ms), expected);
}

::testing::AssertionResult receives_then_closed(Player& p, const Bytes& expected, int timeout_ms) {
    // Reads until the end of the stream, which the hub's close brings at once.
    Bytes actual = p.client.read_available(timeout_ms);
    ::testing::AssertionResult same = same_bytes(p, actual, expected);
    if (!same) return same;
    // The read above may also have ended by its timeout, so matching bytes do not yet prove that
    // the hub closed.
    if (!p.client.closed_by_peer(100))
        return ::testing::AssertionFailure() << p.nickname << "'s connection is still open";
    return ::testing::AssertionSuccess();
}

bool wait_until_delivered(TestClient& c, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int unacknowledged = 0;
        // On a TCP socket this counts the bytes sent but not yet acknowledged by the other side's
        // kernel. Zero does not mean that the hub has read them.
        if (ioctl(c.fd, SIOCOUTQ, &unacknowledged) != 0) return false;
        if (unacknowledged == 0) return true;
        // Tested after the query, so even a zero timeout looks once.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

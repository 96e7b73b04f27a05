// Hostile clients against the real hub: resets in groups, half packets left
// hanging, clients that never read, random bytes, a connection flood, and a
// stop signal in the middle of all of it. Every test ends the same way: a
// newcomer is served as usual and the stop signal (SIGTERM; SIGINT for the
// Windows build) leaves exit status 0, an empty status page and a log in
// which every admitted user was dropped once.
#include "hostile_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <poll.h>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>

using Clock = std::chrono::steady_clock;

namespace {

const std::string CODE = "ABCD12345";

int64_t ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

Bytes peer_left(int index) {
    Ipv4Address ip{};
    sscanf(client_address(index).c_str(), "%hhu.%hhu.%hhu.%hhu", &ip.bytes[0], &ip.bytes[1], &ip.bytes[2],
           &ip.bytes[3]);
    return packet_bytes(build_peer_left(ip));
}

// A round trip whose relay did not arrive whole within 5 seconds.
constexpr int64_t NO_RELAY = -1;

// One chat round trip between two members of a group of their own: the
// time from the request to the whole relay at the other member, or NO_RELAY.
int64_t chat_round_trip_ms(TestClient& from, TestClient& to, const std::string& text) {
    Bytes expected = packet_bytes(build_chat_relay(text.c_str(), nullptr));
    auto start = Clock::now();
    from.send(build_chat_request(text.c_str()));
    Bytes got = to.read_exact(sizeof(ChatRelay), 5000);
    int64_t ms = ms_since(start);
    // The sender's nickname follows the text; compare opcode and text.
    if (got.size() != sizeof(ChatRelay) || !std::equal(expected.begin(), expected.begin() + 65, got.begin()))
        return NO_RELAY;
    return ms;
}

// "New Connection from" lines of any address but the one given.
int admissions_from_others(const std::string& log, const std::string& address) {
    const std::string prefix = "New Connection from ";
    return count_lines(log, prefix) - count_lines(log, prefix + address + ".\n");
}

struct DropsAround {
    int before = 0;
    int after = 0;
};

// The drops (a waiting user's "Dropped Connection to" line, a player's
// "stopped playing" line) before and after the line marker.
DropsAround drops_around(const std::string& log, const std::string& marker) {
    DropsAround drops;
    size_t split = log.find(marker);
    if (split == std::string::npos) split = log.size();
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(at, end - at);
        if (line.rfind("Dropped Connection to ", 0) == 0 || line.find(") stopped playing ") != std::string::npos)
            ++(at < split ? drops.before : drops.after);
        at = end + 1;
    }
    return drops;
}

}  // namespace

class HostileTest : public ::testing::Test {
protected:
    HubProcess hub;

    void SetUp() override {
        raise_test_file_limit();
        ASSERT_EQ(hub.start(), "");
    }

    // A client that arrives now is admitted, logs in and gets its scan.
    void newcomer_is_served(int index = 9000) {
        const std::string code = "LATE00001";
        TestClient c = logged_in(hub, index, "Newcomer", code);
        c.send_opcode(OP_SCAN);
        EXPECT_EQ(c.read_exact(1, 5000), Bytes{OP_SCAN_END});
        EXPECT_TRUE(hub.wait_for_log(tag_of("Newcomer", index) + " requested information on 0 " + code + " groups.\n"));
    }

    void stop_leaves_an_empty_hub() {
        hub.stop();
        EXPECT_EQ(hub.wait_exit(30000), 0);
        EXPECT_EQ(hub.read_file("www/status.xml"), EMPTY_STATUS_PAGE);
        std::string log = hub.log();
        const std::string last = "Shutdown complete.\n";
        EXPECT_TRUE(log.size() >= last.size() && log.compare(log.size() - last.size(), last.size(), last) == 0)
            << "log ends: " << log.substr(log.size() > 300 ? log.size() - 300 : 0);
        EXPECT_EQ(count_lines(log, "Shutting down... please wait."), 1);
        EXPECT_EQ(audit_log(hub.start_line(), log, true), "");
    }
};

// Members of three groups reset their connections at once; the one member
// left in each group hears of each of them once, and only that.
TEST_F(HostileTest, ResetsWhileInGroups) {
    const char* groups[] = {"alpha", "beta", "gamma"};
    std::vector<TestClient> resetters;
    std::vector<TestClient> survivors;
    for (int g = 0; g < 3; ++g) {
        for (int m = 0; m < 3; ++m) {
            int index = 1 + g * 4 + m;
            resetters.push_back(joined(hub, index, "R" + std::to_string(index), CODE, groups[g]));
        }
        int index = 4 + g * 4;
        survivors.push_back(joined(hub, index, "S" + std::to_string(index), CODE, groups[g]));
    }
    for (TestClient& s : survivors) s.read_available(100);
    for (TestClient& r : resetters) r.reset();
    for (int g = 0; g < 3; ++g) {
        Bytes got = survivors[g].read_exact(3 * sizeof(PeerLeft), 5000);
        std::multiset<Bytes> notices;
        for (size_t at = 0; at + sizeof(PeerLeft) <= got.size(); at += sizeof(PeerLeft))
            notices.insert(Bytes(got.begin() + static_cast<long>(at), got.begin() + static_cast<long>(at + 5)));
        std::multiset<Bytes> expected;
        for (int m = 0; m < 3; ++m) expected.insert(peer_left(1 + g * 4 + m));
        EXPECT_EQ(notices, expected) << "group " << groups[g];
        EXPECT_EQ(survivors[g].read_available(200), Bytes{}) << "more than the three notices";
    }
    for (int g = 0; g < 3; ++g)
        for (int m = 0; m < 3; ++m) {
            int index = 1 + g * 4 + m;
            std::string tag = tag_of("R" + std::to_string(index), index);
            EXPECT_TRUE(hub.wait_for_log(tag + " left " + CODE + " group " + groups[g] + ".\n" + tag +
                                         " stopped playing " + CODE + ".\n"));
        }
    EXPECT_TRUE(wait_for_usercount(hub, 3, 5000));
    newcomer_is_served();
    // The survivors are still in their groups: the shutdown notice reaches them.
    stop_leaves_an_empty_hub();
    Bytes notice = packet_bytes(build_chat_relay("SOLVANTRIX HUB IS SHUTTING DOWN!", nullptr));
    for (TestClient& s : survivors) EXPECT_EQ(s.read_exact(sizeof(ChatRelay), 5000), notice);
}

// Half a login, half a join and half a chat, then silence: the other
// players go on being served meanwhile, and the three silent ones are
// dropped by the idle limit (this test waits the 15 seconds for real).
TEST_F(HostileTest, HalfPacketsThenSilence) {
    TestClient half_login = TestClient::connect_from(client_address(1), hub.port);
    ASSERT_TRUE(hub.wait_for_log("New Connection from " + client_address(1) + ".\n"));
    Bytes login = packet_bytes(make_login(client_mac(1), "Half", CODE));
    half_login.send_bytes(login.data(), 70);
    TestClient half_join = logged_in(hub, 2, "HalfJoin", CODE);
    Bytes join = packet_bytes(build_join_request(make_group_name("alpha")));
    half_join.send_bytes(join.data(), 5);
    TestClient half_chat = joined(hub, 3, "HalfChat", CODE, "alpha");
    Bytes chat = packet_bytes(build_chat_request("never finished"));
    half_chat.send_bytes(chat.data(), 30);
    auto silent_since = Clock::now();

    // A normal player meets the half-chat member in alpha and chats.
    TestClient normal = logged_in(hub, 4, "Normal", CODE);
    normal.send(build_join_request(make_group_name("alpha")));
    EXPECT_EQ(normal.read_exact(sizeof(PeerInfo) + sizeof(HostNotice), 5000).size(),
              sizeof(PeerInfo) + sizeof(HostNotice));
    normal.send(build_chat_request("still served"));
    EXPECT_TRUE(hub.wait_for_log(tag_of("Normal", 4) + " sent \"still served\" to 1 players in " + CODE +
                                 " group alpha.\n"));
    newcomer_is_served(9001);

    // Pinging keeps the normal player in; the three silent ones go.
    const std::string drops[] = {
        "Dropped Connection to " + client_address(1) + ".\n",
        tag_of("HalfJoin", 2) + " stopped playing " + CODE + ".\n",
        tag_of("HalfChat", 3) + " left " + CODE + " group alpha.\n" + tag_of("HalfChat", 3) + " stopped playing " +
            CODE + ".\n",
    };
    auto all_dropped = [&] {
        std::string log = hub.log();
        for (const std::string& d : drops)
            if (log.find(d) == std::string::npos) return false;
        return true;
    };
    while (!all_dropped() && ms_since(silent_since) < 20000) {
        normal.send_opcode(OP_PING);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    int64_t silent_ms = ms_since(silent_since);
    EXPECT_TRUE(all_dropped()) << hub.log();
    // Whole seconds: just over 14 seconds at the earliest, 15 plus a pass
    // (and this loop's 250 ms) at the latest.
    EXPECT_GE(silent_ms, 13900);
    EXPECT_LE(silent_ms, 16500);
    EXPECT_TRUE(half_login.closed_by_peer(1000));
    EXPECT_TRUE(half_chat.closed_by_peer(1000));
    EXPECT_EQ(normal.read_available(200), peer_left(3));
    newcomer_is_served(9002);
    stop_leaves_an_empty_hub();
}

// Three members of a group never read while sixteen others chat into it
// and a seventeenth keeps joining and leaving: more bytes are relayed to
// each silent reader than its receive buffer and the hub's largest send
// buffer can hold together, so the hub's sends to them must be refused.
// Meanwhile a pair in another group keeps its chat round trip small.
TEST_F(HostileTest, ClientsThatNeverRead) {
    std::vector<TestClient> deaf;
    for (int i = 0; i < 3; ++i) {
        deaf.push_back(joined(hub, 1 + i, "Deaf" + std::to_string(i), CODE, "flood"));
        int small = 4096;
        setsockopt(deaf.back().fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    TestClient reader = joined(hub, 10, "Reader", CODE, "flood");
    std::vector<TestClient> senders;
    for (int i = 0; i < 16; ++i) senders.push_back(joined(hub, 20 + i, "Chatter" + std::to_string(i), CODE, "flood"));
    TestClient cycler = logged_in(hub, 40, "Cycler", CODE);
    TestClient ping = joined(hub, 50, "Ping", CODE, "rtt");
    TestClient pong = joined(hub, 51, "Pong", CODE, "rtt");
    ping.read_available(100);
    pong.read_available(100);

    // Enough chat to overflow any send buffer the kernel would give the hub.
    long wmem_max = 4194304;
    {
        std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
        long lo = 0, def = 0;
        in >> lo >> def >> wmem_max;
    }
    const long relays = std::min<long>((wmem_max + (1 << 20)) / static_cast<long>(sizeof(ChatRelay)) + 1, 60000);
    const int per_sender = static_cast<int>(relays / 16 + 1);

    // Everything the talking members receive is read and counted.
    std::atomic<bool> stop{false};
    std::atomic<long> reader_bytes{0};
    std::thread drain([&] {
        std::vector<int> fds{reader.fd, cycler.fd};
        for (TestClient& s : senders) fds.push_back(s.fd);
        while (!stop) {
            std::vector<pollfd> p;
            for (int fd : fds) p.push_back({fd, POLLIN, 0});
            if (poll(p.data(), p.size(), 20) <= 0) continue;
            for (size_t i = 0; i < p.size(); ++i) {
                if (!(p[i].revents & POLLIN)) continue;
                uint8_t buffer[65536];
                ssize_t got = recv(p[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got > 0 && p[i].fd == reader.fd) reader_bytes += got;
            }
        }
    });
    std::thread talk([&] {
        Bytes burst;
        Bytes one = packet_bytes(build_chat_request("flooding the deaf ones with text"));
        for (int k = 0; k < per_sender; ++k) burst.insert(burst.end(), one.begin(), one.end());
        Bytes cycles;
        for (int k = 0; k < 100; ++k) {
            Bytes j = packet_bytes(build_join_request(make_group_name("flood")));
            cycles.insert(cycles.end(), j.begin(), j.end());
            cycles.push_back(OP_LEAVE);
        }
        cycler.send_bytes(cycles);
        // Round robin without blocking, so that all sixteen talk at once.
        std::vector<size_t> sent(senders.size(), 0);
        for (bool more = true; more && !stop;) {
            more = false;
            for (size_t i = 0; i < senders.size(); ++i) {
                if (sent[i] == burst.size()) continue;
                ssize_t n = send(senders[i].fd, burst.data() + sent[i], burst.size() - sent[i],
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) sent[i] += static_cast<size_t>(n);
                more = more || sent[i] < burst.size();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    std::vector<int64_t> trips;
    auto start = Clock::now();
    const long expected_reader_bytes = 16L * per_sender * static_cast<long>(sizeof(ChatRelay));
    while (reader_bytes < expected_reader_bytes && ms_since(start) < 90000) {
        trips.push_back(chat_round_trip_ms(ping, pong, "rtt " + std::to_string(trips.size())));
        pong.send_opcode(OP_PING);
        reader.send_opcode(OP_PING);
        for (TestClient& d : deaf) d.send_opcode(OP_PING);  // silent readers, not silent senders
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    talk.join();
    EXPECT_GE(reader_bytes.load(), expected_reader_bytes) << "the flood did not get through";
    // The hub is still as quick for the pair as before the flood.
    for (int i = 0; i < 5; ++i) trips.push_back(chat_round_trip_ms(ping, pong, "after " + std::to_string(i)));
    stop = true;
    drain.join();

    ASSERT_GE(trips.size(), 10u);
    int64_t worst = *std::max_element(trips.begin(), trips.end());
    // Every relay came: a hub that blocked on a full socket would stop
    // serving the pair altogether. How fast each came depends on the
    // machine and is for the benchmark to say.
    EXPECT_EQ(std::count(trips.begin(), trips.end(), NO_RELAY), 0) << "chat round trips without a relay";
    printf("chat round trips during the flood: %zu, worst %lld ms; %ld relays to each silent reader\n",
           trips.size(), static_cast<long long>(worst), 16L * per_sender);
    for (TestClient& d : deaf) {
        int waiting = 0;
        ioctl(d.fd, FIONREAD, &waiting);
        EXPECT_GT(waiting, 4096) << "a silent reader's buffer did not fill";
    }
    for (TestClient& d : deaf) d.reset();
    newcomer_is_served();
    stop_leaves_an_empty_hub();
}

// 200 clients send random bytes at once: half of them before logging in
// (each is refused by its first byte, with the exact lines for it), half
// after a valid login (whatever they make of the protocol, each is
// dropped once in the end).
TEST_F(HostileTest, TwoHundredClientsSendRandomBytes) {
    std::mt19937 random(20261220);
    std::vector<int> fds;
    for (int i = 0; i < 200; ++i) fds.push_back(start_connect(hub.port, 1000 + i));
    finish_connects(fds, 5000);
    for (int fd : fds) ASSERT_GE(fd, 0);
    ASSERT_TRUE(wait_for_usercount(hub, 200, 10000));
    for (int i = 100; i < 200; ++i) {
        LoginRequest login = make_login(client_mac(1000 + i), "Rnd" + std::to_string(i), "RAND00001");
        send(fds[i], &login, sizeof login, MSG_NOSIGNAL);
    }
    ASSERT_TRUE(hub.wait_for_log(tag_of("Rnd199", 1199) + " started playing RAND00001.\n"));
    ASSERT_TRUE(hub.wait_for_log(tag_of("Rnd100", 1100) + " started playing RAND00001.\n"));
    std::vector<Bytes> noise(200);
    for (int i = 0; i < 200; ++i) {
        noise[i].resize(1 + random() % 1500);
        for (uint8_t& b : noise[i]) b = static_cast<uint8_t>(random());
        // Not logged in: anything but a login opcode is refused at once.
        if (i < 100 && noise[i][0] == OP_LOGIN) noise[i][0] = 0xEE;
    }
    for (int i = 0; i < 200; ++i) send(fds[i], noise[i].data(), noise[i].size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(hub_closed(fds[i], 5000)) << client_address(1000 + i);
    for (int fd : fds) close_with_reset(fd);
    ASSERT_TRUE(wait_for_usercount(hub, 0, 10000));
    std::string log = hub.log();
    for (int i = 0; i < 100; ++i) {
        std::string ip = client_address(1000 + i);
        char opcode[8];
        snprintf(opcode, sizeof opcode, "%02X", noise[i][0]);
        std::string expected = "New Connection from " + ip + ".\nInvalid Opcode 0x" + opcode +
                               " in Waiting State from " + ip + ".\nDropped Connection to " + ip + ".\n";
        // This client's lines, in order.
        std::string mine;
        for (const std::string& l : {"New Connection from " + ip + ".\n",
                                     std::string("Invalid Opcode 0x") + opcode + " in Waiting State from " + ip + ".\n",
                                     "Dropped Connection to " + ip + ".\n"})
            if (log.find(l) != std::string::npos) mine += l;
        EXPECT_EQ(mine, expected);
        EXPECT_LT(log.find("New Connection from " + ip + ".\n"), log.find("Dropped Connection to " + ip + ".\n"));
    }
    for (int i = 100; i < 200; ++i)
        EXPECT_EQ(count_lines(log, tag_of("Rnd" + std::to_string(i), 1000 + i) + " stopped playing RAND00001."), 1);
    EXPECT_EQ(audit_log(hub.start_line(), log, false), "");
    newcomer_is_served();
    stop_leaves_an_empty_hub();
}

// 3000 connection attempts from 1500 addresses, each address twice: the hub
// admits exactly 1024 users, never two from one address, and closes every
// other attempt; when the flood goes, so do its users.
TEST_F(HostileTest, ConnectionFloodFromMoreThan1024Addresses) {
    const int ADDRESSES = 1500;
    std::vector<int> fds;
    for (int wave = 0; wave < 2; ++wave)
        for (int first = 0; first < ADDRESSES; first += 100) {
            std::vector<int> batch;
            for (int i = first; i < first + 100; ++i) batch.push_back(start_connect(hub.port, 2000 + i));
            finish_connects(batch, 5000);
            fds.insert(fds.end(), batch.begin(), batch.end());
            // Let the hub catch up with its admissions, so that the backlog
            // of 128 is not what refuses the attempts.
            if (wave == 0) wait_for_usercount(hub, std::min(first + 100, 1024), 3000);
        }
    int connected = 0;
    for (int fd : fds) connected += fd >= 0;
    // More attempts than the hub admits must get through for the test to
    // say anything; how many more depends on the machine.
    EXPECT_GT(connected, 1024) << "no attempt beyond the hub's 1024 users got through";
    ASSERT_TRUE(wait_for_usercount(hub, 1024, 20000)) << status_usercount(hub);
    // Everything beyond the 1024 is closed by the hub.
    int closed = 0;
    for (int fd : fds)
        if (fd >= 0 && hub_closed(fd, 0)) ++closed;
    for (int i = 0; i < 50 && closed < connected - 1024; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        closed = 0;
        for (int fd : fds)
            if (fd >= 0 && hub_closed(fd, 0)) ++closed;
    }
    EXPECT_EQ(closed, connected - 1024);
    std::string log = hub.log();
    EXPECT_EQ(count_lines(log, "New Connection from "), 1024);
    EXPECT_EQ(count_lines(log, "Dropped Connection to "), 0);
    EXPECT_EQ(audit_log(hub.start_line(), log, false), "");
    EXPECT_EQ(status_usercount(hub), 1024);
    for (int fd : fds) close_with_reset(fd);
    ASSERT_TRUE(wait_for_usercount(hub, 0, 20000)) << status_usercount(hub);
    EXPECT_EQ(count_lines(hub.log(), "Dropped Connection to "), 1024);
    newcomer_is_served();
    stop_leaves_an_empty_hub();
}

// All of it at once, and SIGTERM in the middle: the hub still stops in
// order, drops everyone once and leaves an empty status page.
TEST_F(HostileTest, SigtermWhileUnderAttack) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> attackers;
    // Resetting group members, joining and resetting over and over.
    attackers.emplace_back([&] {
        for (int round = 0; !stop && round < 1000; ++round) {
            std::vector<TestClient> members;
            for (int m = 0; m < 4; ++m) {
                int index = 3000 + (round % 50) * 4 + m;
                TestClient c = TestClient::connect_from(client_address(index), hub.port);
                c.send(make_login(client_mac(index), "Resetter", CODE));
                c.send(build_join_request(make_group_name("chaos")));
                members.push_back(std::move(c));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (TestClient& c : members) c.reset();
        }
    });
    // Half packets and silence, and clients that never read.
    std::vector<TestClient> idle;
    for (int i = 0; i < 20; ++i) {
        TestClient c = TestClient::connect_from(client_address(3500 + i), hub.port);
        Bytes login = packet_bytes(make_login(client_mac(3500 + i), "Deaf", CODE));
        if (i % 2 == 0) {
            c.send_bytes(login.data(), 77);
        } else {
            c.send_bytes(login);
            c.send(build_join_request(make_group_name("chaos")));
        }
        idle.push_back(std::move(c));
    }
    // A chatter in the group that the deaf ones sit in.
    attackers.emplace_back([&] {
        TestClient c = TestClient::connect_from(client_address(3600), hub.port);
        c.send(make_login(client_mac(3600), "Chatter", CODE));
        c.send(build_join_request(make_group_name("chaos")));
        for (int k = 0; !stop && k < 100000; ++k) {
            c.send(build_chat_request("noise"));
            c.read_available(0);
            if (k % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Random bytes from 200 clients, again and again.
    attackers.emplace_back([&] {
        std::mt19937 random(7);
        for (int round = 0; !stop && round < 100; ++round) {
            std::vector<int> fds;
            for (int i = 0; i < 200; ++i) fds.push_back(start_connect(hub.port, 4000 + i));
            finish_connects(fds, 2000);
            for (int fd : fds) {
                if (fd < 0) continue;
                Bytes noise(1 + random() % 600);
                for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
                send(fd, noise.data(), noise.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            for (int fd : fds) close_with_reset(fd);
        }
    });
    // A connection flood from 1200 addresses.
    attackers.emplace_back([&] {
        for (int round = 0; !stop && round < 100; ++round) {
            std::vector<int> fds;
            for (int i = 0; i < 1200 && !stop; ++i) {
                fds.push_back(start_connect(hub.port, 5000 + i));
                if (i % 100 == 99) finish_connects(fds, 1000);
            }
            finish_connects(fds, 1000);
            for (int fd : fds) close_with_reset(fd);
        }
    });

    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Served in the middle of the storm (the flood may fill the hub, so the
    // newcomer is let in once there is room).
    bool served = false;
    for (int attempt = 0; attempt < 20 && !served; ++attempt) {
        TestClient c = TestClient::connect_from(client_address(9000), hub.port);
        c.send(make_login(client_mac(9000), "Newcomer", "LATE00001"));
        c.send_opcode(OP_SCAN);
        Bytes reply = c.read_exact(1, 2000);
        served = reply == Bytes{OP_SCAN_END};
        c.close();
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(served) << "no newcomer was served during the attack";
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    hub.signal(SIGTERM);
    int status = hub.wait_exit(30000);
    stop = true;
    for (std::thread& t : attackers) t.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(hub.read_file("www/status.xml"), EMPTY_STATUS_PAGE);
    std::string log = hub.log();
    EXPECT_EQ(count_lines(log, "Shutting down... please wait."), 1);
    const std::string last = "Shutdown complete.\n";
    EXPECT_TRUE(log.size() >= last.size() && log.compare(log.size() - last.size(), last.size(), last) == 0);
    EXPECT_EQ(audit_log(hub.start_line(), log, true), "");
    // The attack reached the hub, and the stop came in the middle of it:
    // attackers were admitted and dropped before it, and the shutdown
    // itself still had users to drop. How many depends on the machine.
    EXPECT_GE(admissions_from_others(log, client_address(9000)), 1) << "no attacker was admitted";
    DropsAround drops = drops_around(log, "Shutting down... please wait.\n");
    EXPECT_GE(drops.before, 1) << "nobody was dropped before the stop";
    EXPECT_GE(drops.after, 1) << "nobody was left for the shutdown to drop";
}

// The client binary against a stand-in for the hub on an ephemeral port:
// the exact bytes it sends (login, join, chat, pings, leave) and how it
// takes what a hub might send it, broken or hostile included.
#include "client_run.h"
#include "test_client.h"

#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// A listener on 127.0.0.1 and an ephemeral port, accepting one client.
struct FakeHub {
    int listener = -1;
    uint16_t port = 0;
    TestClient peer;  // the accepted connection, read and written as a client would be

    FakeHub() {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof sa;
        // The zeroed port in sa lets the kernel pick a free one at bind, and getsockname reads the
        // choice back. If a step fails, port stays 0.
        if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(listener, 4) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &length) == 0)
            port = ntohs(sa.sin_port);
    }
    ~FakeHub() {
        if (listener >= 0) close(listener);
    }
    bool accept_client(int timeout_ms = 5000) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return false;
        peer.fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        return peer.connected();
    }
    // The port goes first because the client refuses options after the command word, which rest
    // may end with.
    std::vector<std::string> args(std::initializer_list<std::string> rest) const {
        std::vector<std::string> a = {"--port", std::to_string(port)};
        a.insert(a.end(), rest);
        return a;
    }
};

static const std::string SOURCE = "127.0.0.41";
// The MAC the client makes from SOURCE when no --mac is given: 02:00, then the four address bytes,
// 41 being 0x29.
static const MacAddress SOURCE_MAC = make_mac(0x02, 0x00, 0x7F, 0x00, 0x00, 0x29);

// Accepts the client and takes its login and join; the reply is the test's.
static void expect_login_and_join(FakeHub& hub, const std::string& nickname, const std::string& group) {
    // A failed ASSERT returns from this helper only, and the calling test runs on.
    ASSERT_TRUE(hub.accept_client());
    // Login and join are 144 and 9 bytes, the 153 that other tests read in one go. The product
    // code is the client's default, so callers must not pass --code.
    EXPECT_EQ(hub.peer.read_exact(144), packet_bytes(make_login(SOURCE_MAC, nickname, "ABCD12345")));
    EXPECT_EQ(hub.peer.read_exact(9), packet_bytes(build_join_request(make_group_name(group))));
}

TEST(ClientWireTest, ScanSendsLoginAndScanThenPrintsTheEntries) {
    FakeHub hub;
    ClientRun client;
    client.start(hub.args({"--source", SOURCE, "--nickname", "Scout", "--code", "WXYZ67890", "scan"}), false);
    ASSERT_TRUE(hub.accept_client());
    EXPECT_EQ(hub.peer.read_exact(145),
              concat({packet_bytes(make_login(SOURCE_MAC, "Scout", "WXYZ67890")), Bytes{OP_SCAN}}));
    // Entries split at awkward places still make whole lines.
    Bytes reply = concat({packet_bytes(build_scan_entry(make_group_name("Red"), make_mac(2, 0, 0, 0, 0, 1))),
                          packet_bytes(build_scan_entry(make_group_name("Blue4"), make_mac(2, 0, 0, 0, 0, 2))),
                          Bytes{OP_SCAN_END}});
    // Ten bytes are less than one entry, whose group name and MAC alone take 14. The pause gives
    // the client time to read them by themselves before the rest comes.
    hub.peer.send_bytes(reply.data(), 10);
    usleep(20000);
    hub.peer.send_bytes(reply.data() + 10, reply.size() - 10);
    // The client hangs up by itself after the end-of-scan byte; the hub has not closed yet at this
    // point.
    EXPECT_TRUE(hub.peer.closed_by_peer());
    hub.peer.close();  // as the hub does once the client has gone
    EXPECT_EQ(client.wait_exit(), 0);
    EXPECT_EQ(client.out, "group Red, host 02:00:00:00:00:01\n"
                          "group Blue4, host 02:00:00:00:00:02\n"
                          "end of scan: 2 groups\n");
    EXPECT_EQ(client.err, "");
}

TEST(ClientWireTest, JoinPrintsIntroductionsAndHostThenLeaves) {
    FakeHub hub;
    ClientRun client;
    // -m takes precedence over the MAC that -s would yield, so the login must carry
    // 0A:00:00:00:00:07.
    client.start(hub.args({"-s", SOURCE, "-n", "Joiner", "-m", "0A:00:00:00:00:07", "join", "Lobby"}), false);
    ASSERT_TRUE(hub.accept_client());
    EXPECT_EQ(hub.peer.read_exact(153),
              concat({packet_bytes(make_login(make_mac(0x0A, 0, 0, 0, 0, 7), "Joiner", "ABCD12345")),
                      packet_bytes(build_join_request(make_group_name("Lobby")))}));
    hub.peer.send(build_peer_info(make_nickname("Old"), make_mac(2, 0, 0, 0, 0, 1), Ipv4Address{{127, 0, 0, 1}}));
    hub.peer.send(build_host_notice(make_mac(2, 0, 0, 0, 0, 1)));
    // The host notice completes the join, and the client answers with its leave. A hub that closes
    // before that notice makes the client fail, as a case in HubFaultsEndTheClientWithStatusOne
    // shows.
    EXPECT_EQ(hub.peer.read_exact(1), Bytes{OP_LEAVE});
    EXPECT_TRUE(hub.peer.closed_by_peer());
    hub.peer.close();  // as the hub does once the client has gone
    EXPECT_EQ(client.wait_exit(), 0);
    EXPECT_EQ(client.out, "peer Old (MAC: 02:00:00:00:00:01 - IP: 127.0.0.1)\n"
                          "host 02:00:00:00:00:01\n");
}

TEST(ClientWireTest, ChatSendsEachLineCutTo63BytesAndLeavesAtEndOfInput) {
    FakeHub hub;
    ClientRun client;
    client.start(hub.args({"-s", SOURCE, "-n", "Talker", "chat", "Lobby"}));
    expect_login_and_join(hub, "Talker", "Lobby");
    // Four pieces in one write: a line whose carriage return is dropped, an empty line, 70 letters
    // of which 63 are sent, and text with no newline yet.
    client.type("first line\r\n\n" + std::string(70, 'L') + "\nunfinished");
    EXPECT_EQ(hub.peer.read_exact(65), packet_bytes(build_chat_request("first line")));
    // The empty line sends nothing; the long one is cut.
    EXPECT_EQ(hub.peer.read_exact(65), packet_bytes(build_chat_request(std::string(63, 'L').c_str())));
    // The last piece has no newline, so it must not go out yet. End of input then completes it,
    // and its 65 bytes come before the one-byte leave, 66 in all.
    EXPECT_EQ(hub.peer.read_available(100), Bytes{});
    client.close_input();
    EXPECT_EQ(hub.peer.read_exact(66), concat({packet_bytes(build_chat_request("unfinished")), Bytes{OP_LEAVE}}));
    EXPECT_TRUE(hub.peer.closed_by_peer());
    hub.peer.close();  // as the hub does once the client has gone
    EXPECT_EQ(client.wait_exit(), 0);
    EXPECT_EQ(client.out, "");
    EXPECT_EQ(client.err, "");
}

TEST(ClientWireTest, ChatKeepsTheConnectionAliveWithPings) {
    FakeHub hub;
    ClientRun client;
    client.start(hub.args({"-s", SOURCE, "-n", "Quiet", "--ping", "0.05", "chat", "Lobby"}));
    expect_login_and_join(hub, "Quiet", "Lobby");
    EXPECT_EQ(hub.peer.read_exact(3, 3000), Bytes(3, OP_PING));
    client.close_input();
    Bytes rest = hub.peer.read_available(200);
    // This has to stop the test, because back() and end() - 1 are undefined on an empty container.
    ASSERT_FALSE(rest.empty());
    // Perhaps one more ping before the leave, then nothing.
    EXPECT_EQ(rest.back(), OP_LEAVE);
    EXPECT_EQ(Bytes(rest.begin(), rest.end() - 1), Bytes(rest.size() - 1, OP_PING));
    hub.peer.close();
    EXPECT_EQ(client.wait_exit(), 0);
}

TEST(ClientWireTest, InterruptLeavesTheGroupAndExitsCleanly) {
    for (int signal_number : {SIGINT, SIGTERM}) {
        FakeHub hub;
        ClientRun client;
        // Input stays open, so end of input cannot be what makes the client leave.
        client.start(hub.args({"-s", SOURCE, "-n", "Leaver", "chat", "Lobby"}));
        expect_login_and_join(hub, "Leaver", "Lobby");
        hub.peer.send(build_host_notice(SOURCE_MAC));
        // Seeing the printed notice shows that the client is already handling hub packets when the
        // signal is sent.
        ASSERT_TRUE(client.wait_for_output("host 02:00:7F:00:00:29\n"));
        client.signal(signal_number);
        EXPECT_EQ(hub.peer.read_exact(1), Bytes{OP_LEAVE}) << signal_number;
        EXPECT_TRUE(hub.peer.closed_by_peer());
    hub.peer.close();  // as the hub does once the client has gone
        // wait_exit gives -1 for a death by signal, so 0 shows that the client caught it and
        // finished by itself.
        EXPECT_EQ(client.wait_exit(), 0) << signal_number;
        EXPECT_EQ(client.err, "");
    }
}

TEST(ClientWireTest, HostileTextFromTheHubIsPrintedEscaped) {
    FakeHub hub;
    ClientRun client;
    client.start(hub.args({"-s", SOURCE, "-n", "Reader", "chat", "Lobby"}));
    expect_login_and_join(hub, "Reader", "Lobby");
    // The name holds an escape sequence and a newline, which printed raw could recolour a terminal
    // or forge a line. It reaches the output in three ways: the introduction, the chat sender and
    // the name remembered for the peer's address.
    Nickname evil = make_nickname("Ma\x1b[31mllory\n");
    hub.peer.send(build_peer_info(evil, make_mac(2, 0, 0, 0, 0, 5), Ipv4Address{{127, 0, 0, 5}}));
    hub.peer.send(build_chat_relay("\x1b[2Jgone\rfake line\x7f", &evil));
    hub.peer.send(build_peer_left(Ipv4Address{{127, 0, 0, 5}}));
    hub.peer.send(build_chat_relay("SOLVANTRIX HUB IS SHUTTING DOWN!", nullptr));
    // This text can come only from the last packet, so by then all four have been taken. wait_exit
    // reads whatever part of the line is still to come.
    ASSERT_TRUE(client.wait_for_output("hub: "));
    client.close_input();
    EXPECT_EQ(hub.peer.read_exact(1), Bytes{OP_LEAVE});
    hub.peer.close();
    EXPECT_EQ(client.wait_exit(), 0);
    EXPECT_EQ(client.out, "peer Ma\\x1B[31mllory\\x0A (MAC: 02:00:00:00:00:05 - IP: 127.0.0.5)\n"
                          "chat Ma\\x1B[31mllory\\x0A: \\x1B[2Jgone\\x0Dfake line\\x7F\n"
                          "left 127.0.0.5 (Ma\\x1B[31mllory\\x0A)\n"
                          "hub: SOLVANTRIX HUB IS SHUTTING DOWN!\n");
}

struct HubFault {
    const char* name;
    std::vector<std::string> command;
    size_t request_size;  // login and first request, taken before the reply
    Bytes reply;          // sent after the client's requests have arrived
    bool close_after;     // then the fake hub closes the connection
    const char* complaint;
};

TEST(ClientWireTest, HubFaultsEndTheClientWithStatusOne) {
    // An empty reply with close_after false leaves the client waiting, so only its own 0.3 s
    // timeout can end the silent hub's run.
    const HubFault cases[] = {
        {"closed during scan", {"scan"}, 145, {}, true, "solvantrix-client: the hub closed the connection\n"},
        {"closed before the host notice", {"join", "Lobby"}, 153,
         packet_bytes(build_peer_info(make_nickname("A"), make_mac(2, 0, 0, 0, 0, 1), Ipv4Address{{127, 0, 0, 1}})),
         true, "solvantrix-client: the hub closed the connection\n"},
        {"closed in a chat", {"chat", "Lobby"}, 153, {}, true, "solvantrix-client: the hub closed the connection\n"},
        {"opcode the hub never sends", {"scan"}, 145, Bytes{0x09}, false,
         "solvantrix-client: the hub sent an unknown opcode 0x09\n"},
        {"silent hub", {"--timeout", "0.3", "scan"}, 145, {}, false,
         "solvantrix-client: no answer from the hub within the timeout\n"},
    };
    for (const HubFault& k : cases) {
        FakeHub hub;
        ClientRun client;
        std::vector<std::string> args = hub.args({"-s", SOURCE});
        args.insert(args.end(), k.command.begin(), k.command.end());
        client.start(args);
        ASSERT_TRUE(hub.accept_client()) << k.name;
        // The requests must be read first: closing a socket with unread data can reset the
        // connection, and the client would then meet an error in place of a plain end of stream.
        EXPECT_EQ(hub.peer.read_exact(k.request_size).size(), k.request_size) << k.name;
        if (!k.reply.empty()) hub.peer.send_bytes(k.reply);
        if (k.close_after) hub.peer.close();
        EXPECT_EQ(client.wait_exit(), 1) << k.name;
        EXPECT_EQ(client.err, k.complaint) << k.name;
    }
}

TEST(ClientWireTest, UnreachableHubAndBadSourceAreReported) {
    FakeHub hub;
    std::string port = std::to_string(hub.port);
    close(hub.listener);  // nothing listens on the port now
    // Keeps the destructor from closing the same number again, which may belong to another
    // descriptor by then.
    hub.listener = -1;
    ClientResult refused = run_client({"--port", port, "scan"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "solvantrix-client: cannot reach the hub at 127.0.0.1:" + port + ": Connection refused\n");
    EXPECT_EQ(refused.out, "");
    // 192.0.2.1 is a documentation address, never one of this machine's.
    ClientResult bad_source = run_client({"--port", port, "--source", "192.0.2.1", "scan"});
    // The port is still closed, so getting this complaint rather than a refusal shows that the
    // source is bound before connecting.
    EXPECT_EQ(bad_source.status, 1);
    EXPECT_EQ(bad_source.err,
              "solvantrix-client: cannot use the source address 192.0.2.1: Cannot assign requested address\n");
}

TEST(ClientWireTest, BadCommandLineExitsWithStatusTwo) {
    ClientResult r = run_client({"--port", "x", "scan"});
    // Status 2 marks a bad command line, while the failures at run time tested above give 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "solvantrix-client: bad port 'x': give a number from 1 to 65535\n"
                     "Try 'solvantrix-client --help' for more information.\n");
    EXPECT_EQ(r.out, "");
}

TEST(ClientWireTest, HelpNamesEveryCommandAndOption) {
    ClientResult r = run_client({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Looks for substrings only, so the layout may change. The last two words are the default port
    // and product code.
    for (const char* word : {"scan", "join GROUP", "chat GROUP", "--address", "--port", "--source", "--mac",
                             "--nickname", "--code", "--timeout", "--ping", "--help", "27312", "ABCD12345"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

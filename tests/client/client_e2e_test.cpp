// The client binary against the real hub on a port of its own: one-shot scan and
// join, two interactive clients that meet and chat, and the hub's own
// refusals and shutdown as the client reports them.
#include "client_run.h"
#include "hub_process.h"
#include "test_client.h"

#include <csignal>
#include <gtest/gtest.h>

// The client runs below are never given a product code, yet the hub logs them under ABCD12345, so
// these tests hold only while the client's own default equals this value.
static const std::string CODE = "ABCD12345";

// A player driven byte by byte from the test, to stand beside the client.
static TestClient joined_player(const HubProcess& hub, const std::string& ip, const MacAddress& mac, const std::string& nickname,
                                const std::string& group, size_t expected_reply) {
    TestClient c = TestClient::connect_from(ip, hub.port);
    EXPECT_TRUE(c.connected()) << ip;
    c.send(make_login(mac, nickname, CODE));
    // Both packets go out without waiting for the login to be answered; the read below covers the
    // replies to both.
    c.send(build_join_request(make_group_name(group)));
    // The reply ends with the host notice; its size tells that the join is done.
    EXPECT_EQ(c.read_exact(expected_reply).size(), expected_reply) << nickname;
    return c;
}

static std::vector<std::string> client_args(const HubProcess& hub, const std::string& source,
                                            const std::string& nickname, std::initializer_list<std::string> command) {
    std::vector<std::string> a = {"--port", std::to_string(hub.port), "--source", source, "--nickname", nickname};
    // The command and its argument go after the options, as in "--nickname Newcomer join Lobby".
    a.insert(a.end(), command);
    return a;
}

TEST(ClientAgainstHub, ScanListsGroupsNewestFirstWithTheirHosts) {
    HubProcess hub;
    ASSERT_EQ(hub.start(), "");
    MacAddress red_mac = make_mac(0x02, 0, 0, 0, 0, 0x61);
    MacAddress blue_mac = make_mac(0x02, 0, 0, 0, 0, 0x62);
    // Each player opens a group of their own, so there is no peer to be introduced and the reply
    // is a host notice alone. Red is complete before Blue begins, which fixes the newest-first
    // order of the scan.
    TestClient red = joined_player(hub, "127.0.0.61", red_mac, "Rhea", "Red", sizeof(HostNotice));
    TestClient blue = joined_player(hub, "127.0.0.62", blue_mac, "Boris", "Blue", sizeof(HostNotice));
    ClientResult r = run_client(client_args(hub, "127.0.0.63", "Scout", {"scan"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "group Blue, host 02:00:00:00:00:62\n"
                     "group Red, host 02:00:00:00:00:61\n"
                     "end of scan: 2 groups\n");
    EXPECT_EQ(r.err, "");
    // The hub is a separate process and may still be logging when the client has exited. Waiting
    // for the last expected line makes the copy of the log below complete.
    ASSERT_TRUE(hub.wait_for_log("Scout (MAC: 02:00:7F:00:00:3F - IP: 127.0.0.63) stopped playing ABCD12345.\n"));
    std::string log = hub.log();
    // One search for three joined lines also proves that nothing was logged between them.
    EXPECT_NE(log.find("Scout (MAC: 02:00:7F:00:00:3F - IP: 127.0.0.63) started playing ABCD12345.\n"
                       "Scout (MAC: 02:00:7F:00:00:3F - IP: 127.0.0.63) requested information on 2 ABCD12345 groups.\n"
                       "Scout (MAC: 02:00:7F:00:00:3F - IP: 127.0.0.63) stopped playing ABCD12345.\n"),
              std::string::npos)
        << log;
}

TEST(ClientAgainstHub, JoinPrintsEveryMemberAndTheHostThenLeaves) {
    HubProcess hub;
    ASSERT_EQ(hub.start(), "");
    MacAddress first_mac = make_mac(0x02, 0, 0, 0, 0, 0x71);
    MacAddress second_mac = make_mac(0x02, 0, 0, 0, 0, 0x72);
    TestClient first = joined_player(hub, "127.0.0.71", first_mac, "Frieda", "Lobby", sizeof(HostNotice));
    // Sven enters a group that already has Frieda in it, so one PeerInfo precedes his host notice.
    TestClient second =
        joined_player(hub, "127.0.0.72", second_mac, "Sven", "Lobby", sizeof(PeerInfo) + sizeof(HostNotice));
    // Left unread, this packet would be the first thing in the comparison with Newcomer's packets
    // further down.
    first.read_exact(sizeof(PeerInfo));  // Sven's introduction
    ClientResult r = run_client(client_args(hub, "127.0.0.73", "Newcomer", {"join", "Lobby"}));
    EXPECT_EQ(r.status, 0) << r.err;
    // Peers arrive newest first, while the host remains Frieda, who opened the group.
    EXPECT_EQ(r.out, "peer Sven (MAC: 02:00:00:00:00:72 - IP: 127.0.0.72)\n"
                     "peer Frieda (MAC: 02:00:00:00:00:71 - IP: 127.0.0.71)\n"
                     "host 02:00:00:00:00:71\n");
    // The members met the client exactly as it logged in, then saw it leave.
    Ipv4Address client_ip{{127, 0, 0, 73}};
    // The last MAC byte 0x49 is 73, the end of the client's address. The departure packet is built
    // from the address alone.
    Bytes expected = concat({packet_bytes(build_peer_info(make_nickname("Newcomer"),
                                                          make_mac(0x02, 0x00, 0x7F, 0x00, 0x00, 0x49), client_ip)),
                             packet_bytes(build_peer_left(client_ip))});
    EXPECT_EQ(first.read_exact(expected.size()), expected);
    EXPECT_EQ(second.read_exact(expected.size()), expected);
    ASSERT_TRUE(hub.wait_for_log("Newcomer (MAC: 02:00:7F:00:00:49 - IP: 127.0.0.73) stopped playing ABCD12345.\n"));
    EXPECT_NE(hub.log().find("Newcomer (MAC: 02:00:7F:00:00:49 - IP: 127.0.0.73) left ABCD12345 group Lobby.\n"
                             "Newcomer (MAC: 02:00:7F:00:00:49 - IP: 127.0.0.73) stopped playing ABCD12345.\n"),
              std::string::npos);
}

TEST(ClientAgainstHub, TwoInteractiveClientsMeetChatAndLeave) {
    HubProcess hub;
    ASSERT_EQ(hub.start(), "");
    ClientRun alice, bob;
    alice.start(client_args(hub, "127.0.0.81", "Alice", {"chat", "Lobby"}));
    // Bob may start only once Alice is host; otherwise he could open the group himself, and both
    // the host lines and the log order would change.
    ASSERT_TRUE(alice.wait_for_output("host 02:00:7F:00:00:51\n")) << alice.out << alice.err;
    bob.start(client_args(hub, "127.0.0.82", "Bob", {"chat", "Lobby"}));
    ASSERT_TRUE(bob.wait_for_output("host 02:00:7F:00:00:51\n")) << bob.out << bob.err;
    ASSERT_TRUE(alice.wait_for_output("peer Bob"));
    alice.type("hello Bob\n");
    ASSERT_TRUE(bob.wait_for_output("chat Alice: hello Bob\n")) << bob.out;
    // The line is 10 characters plus 80 x's, 90 in all. Only 63 arrive: the 10 and the 53 x's
    // expected below, in Alice's output as well as in the hub's log.
    bob.type("hi Alice, " + std::string(80, 'x') + "\n");
    ASSERT_TRUE(alice.wait_for_output("chat Bob: hi Alice")) << alice.out;
    // End of input is one way to leave a chat and SIGINT, used for Alice, is the other; both exit
    // with 0.
    bob.close_input();
    EXPECT_EQ(bob.wait_exit(), 0);
    // Alice must still be running when Bob's departure arrives, or this line would be missing from
    // her output.
    ASSERT_TRUE(alice.wait_for_output("left 127.0.0.82 (Bob)\n")) << alice.out;
    alice.signal(SIGINT);
    EXPECT_EQ(alice.wait_exit(), 0);

    // Whole outputs are compared, so this also shows that a sender does not get their own chat
    // line back.
    EXPECT_EQ(alice.out, "host 02:00:7F:00:00:51\n"
                         "peer Bob (MAC: 02:00:7F:00:00:52 - IP: 127.0.0.82)\n"
                         "chat Bob: hi Alice, " + std::string(53, 'x') + "\n"
                         "left 127.0.0.82 (Bob)\n");
    EXPECT_EQ(bob.out, "peer Alice (MAC: 02:00:7F:00:00:51 - IP: 127.0.0.81)\n"
                       "host 02:00:7F:00:00:51\n"
                       "chat Alice: hello Bob\n");
    EXPECT_EQ(alice.err + bob.err, "");
    ASSERT_TRUE(hub.wait_for_log("Alice (MAC: 02:00:7F:00:00:51 - IP: 127.0.0.81) stopped playing ABCD12345.\n"));
    const std::string a = "Alice (MAC: 02:00:7F:00:00:51 - IP: 127.0.0.81)";
    const std::string b = "Bob (MAC: 02:00:7F:00:00:52 - IP: 127.0.0.82)";
    // The log is compared from its first line, so a single extra line fails the test. The waits
    // above make the order repeatable. The code is registered at Alice's login only; Bob's finds
    // it listed.
    EXPECT_EQ(hub.log(), hub.start_line() +
                         "New Connection from 127.0.0.81.\n"
                         "Added Unknown Product ID ABCD12345 to Database.\n" +
                             a + " started playing ABCD12345.\n" + a + " joined ABCD12345 group Lobby.\n" +
                             "New Connection from 127.0.0.82.\n" + b + " started playing ABCD12345.\n" + b +
                             " joined ABCD12345 group Lobby.\n" + a +
                             " sent \"hello Bob\" to 1 players in ABCD12345 group Lobby.\n" + b +
                             " sent \"hi Alice, " + std::string(53, 'x') +
                             "\" to 1 players in ABCD12345 group Lobby.\n" + b + " left ABCD12345 group Lobby.\n" +
                             b + " stopped playing ABCD12345.\n" + a + " left ABCD12345 group Lobby.\n" + a +
                             " stopped playing ABCD12345.\n");
}

TEST(ClientAgainstHub, HubShutdownReachesTheChatThenEndsIt) {
    HubProcess hub;
    ASSERT_EQ(hub.start(), "");
    ClientRun client;
    client.start(client_args(hub, "127.0.0.91", "Stayer", {"chat", "Lobby"}));
    ASSERT_TRUE(client.wait_for_output("host 02:00:7F:00:00:5B\n"));
    hub.stop();
    // An end brought about by the hub counts as a failure for the client, unlike the user's own
    // ways out, which give 0.
    EXPECT_EQ(client.wait_exit(), 1);
    EXPECT_EQ(client.out, "host 02:00:7F:00:00:5B\n"
                          "hub: SOLVANTRIX HUB IS SHUTTING DOWN!\n");
    EXPECT_EQ(client.err, "solvantrix-client: the hub closed the connection\n");
    EXPECT_EQ(hub.wait_exit(), 0);
}

TEST(ClientAgainstHub, RefusedConnectionIsReported) {
    HubProcess hub;
    ASSERT_EQ(hub.start(), "");
    // The hub holds one user per address and closes a second connection at once.
    TestClient holder = TestClient::connect_from("127.0.0.95", hub.port);
    // The holder never logs in, so the connection alone occupies the address. Without this wait
    // the client could reach the hub first and the holder would be the one refused.
    ASSERT_TRUE(hub.wait_for_log("New Connection from 127.0.0.95.\n"));
    ClientResult r = run_client(client_args(hub, "127.0.0.95", "Twin", {"scan"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The client words this refusal exactly as it does a hub shutdown, since in both cases it
    // reports a closed connection.
    EXPECT_EQ(r.err, "solvantrix-client: the hub closed the connection\n");
}

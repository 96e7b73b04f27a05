// Leaving and scanning: who hears of a leave, how the host moves, groups
// freed with their last member, and the requests a user's group state
// forbids, each with its line and then the drop.
#include "group_fixture.h"

#include <gtest/gtest.h>

namespace {

using LeaveScanTest = GroupTest;

// Xena is in the middle of the member list, which runs Nia, Xena, Yara from the newest. The
// notices must therefore reach the neighbours on both sides of her, Nia first.
TEST_F(LeaveScanTest, EveryOtherMemberHearsOfALeaveOnceTheLeaverNot) {
    auto [y, x, n] = lobby_of_three();
    // The trace starts after the lobby is built, so the introductions sent while joining are not
    // in it.
    trace_begin();
    request(x, OP_LEAVE);
    std::vector<TraceEvent> trace = trace_end();
    EXPECT_EQ(trace, (std::vector<TraceEvent>{
                         sent("Nia", peer_left(2)),
                         sent("Yara", peer_left(2)),
                         logged(XENA + " left ABCD12345 group Lobby.\n"),
                     }));
    EXPECT_EQ(received(y), peer_left(2));
    EXPECT_EQ(received(n), peer_left(2));
    EXPECT_EQ(received(x), Bytes{});
    EXPECT_EQ(take_log(), XENA + " left ABCD12345 group Lobby.\n");
    EXPECT_EQ(registry.games->groups->player_count, 2u);

    // Out of the group, Xena may scan and join again.
    request(x, OP_SCAN);
    // Yara is still the host, since the member who left was not the oldest.
    EXPECT_EQ(received(x), concat({scan_entry("Lobby", client_mac(1)), scan_end()}));
    request(x, build_join_request(make_group_name("Lobby")));
    // Xena comes back as the newest member, so she is introduced to Nia and then Yara, the list
    // order without herself.
    EXPECT_EQ(received(x), concat({peer_info(NIA_FIELD, client_mac(3), 3), peer_info(YARA_FIELD, client_mac(1), 1),
                                   host_notice(client_mac(1))}));
}

// The host is the member who has been in the group longest. From Yara, Xena, Nia in order of
// joining, Yara's leave makes Xena the host and Xena's leave makes Nia the host. Omar stays
// outside the group because a member is not allowed to scan.
TEST_F(LeaveScanTest, HostLeavingPassesTheHostToTheNextOldestMember) {
    auto [y, x, n] = lobby_of_three();
    TestClient o = player(4);
    const std::pair<TestClient*, int> leavers[] = {{&y, 2}, {&x, 3}};  // leaver, then the new host
    request(o, OP_SCAN);
    EXPECT_EQ(received(o), concat({scan_entry("Lobby", client_mac(1)), scan_end()}));
    for (auto [leaver, host] : leavers) {
        request(*leaver, OP_LEAVE);
        request(o, OP_SCAN);
        EXPECT_EQ(received(o), concat({scan_entry("Lobby", client_mac(host)), scan_end()})) << "host " << host;
    }
    // A newcomer is told the same host.
    request(y, build_join_request(make_group_name("Lobby")));
    // Having hosted before gives Yara no claim: she returns as the newest member and Nia stays
    // host. The exact match also shows that Yara was sent nothing about Xena's leave, which came
    // after her own.
    EXPECT_EQ(received(y), concat({peer_info(NIA_FIELD, client_mac(3), 3), host_notice(client_mac(3))}));
}

// Two groups are emptied one after the other, so both removing one of several and removing the
// last are covered.
TEST_F(LeaveScanTest, LastMemberLeavingFreesTheGroup) {
    TestClient y = member(1, "First");
    TestClient x = member(2, "Second");
    TestClient o = player(4);
    request(o, OP_SCAN);
    // The group made last is listed first.
    EXPECT_EQ(received(o), concat({scan_entry("Second", client_mac(2)), scan_entry("First", client_mac(1)), scan_end()}));
    EXPECT_EQ(take_log(), OMAR + " requested information on 2 ABCD12345 groups.\n");

    request(y, OP_LEAVE);
    EXPECT_EQ(take_log(), YARA + " left ABCD12345 group First.\n");
    EXPECT_EQ(registry.games->group_count, 1);
    request(o, OP_SCAN);
    EXPECT_EQ(received(o), concat({scan_entry("Second", client_mac(2)), scan_end()}));
    EXPECT_EQ(take_log(), OMAR + " requested information on 1 ABCD12345 groups.\n");

    request(x, OP_LEAVE);
    take_log();
    request(o, OP_SCAN);
    // With no groups left, a scan is still answered, by the end packet alone.
    EXPECT_EQ(received(o), scan_end());
    EXPECT_EQ(take_log(), OMAR + " requested information on 0 ABCD12345 groups.\n");
    // The game's record outlives its groups here, as its players are still logged in.
    EXPECT_EQ(registry.games->groups, nullptr);

    // A later join of the old name makes a fresh group.
    request(y, build_join_request(make_group_name("First")));
    // A lone host notice shows that nothing of the old group was found: no members to introduce,
    // and Yara is the host.
    EXPECT_EQ(received(y), host_notice(client_mac(1)));
}

// The request is held as raw bytes, so that full packets and single opcodes go through the same
// loop.
struct ViolationCase {
    const char* what;
    bool in_group;      // Umar is in Lobby with Mila when it sends the request
    Bytes request;
    std::string line;   // the violation's line; then "left" if in a group, then "stopped playing"
};

const std::string UMAR = "Umar (MAC: 02:00:00:00:00:02 - IP: 127.0.0.4)";

// Each case logs Umar in again, because the request before it ended his session. Mila stays in
// Lobby throughout, keeping the group alive and showing what a remaining member is told.
TEST_F(LeaveScanTest, RequestsTheGroupStateForbidsEndTheUser) {
    // Joining "Ot-her" while in a group gets the invalid-name line, so the name is judged before
    // the group state. The own group is no exception to the rule against joining twice. 0x06 is
    // the opcode of the hub's own host notice and is not accepted from a client.
    const ViolationCase cases[] = {
        {"joining while in a group", true, packet_bytes(build_join_request(make_group_name("Other"))),
         UMAR + " attempted to join ABCD12345 group Other without disconnecting from Lobby first.\n"},
        {"joining an invalid name while in a group", true, packet_bytes(build_join_request(make_group_name("Ot-her"))),
         UMAR + " attempted to join invalid ABCD12345 group Ot-her.\n"},
        {"joining the own group again", true, packet_bytes(build_join_request(make_group_name("Lobby"))),
         UMAR + " attempted to join ABCD12345 group Lobby without disconnecting from Lobby first.\n"},
        {"leaving without a group", false, Bytes{OP_LEAVE},
         UMAR + " attempted to leave ABCD12345 group without joining one first.\n"},
        {"scanning while in a group", true, Bytes{OP_SCAN},
         UMAR + " attempted to scan for ABCD12345 groups without disconnecting from Lobby first.\n"},
        {"chatting without a group", false, packet_bytes(build_chat_request("hello?")),
         UMAR + " attempted to send a text message without joining a ABCD12345 group first.\n"},
        {"an opcode the hub never accepts, in a group", true, Bytes{0x06},
         "Invalid Opcode 0x06 in Logged-In State from " + UMAR + ".\n"},
    };
    TestClient mila = join(1, "Mila", CODE, client_mac(1), "Lobby");
    for (const ViolationCase& k : cases) {
        SCOPED_TRACE(k.what);
        TestClient u = k.in_group ? join(2, "Umar", CODE, client_mac(2), "Lobby") : login(2, "Umar", CODE, client_mac(2));
        // Removes the introduction Mila got if Umar joined, so that the later check sees only what
        // his request caused.
        drain({&mila});
        u.send_bytes(k.request);
        pass();
        std::string left = k.in_group ? UMAR + " left ABCD12345 group Lobby.\n" : "";
        // The order matters: the violation is logged first, then the leave that the drop causes,
        // then the end of the session.
        EXPECT_EQ(take_log(), k.line + left + UMAR + " stopped playing ABCD12345.\n");
        EXPECT_EQ(received(u), Bytes{}) << "no reply before the close";
        EXPECT_TRUE(u.closed_by_peer());
        // A dropped member is announced to the group like one who left by request; a user outside
        // it is not announced.
        EXPECT_EQ(received(mila), k.in_group ? peer_left(2) : Bytes{});
        EXPECT_EQ(find_user("Umar"), nullptr);
        ASSERT_NE(find_user("Mila"), nullptr);
        // Lobby is back to Mila alone, which is the state the next case starts from.
        EXPECT_EQ(find_user("Mila")->group->player_count, 1u);
    }
}

}  // namespace

// Groups and chat: join with introductions, leave, scan, and chat relay.
#pragma once

#include "hub/registry.h"

// user is LoggedIn; name is the 8-byte name of a JoinRequest.
void join_group(User* user, const GroupName& name);
// user has a game; a user in no group is dropped.
void leave_group(User* user);
// user is LoggedIn; a user in a group is dropped.
void scan_groups(User* user);
// With a sender: to the other members of its group (a sender in no group is
// dropped). Without (null): the hub's broadcast to every user in a group.
void relay_chat(User* sender, const char* text);

// Sends one packet to a user, in one send call. A peer that is gone or not
// reading is found out at its own turn, so the result is not looked at.
template <typename Packet>
void send_packet(const User* user, const Packet& packet) {
    net_send(user->socket, &packet, sizeof packet);
}

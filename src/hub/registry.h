// The hub's in-memory state: users, games and groups, and the two
// operations that begin and end a user's life.
#pragma once

#include "platform/memory.h"
#include "platform/net.h"
#include "protocol/fields.h"

#include <cstdint>

constexpr uint32_t MAX_USERS = 1024;
constexpr uint32_t INBOX_SIZE = 1024;

struct Game;
struct Group;

struct User {
    User* list_next;      // neighbours in registry.users
    User* list_prev;
    User* member_next;    // neighbours in the group's members; null outside a group
    User* member_prev;
    MacAddress mac;       // from the login packet; zero before login
    Ipv4Address ip;       // peer address of the connection, set at admission
    Nickname nickname;    // from the login packet; zero before login
    Game* game;           // null until login
    Group* group;         // null when in no group
    Socket socket;        // non-blocking, owned by the user
    int64_t last_heard;   // admission, or the last receive that delivered data
    int64_t connected_at; // admission
    uint8_t inbox[INBOX_SIZE];  // received bytes not yet handled, from the front
    uint32_t inbox_fill;
};

struct Game {
    Game* list_next;      // neighbours in registry.games
    Game* list_prev;
    ProductCode product_code;  // the resolved code
    uint32_t player_count;
    int32_t group_count;
    Group* groups;        // newest first
};

struct Group {
    Group* list_next;     // neighbours in the game's groups
    Group* list_prev;
    Game* game;
    GroupName name;       // all 8 bytes as the first joiner sent them
    uint32_t player_count;
    User* members;        // newest first; the last one is the group host
};

// Every record of the hub, reachable from here.
struct Registry {
    User* users;          // newest first
    uint32_t user_count;  // length of users, logged in or not
    Game* games;          // newest first
    // An operator's maintenance: new connections are refused as at a full
    // hub while the users already there go on.
    bool draining;
};

extern Registry registry;

// Registers an accepted, non-blocking socket as a new user, or closes it when
// the hub is full or draining, the address is already connected or banned,
// or memory is short.
void admit_connection(Socket socket, const Ipv4Address& ip);

// A zero-filled record holding a connection just accepted; when memory is
// short the connection is closed without a line, as a full hub closes it,
// and the result is null.
template <class Record>
Record* record_or_close(Socket socket) {
    Record* record = static_cast<Record*>(memory_alloc_zeroed(sizeof(Record)));
    if (record)
        record->socket = socket;
    else
        net_close(socket);
    return record;
}
// Ends a user completely; the record is invalid afterwards.
void drop_user(User* user);

// The group host: the member that has been in the group longest.
User* group_host(const Group* group);

// solvantrix-client: what a command line asks for, and the pieces of the
// client that tests check on their own (option parsing, packet framing and
// the one-line rendering of every packet the hub sends).
#pragma once

#include "net/address_text.h"
#include "protocol/packets.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

constexpr double DEFAULT_TIMEOUT_SECONDS = 5;
// Well inside the hub's 15 s idle limit, so one lost ping does no harm.
constexpr double DEFAULT_PING_SECONDS = 5;
constexpr double MAX_PING_SECONDS = 14;

// Exit statuses: a run that did what was asked, one that the hub or the
// network stopped, and a command line that makes no sense.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILURE_HUB = 1;
constexpr int EXIT_BAD_USAGE = 2;

enum class Command { Help, Scan, Join, Chat };

struct ClientOptions {
    Command command = Command::Help;
    std::string address = "127.0.0.1";  // the hub's host, name or dotted quad
    uint16_t port = HUB_PORT;
    std::string source;                 // local address to connect from; empty: the system's choice
    bool mac_given = false;             // false: derived from the local address once connected
    MacAddress mac{};
    Nickname nickname{};
    ProductCode code{};
    GroupName group{};                  // for join and chat
    double timeout_seconds = DEFAULT_TIMEOUT_SECONDS;
    double ping_seconds = DEFAULT_PING_SECONDS;
};

// Fills options from the command line. Returns an empty string on success,
// otherwise the message that explains what is wrong.
std::string parse_options(int argc, char** argv, ClientOptions& options);
// The text --help prints.
std::string usage_text();

// The default MAC for a local IPv4 address a.b.c.d: 02:00:a:b:c:d, a locally
// administered unicast address, distinct for each source address.
MacAddress mac_for_address(const Ipv4Address& ip);

std::string ip_text(const Ipv4Address& ip);

// Cuts the bytes the hub receives from a complete stream into packets. The
// hub's packets carry no length: the opcode alone gives it.
struct PacketStream {
    std::vector<uint8_t> pending;  // received bytes not yet handed out
};

enum class Take { Packet, NeedMore, BadOpcode };

void stream_append(PacketStream& stream, const uint8_t* bytes, size_t length);
// Moves the first complete packet into packet. BadOpcode when the first
// byte is no opcode the hub sends; the stream is then of no further use.
Take stream_take(PacketStream& stream, std::vector<uint8_t>& packet);

// Who is who in the group, so that a PeerLeft, which carries only an
// address, can name the member that left.
struct PeerBook {
    std::map<uint32_t, std::string> nickname_by_ip;
};

// One readable line (without its line feed) for a complete hub packet.
// Text from other clients is shown escaped as in the hub's log.
std::string describe_packet(const std::vector<uint8_t>& packet, PeerBook& book);

// The chat message for one line of input: at most 63 bytes, cut before a
// UTF-8 sequence that would not fit whole, with a trailing CR removed.
std::string chat_text_for_line(const std::string& line);

// Asking the kernel for a listening socket on one port: through sock_diag,
// which answers for that port alone, or from its whole TCP table when no
// netlink socket can be had.
#include "hub_probe.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

// The kernel writes an address as the 32-bit value of its network-order
// bytes in hexadecimal, in this machine's byte order.
static std::string table_address(const std::string& host) {
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) != 1) return "";
    uint32_t raw = 0;
    memcpy(&raw, &a, sizeof raw);
    char text[9];
    snprintf(text, sizeof text, "%08X", raw);
    return text;
}

bool tcp_table_lists_listener(const std::string& table, const std::string& host, unsigned port) {
    const std::string wanted = table_address(host), any = "00000000";
    char port_text[6];
    snprintf(port_text, sizeof port_text, "%04X", port);
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (!(fields >> slot >> local >> remote >> state)) continue;
        size_t colon = local.find(':');
        if (colon == std::string::npos || state != "0A") continue;  // 0A: listening
        std::string address = local.substr(0, colon);
        if (local.substr(colon + 1) != port_text) continue;
        if (wanted == any || address == any || address == wanted) return true;
    }
    return false;
}

namespace {

// A dump of IPv4 TCP listeners whose local port is exactly PORT: the
// filter runs in the kernel, so the answer holds those sockets only.
struct ListenerQuery {
    nlmsghdr header;
    inet_diag_req_v2 request;
    nlattr filter_header;
    // port >= PORT, then port <= PORT; a failed test jumps past the end.
    inet_diag_bc_op at_least, at_least_port, at_most, at_most_port;
};

ListenerQuery listener_query(unsigned port) {
    ListenerQuery q{};
    q.header.nlmsg_len = sizeof q;
    q.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    q.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    q.request.sdiag_family = AF_INET;
    q.request.sdiag_protocol = IPPROTO_TCP;
    q.request.idiag_states = 1u << TCP_LISTEN;
    q.filter_header.nla_len = sizeof(nlattr) + 4 * sizeof(inet_diag_bc_op);
    q.filter_header.nla_type = INET_DIAG_REQ_BYTECODE;
    const uint16_t length = 4 * sizeof(inet_diag_bc_op);
    q.at_least = {INET_DIAG_BC_S_GE, 2 * sizeof(inet_diag_bc_op), static_cast<uint16_t>(length + 4)};
    q.at_least_port.no = static_cast<uint16_t>(port);
    q.at_most = {INET_DIAG_BC_S_LE, 2 * sizeof(inet_diag_bc_op), static_cast<uint16_t>(length / 2 + 4)};
    q.at_most_port.no = static_cast<uint16_t>(port);
    return q;
}

// Reads the dump's answers; 1 when one of them is bound to host or to any
// address (any socket when host is 0.0.0.0), 0 when none, -1 on a fault.
int read_listeners(int s, const std::string& host) {
    in_addr wanted{};
    if (inet_pton(AF_INET, host.c_str(), &wanted) != 1) return -1;
    alignas(nlmsghdr) char buffer[8192];
    int found = 0;
    for (;;) {
        ssize_t n = recv(s, buffer, sizeof buffer, 0);
        if (n < 0) return -1;
        for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<size_t>(n)); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_DONE) return found;
            if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return -1;
            const inet_diag_msg* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            uint32_t bound = m->id.idiag_src[0];
            if (wanted.s_addr == INADDR_ANY || bound == INADDR_ANY || bound == wanted.s_addr) found = 1;
        }
    }
}

}  // namespace

int sock_diag_listening(const std::string& host, unsigned port) {
    int s = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (s < 0) return -1;
    timeval limit{1, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ListenerQuery q = listener_query(port);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    int result = -1;
    if (sendto(s, &q, sizeof q, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == static_cast<ssize_t>(sizeof q))
        result = read_listeners(s, host);
    close(s);
    return result;
}

int hub_port_listening(const std::string& host, unsigned port) {
    int asked = sock_diag_listening(host, port);
    if (asked >= 0) return asked;
    // /proc/self/net rather than /proc/net: the unit's ProcSubset=pid
    // leaves only the process directories.
    std::ifstream in("/proc/self/net/tcp");
    if (!in) return -1;
    std::stringstream table;
    table << in.rdbuf();
    if (table.str().empty()) return -1;
    return tcp_table_lists_listener(table.str(), host, port) ? 1 : 0;
}

// Reading the kernel's TCP table for a listening socket.
#include "hub_probe.h"

#include <arpa/inet.h>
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

int hub_port_listening(const std::string& host, unsigned port) {
    // /proc/self/net rather than /proc/net: the unit's ProcSubset=pid
    // leaves only the process directories.
    std::ifstream in("/proc/self/net/tcp");
    if (!in) return -1;
    std::stringstream table;
    table << in.rdbuf();
    if (table.str().empty()) return -1;
    return tcp_table_lists_listener(table.str(), host, port) ? 1 : 0;
}

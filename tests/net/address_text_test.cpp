// The readers of addresses, ports and networks, and the programs that use
// them reading one text alike: the hub's --listen, the exporter's --listen,
// the fleet file's listen line and the addresses and ports of a PROXY
// version 1 header (the client's --port and --source:
// tests/client/parts_test.cpp, with MAC addresses).
#include "fleet_file.h"
#include "hub/options.h"
#include "net/address_text.h"
#include "options.h"
#include "protocol/proxy_header.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct DecimalCase {
    const char* text;
    size_t max_digits;
    uint32_t max;
    bool read;
    uint32_t value;
};

TEST(AddressText, DecimalsAreDigitsOnlyWithoutALeadingZero) {
    const DecimalCase cases[] = {
        {"0", 5, 65535, true, 0},        {"7", 1, 9, true, 7},           {"65535", 5, 65535, true, 65535},
        {"65536", 5, 65535, false, 0},   {"100000", 6, 999999, true, 100000},
        {"00", 5, 65535, false, 0},      {"010", 5, 65535, false, 0},    {"0080", 5, 65535, false, 0},
        {"", 5, 65535, false, 0},        {"+1", 5, 65535, false, 0},     {"-1", 5, 65535, false, 0},
        {" 1", 5, 65535, false, 0},      {"1 ", 5, 65535, false, 0},     {"1a", 5, 65535, false, 0},
        {"0x10", 5, 65535, false, 0},    {"123456", 5, 999999, false, 0},  // too many digits
    };
    for (const DecimalCase& k : cases) {
        uint32_t value = 12345678;
        EXPECT_EQ(parse_decimal(k.text, k.max_digits, k.max, value), k.read) << k.text;
        EXPECT_EQ(value, k.read ? k.value : 12345678u) << k.text << ": a refused text leaves the value alone";
    }
}

struct TextCase {
    const char* text;
    bool read;
};

// What every program must read as a listening address, and what none may.
const TextCase ENDPOINTS[] = {
    {"0.0.0.0:27312", true},     {"127.0.0.1:1", true},       {"255.255.255.255:65535", true},
    {"10.0.0.1:0", true},        {"010.0.0.1:27312", false},  {"10.0.0.01:27312", false},
    {"10.0.0.1:027312", false},  {"10.0.0.1:65536", false},   {"256.0.0.1:27312", false},
    {"10.0.0:27312", false},     {"10.0.0.1.5:27312", false}, {"10..0.1:27312", false},
    {"10.0.0.1:", false},        {":27312", false},           {"10.0.0.1", false},
    {"10.0.0.1:+80", false},     {" 10.0.0.1:80", false},     {"localhost:27312", false},
    {"[::1]:27312", false},      {"1.2.3.4:5:6", false},
};

// The fleet file with this listen line is read, or refused for that line.
bool fleet_reads_listen(const char* text) {
    Fleet fleet;
    const std::string file = std::string("listen ") + text + "\ncatalogue fleet.db\nhub a 127.0.0.1:27401\n";
    const std::string error = parse_fleet(file, fleet);
    if (!error.empty()) {
        EXPECT_EQ(error, "1: listen needs one IPv4 ADDRESS:PORT") << text;
    }
    return error.empty();
}

TEST(AddressText, TheHubTheExporterAndTheFleetReadListeningAddressesAlike) {
    for (const TextCase& k : ENDPOINTS) {
        uint8_t address[4] = {9, 9, 9, 9};
        uint16_t port = 9;
        EXPECT_EQ(parse_ipv4_endpoint(k.text, address, port), k.read) << k.text;
        const std::string hub_listen = std::string("--listen=") + k.text;
        const char* argv[] = {"solvantrix-hub", hub_listen.c_str()};
        EXPECT_EQ(parse_command_line(2, argv).action != CommandAction::Refuse, k.read) << "the hub's --listen " << k.text;
        std::string host;
        unsigned exporter_port = 0;
        EXPECT_EQ(parse_listen_address(k.text, host, exporter_port), k.read) << "the exporter's --listen " << k.text;
        // The proxy's players need a port of their own: the fleet refuses 0.
        // Its file's words are split at blanks, so a blank is no part of one.
        const std::string text = k.text;
        const bool port_zero = text.ends_with(":0");
        if (text.find(' ') == std::string::npos) {
            EXPECT_EQ(fleet_reads_listen(k.text), k.read && !port_zero) << "the fleet file's listen " << k.text;
        }
    }
    uint8_t address[4];
    uint16_t port = 0;
    ASSERT_TRUE(parse_ipv4_endpoint("192.0.2.17:27400", address, port));
    EXPECT_EQ(std::vector<int>(address, address + 4), (std::vector<int>{192, 0, 2, 17}));
    EXPECT_EQ(port, 27400);
    Fleet fleet;
    ASSERT_EQ(parse_fleet("catalogue fleet.db\nhub a 127.0.0.1:27401\n", fleet), "");
    EXPECT_EQ(fleet.listen.address + ":" + std::to_string(fleet.listen.port), "0.0.0.0:27312")
        << "without a listen line the proxy takes the hub's own port";
}

// A PROXY version 1 line with these source and destination addresses and
// ports is complete, or refused as malformed.
TEST(AddressText, AProxyHeaderReadsItsAddressesAndPortsTheSameWay) {
    const struct {
        const char* fields;
        bool read;
    } cases[] = {
        {"198.51.100.7 192.0.2.1 40000 27312", true},
        {"198.51.100.7 192.0.2.1 0 65535", true},
        {"198.051.100.7 192.0.2.1 40000 27312", false},
        {"198.51.100.7 192.0.2.01 40000 27312", false},
        {"198.51.100.7 192.0.2.1 040000 27312", false},
        {"198.51.100.7 192.0.2.1 40000 027312", false},
        {"198.51.100.7 192.0.2.1 40000 65536", false},
        {"198.51.100.256 192.0.2.1 40000 27312", false},
    };
    for (const auto& k : cases) {
        const std::string line = std::string("PROXY TCP4 ") + k.fields + "\r\n";
        ProxyHeader h = read_proxy_header(reinterpret_cast<const uint8_t*>(line.data()), line.size());
        EXPECT_EQ(h.status == ProxyHeaderStatus::Complete, k.read) << line;
    }
}

TEST(AddressText, NetworksAreAnAddressAndAPrefixLengthOfZeroToThirtyTwo) {
    const struct {
        const char* text;
        bool read;
        uint8_t length;
    } cases[] = {
        {"10.0.0.0/8", true, 8},     {"192.168.1.7", true, 32}, {"0.0.0.0/0", true, 0},
        {"10.0.0.1/32", true, 32},   {"10.0.0.0/33", false, 0}, {"10.0.0.0/08", false, 0},
        {"10.0.0.0/", false, 0},     {"10.0.0.0/-1", false, 0}, {"010.0.0.0/8", false, 0},
        {"10.0.0.0/8/8", false, 0},
    };
    for (const auto& k : cases) {
        uint8_t network[4] = {};
        uint8_t length = 99;
        EXPECT_EQ(parse_ipv4_cidr(k.text, network, length), k.read) << k.text;
        EXPECT_EQ(length, k.read ? k.length : 99) << k.text;
    }
}

}  // namespace

// The readers of addresses, ports and networks, and the programs that use
// them reading one text alike: the hub's --listen, the exporter's --listen
// and the addresses and ports of a PROXY version 1 header (the client's
// --port and --source: tests/client/parts_test.cpp).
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

TEST(AddressText, TheHubAndTheExporterReadListeningAddressesAlike) {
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
    }
    uint8_t address[4];
    uint16_t port = 0;
    ASSERT_TRUE(parse_ipv4_endpoint("192.0.2.17:27400", address, port));
    EXPECT_EQ(std::vector<int>(address, address + 4), (std::vector<int>{192, 0, 2, 17}));
    EXPECT_EQ(port, 27400);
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

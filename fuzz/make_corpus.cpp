// Writes the fuzzer's seed corpus: short, valid sessions in the step
// language of script.h, each a file in the directory given as argument.
// The committed fuzz/corpus/ is this program's output:
//   hub_fuzz_corpus fuzz/corpus
#include "script.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace fuzz_script;

namespace {

struct Script {
    std::vector<uint8_t> bytes;

    Script& op(Step kind, int slot) {
        bytes.push_back(step(kind, slot));
        return *this;
    }
    Script& op(Step kind, int slot, uint8_t param) {
        op(kind, slot);
        bytes.push_back(param);
        return *this;
    }
    Script& pass(int count = 1) { return op(PASSES, 0, static_cast<uint8_t>(count - 1)); }
    Script& connect(int slot) { return op(CONNECT, slot).pass(); }
    Script& login(int slot, int code, int nickname, int mac = 0) {
        return op(LOGIN, slot, login_param(code, nickname, mac)).pass();
    }
    Script& join(int slot, int group) { return op(JOIN, slot, static_cast<uint8_t>(group)).pass(); }
    Script& leave(int slot) { return op(LEAVE, slot).pass(); }
    Script& scan(int slot) { return op(SCAN, slot).pass(); }
    Script& ping(int slot) { return op(PING, slot).pass(); }
    Script& chat(int slot, const std::string& text) {
        op(CHAT, slot, static_cast<uint8_t>(text.size()));
        bytes.insert(bytes.end(), text.begin(), text.end());
        return pass();
    }
    Script& raw(int slot, const std::vector<uint8_t>& data) {
        op(SEND_RAW, slot, static_cast<uint8_t>(data.size()));
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    Script& clock(int seconds) {
        uint8_t v = seconds < 0 ? static_cast<uint8_t>(0x80 | -seconds) : static_cast<uint8_t>(seconds);
        return op(CLOCK, 0, v);
    }
    Script& proxied(int slot) { return op(CONNECT_PROXIED, slot).pass(); }
    Script& header(int slot, uint8_t param) { return op(PROXY_HEADER, slot, param).pass(); }
    Script& fail_alloc(int nth) { return op(FAIL_ALLOC, 0, static_cast<uint8_t>(nth - 1)); }
};

// The bytes of a login request for slot 0 with ABCD12345 and a nickname
// (Ann unless another is given).
std::vector<uint8_t> login_bytes(const std::string& nickname = "Ann") {
    std::vector<uint8_t> p(144, 0);
    p[0] = 1;
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
    memcpy(&p[1], mac, 6);
    memcpy(&p[7], nickname.data(), nickname.size() < 128 ? nickname.size() : 128);
    memcpy(&p[135], PRODUCT_CODES[0], 9);
    return p;
}

void write(const std::string& dir, const char* name, const Script& s) {
    std::string path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        perror(path.c_str());
        return;
    }
    fwrite(s.bytes.data(), 1, s.bytes.size(), f);
    fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];

    // Two players of one game meet in a group, chat, leave and go.
    Script group_chat;
    group_chat.connect(0).login(0, 0, 0).connect(1).login(1, 0, 1).scan(0).join(0, 0).join(1, 0)
        .scan(2).chat(0, "hello").chat(1, "Q\"<>&' \x01\x7F back").ping(0).leave(1).scan(1).join(1, 1)
        .op(CLOSE, 0).pass().op(CLOSE, 1).pass();
    write(dir, "group_chat", group_chat);

    // Crosslinked codes (to a listed code, to the empty text, to NULL) and a
    // named game, three groups, a scan that lists them, drops in groups.
    Script crosslinks;
    crosslinks.connect(0).login(0, 2, 0).connect(1).login(1, 5, 1).connect(2).login(2, 3, 2)
        .connect(3).login(3, 4, 3).join(0, 2).join(1, 3).join(2, 6).scan(3).join(3, 4).chat(3, "hi all")
        .op(RESET, 1).pass().op(CLOSE, 0).pass(2);
    write(dir, "crosslinks", crosslinks);

    // Every protocol violation the hub logs, one per client.
    Script violations;
    violations.connect(0).raw(0, {0x00}).pass()                     // ping before login
        .connect(1).login(1, 6, 0)                                  // lower-case code
        .connect(2).login(2, 0, 5)                                  // empty nickname
        .connect(3).login(3, 0, 0, 1)                               // MAC all FF
        .connect(4).login(4, 1, 6, 3).raw(4, {0x05}).pass()         // opcode 5 logged in
        .connect(0).login(0, 1, 1).join(0, 5)                       // invalid group name
        .connect(1).login(1, 1, 2).leave(1)                         // leave without a group
        .connect(2).login(2, 1, 3).chat(2, "alone")                 // chat without a group
        .connect(3).login(3, 1, 4).join(3, 0).scan(3)               // scan in a group
        .connect(5).login(5, 1, 7).join(5, 7).join(5, 1);           // join while in a group
    write(dir, "violations", violations);

    // A login in pieces, the idle limit, a clock set back, and the second
    // connection from an address that already has a user.
    std::vector<uint8_t> login = login_bytes();
    Script timing;
    timing.connect(0).raw(0, std::vector<uint8_t>(login.begin(), login.begin() + 100)).pass()
        .clock(10).raw(0, std::vector<uint8_t>(login.begin() + 100, login.end())).pass()
        .connect(4).connect(1).clock(-5).pass().clock(14).ping(0).clock(6).pass(2)
        .op(CLOSE, 0).op(CONNECT, 0).pass(2);
    write(dir, "timing", timing);

    // A clock that moves while a turn is in progress: a user can be timed
    // out between its receive and its dispatch.
    Script ticking;
    // Two pings arrive together; the second waits in the inbox while the
    // clock reaches the limit between the receive and the dispatch.
    ticking.connect(0).login(0, 0, 0).raw(0, {0, 0}).pass().clock(14).op(CLOCK, 0, 0x40).pass(3);
    write(dir, "ticking", ticking);

    // Packets that arrive together are handled one per pass.
    Script back_to_back;
    std::vector<uint8_t> burst = login;
    const uint8_t join[9] = {2, 'a', 'l', 'p', 'h', 'a', 0, 0, 0};
    burst.insert(burst.end(), join, join + 9);
    burst.push_back(4);
    burst.push_back(3);
    burst.push_back(4);
    back_to_back.connect(0).raw(0, burst).pass(6).connect(1).login(1, 0, 1).join(1, 0).chat(0, "x");
    write(dir, "back_to_back", back_to_back);

    // Allocation failures: at admission, for a new game, for a new group.
    Script no_memory;
    no_memory.fail_alloc(1).connect(0).connect(1).fail_alloc(1).login(1, 0, 0).connect(2).login(2, 1, 1)
        .fail_alloc(1).join(2, 0).connect(3).login(3, 1, 2).join(3, 0);
    write(dir, "no_memory", no_memory);

    // Groups with several members at shutdown: the broadcast reaches them.
    Script shutdown;
    shutdown.connect(0).login(0, 0, 0).connect(1).login(1, 0, 1).connect(2).login(2, 0, 2).join(0, 0)
        .join(1, 0).join(2, 0).connect(3);
    write(dir, "shutdown", shutdown);
    // A nickname sent raw with three-byte UTF-8: well-formed after E0 and
    // ED, an overlong form and a surrogate that the status page must not
    // copy, and a sequence cut short.
    Script utf8_names;
    utf8_names.connect(0)
        .raw(0, login_bytes("E\xE2\x82\xAC\xE0\xA0\x80\xED\x9F\xBF\xE0\x80\x80\xED\xA0\x80\xEF\xBF\xBD\xE2\x82"))
        .pass(2).join(0, 0).connect(1).login(1, 0, 1).join(1, 0);
    write(dir, "utf8_names", utf8_names);

    // Players behind a trusted proxy, each header kind that names a client,
    // meet a direct player in one group, chat and go.
    Script proxied_group;
    proxied_group.proxied(0).header(0, proxy_header_param(3, 0)).login(0, 0, 0).join(0, 0)
        .proxied(1).header(1, proxy_header_param(0, 0)).login(1, 0, 1).join(1, 0)
        .connect(2).login(2, 0, 2).join(2, 0).chat(1, "through")
        .proxied(3).header(3, proxy_header_param(4, 0, 2)).login(3, 0, 3).join(3, 0)
        .proxied(4).header(4, proxy_header_param(1, 0, 1)).login(4, 0, 4)
        .proxied(5).header(5, proxy_header_param(6, 3, 3)).login(5, 1, 5).scan(5)
        .op(CLOSE, 1).pass().op(RESET, 0).pass();
    write(dir, "proxied_group", proxied_group);

    // A proxy's checks and the headers the hub refuses: LOCAL, UNKNOWN, a
    // connect that closes at once, a plain IPv6 source, a login where the
    // header should be, a header cut off and then 5 s of silence.
    Script proxied_checks;
    proxied_checks.proxied(0).header(0, proxy_header_param(5, 0)).proxied(1).header(1, proxy_header_param(2, 0))
        .proxied(2).op(CLOSE, 2).pass().proxied(3).header(3, proxy_header_param(7, 0))
        .proxied(4).login(4, 0, 0).proxied(5).header(5, proxy_header_param(0, 0, 2, true))
        .clock(4).pass().clock(1).pass(2);
    write(dir, "proxied_checks", proxied_checks);

    // One user per address counts the header's address: two players behind
    // the proxies with the same source, and one with a direct player's.
    Script proxied_same_address;
    proxied_same_address.proxied(1).header(1, proxy_header_param(0, 1)).proxied(3).header(3, proxy_header_param(3, 1))
        .connect(4).proxied(0).header(0, proxy_header_param(0, 2)).login(1, 0, 1).login(4, 0, 0).ping(3).ping(0);
    write(dir, "proxied_same_address", proxied_same_address);

    // A header and the login in one segment, sent raw.
    std::string v1 = "PROXY TCP4 198.51.100.9 127.0.0.1 40000 27312\r\n";
    std::vector<uint8_t> v1_and_login(v1.begin(), v1.end());
    v1_and_login.insert(v1_and_login.end(), login.begin(), login.end());
    Script proxied_segment;
    proxied_segment.proxied(0).raw(0, v1_and_login).pass().scan(0).proxied(1)
        .raw(1, {'P', 'R', 'O', 'X', 'Y', ' '}).pass().raw(1, {'T', 'C', 'P', '4', ' ', '1', '\r', '\n'}).pass();
    write(dir, "proxied_segment", proxied_segment);
    return 0;
}

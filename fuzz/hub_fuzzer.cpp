// Coverage-guided fuzzing of the whole hub in process. Each input is a
// script (script.h) of client connections (direct, or through a trusted
// proxy with its PROXY header), bytes, closes, resets, clock moves,
// allocation failures and main-loop passes, played against a real listener
// on loopback. After every pass the registry must be consistent,
// the status page must count the users the registry holds, every log line
// must be one escaped line, and every client must receive only well-formed
// hub packets. At the end every user is dropped and neither a record nor a
// socket may be left over.
#include "script.h"

#include "hub/hub.h"
#include "hub/log.h"
#include "hub/pending.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "protocol/packets.h"
#include "registry_check.h"
#include "test_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sqlite3.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace fuzz_script;

namespace {

void remove_work_dir();

// Set when a sanitizer runtime is linked in (absent in the replay build).
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
    fprintf(stderr, "hub_fuzzer: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    remove_work_dir();  // abort() skips the atexit handler
    abort();
}

std::string hex(const void* bytes, size_t n) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02X ", static_cast<const uint8_t*>(bytes)[i]);
        out += b;
    }
    return out;
}

// ---- the hub's surroundings, set up once -----------------------------------

std::string work_dir;
Socket listener = -1;            // kept for all runs; the hub closes a dup of it
uint16_t hub_port = 0;
int64_t fuzz_now = 0;
int descriptors_before = -1;     // open descriptors as the current run started
// SOLVANTRIX_FUZZ_LOG=1 copies the hub's log to standard error, to see what
// an input (a crash, a seed) makes the hub do.
bool echo_log = false;

bool clock_ticks = false;

int64_t fuzz_clock() { return clock_ticks ? fuzz_now++ : fuzz_now; }

// Every line the hub logs is one line: it ends in its only line feed, and
// client bytes have been escaped on the way in, so there is no other control
// byte in it.
void check_log_line(const char* bytes, size_t length) {
    if (echo_log) fwrite(bytes, 1, length, stderr);
    if (length == 0 || bytes[length - 1] != '\n') fail("log line without its line feed", hex(bytes, length));
    for (size_t i = 0; i + 1 < length; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x20 || c == 0x7F) fail("unescaped control byte in a log line", std::string(bytes, length));
    }
}

std::string read_file(const char* path) {
    std::string out;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buffer[8192];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(got));
    close(fd);
    return out;
}

void remove_work_dir() {
    std::error_code ignored;
    if (!work_dir.empty()) std::filesystem::remove_all(work_dir, ignored);
}

// ---- the catalogue ---------------------------------------------------------
// SQLite itself is not instrumented: AddressSanitizer only ever sees its
// blocks from outside, and its allocator made up most of the cost of every
// catalogue open. So SQLite allocates from the C library's own allocator,
// behind the sanitizer's back, with the block size in front of each block.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);

constexpr size_t SIZE_HEADER = 16;  // keeps the C library's 16-byte alignment

void* sqlite_malloc(int n) {
    auto* block = static_cast<uint8_t*>(__libc_malloc(static_cast<size_t>(n) + SIZE_HEADER));
    if (!block) return nullptr;
    memcpy(block, &n, sizeof n);
    return block + SIZE_HEADER;
}
void sqlite_free(void* p) {
    if (p) __libc_free(static_cast<uint8_t*>(p) - SIZE_HEADER);
}
void* sqlite_realloc(void* p, int n) {
    auto* block = static_cast<uint8_t*>(__libc_realloc(static_cast<uint8_t*>(p) - SIZE_HEADER,
                                                       static_cast<size_t>(n) + SIZE_HEADER));
    if (!block) return nullptr;
    memcpy(block, &n, sizeof n);
    return block + SIZE_HEADER;
}
int sqlite_size(void* p) {
    int n = 0;
    memcpy(&n, static_cast<uint8_t*>(p) - SIZE_HEADER, sizeof n);
    return n;
}
int sqlite_roundup(int n) { return (n + 7) & ~7; }
int sqlite_init(void*) { return SQLITE_OK; }
void sqlite_shutdown(void*) {}

// The catalogue connection the fuzzer holds for the whole run. With SQLite's
// shared cache on, every connection the hub opens to database.db shares its
// pages and its parsed schema, so an open no longer reads and parses the
// schema again; reads and writes still go to the file.
sqlite3* keeper = nullptr;
sqlite3_stmt* count_products = nullptr;
sqlite3_stmt* delete_added = nullptr;
sqlite3_int64 pristine_products = 0;  // the highest rowid of productids as every run starts

// The catalogue is always a file of the work directory, whose absolute path
// the fuzzer made itself, and every open names it the same way: its full
// name needs neither getcwd nor the lstat of every directory above it that
// SQLite's own unix VFS does at every open to resolve symbolic links (five
// of the eight system calls an open of it costs).
int full_path_in_work_dir(sqlite3_vfs*, const char* name, int out_size, char* out) {
    int n = name[0] == '/' ? snprintf(out, static_cast<size_t>(out_size), "%s", name)
                           : snprintf(out, static_cast<size_t>(out_size), "%s/%s", work_dir.c_str(), name);
    return n >= 0 && n < out_size ? SQLITE_OK : SQLITE_CANTOPEN;
}

void configure_sqlite() {
    static sqlite3_mem_methods methods = {sqlite_malloc, sqlite_free,  sqlite_realloc, sqlite_size,
                                          sqlite_roundup, sqlite_init, sqlite_shutdown, nullptr};
    // One thread, no allocation statistics: nothing to lock or count.
    if (sqlite3_config(SQLITE_CONFIG_SINGLETHREAD) != SQLITE_OK ||
        sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK ||
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK)
        fail("cannot configure SQLite");
    if (sqlite3_enable_shared_cache(1) != SQLITE_OK) fail("no shared cache");
    // No other process opens this catalogue: file locks would only cost
    // system calls (five at every read of it).
    sqlite3_vfs* unlocked = sqlite3_vfs_find("unix-none");
    if (!unlocked) fail("no unix-none VFS");
    static sqlite3_vfs in_work_dir = *unlocked;
    in_work_dir.zName = "solvantrix-fuzz";
    in_work_dir.xFullPathname = full_path_in_work_dir;
    if (sqlite3_vfs_register(&in_work_dir, 1) != SQLITE_OK) fail("cannot register the fuzzer's VFS");
}

sqlite3_int64 highest_product() {
    sqlite3_int64 rowid = -1;
    if (sqlite3_step(count_products) == SQLITE_ROW) rowid = sqlite3_column_int64(count_products, 0);
    // A statement left open would hold a table lock that fails the hub's inserts.
    sqlite3_reset(count_products);
    return rowid;
}

void make_catalogue() {
    std::string schema;
    {
        std::ifstream in(SOLVANTRIX_SOURCE_DIR "/share/catalogue.sql", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        schema = ss.str();
    }
    if (schema.empty()) fail("cannot read share/catalogue.sql");
    schema +=
        "INSERT INTO crosslinks(id_from, id_to) VALUES('QRST11111', 'WXYZ67890'), ('MNOP22222', ''),"
        " ('KLMN33333', NULL);"
        "INSERT INTO productids(id, name) VALUES('EFGH67890', 'Star Rally & <Co>'), ('WXYZ67890', NULL);";
    if (sqlite3_open("database.db", &keeper) != SQLITE_OK) fail("cannot create database.db");
    if (sqlite3_exec(keeper, schema.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail("schema failed");
    if (sqlite3_prepare_v2(keeper, "SELECT max(rowid) FROM productids;", -1, &count_products, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(keeper, "DELETE FROM productids WHERE rowid > ?;", -1, &delete_added, nullptr) != SQLITE_OK)
        fail("cannot prepare the catalogue reset");
    pristine_products = highest_product();
}

// Takes out the products the last run added, so every run starts from the
// same catalogue.
void reset_catalogue() {
    if (highest_product() == pristine_products) return;
    sqlite3_bind_int64(delete_added, 1, pristine_products);
    if (sqlite3_step(delete_added) != SQLITE_DONE) fail("cannot reset the catalogue", sqlite3_errmsg(keeper));
    sqlite3_reset(delete_added);
    if (highest_product() != pristine_products) fail("catalogue reset left products");
}

int open_descriptors() {
    int count = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++count;
    closedir(d);
    return count - 1;  // the directory stream itself
}

// ---- the status page -------------------------------------------------------
// The page is only read again when it is a new file: the hub replaces it by a
// rename, so a page with the same inode, size and change time is the page
// already checked, and must count the same users as then.
struct PageSeen {
    ino_t inode = 0;
    off_t size = -1;
    timespec changed{};
    uint32_t users = 0;
};
PageSeen page_seen;

bool same_page(const struct stat& st) {
    return st.st_ino == page_seen.inode && st.st_size == page_seen.size &&
           st.st_ctim.tv_sec == page_seen.changed.tv_sec && st.st_ctim.tv_nsec == page_seen.changed.tv_nsec;
}

void check_status_page() {
    struct stat st {};
    if (stat("www/status.xml", &st) != 0) fail("no status page");
    if (same_page(st)) {
        if (page_seen.users != registry.user_count)
            fail("status page not rewritten for a change of users", std::to_string(page_seen.users));
        return;
    }
    std::string page = read_file("www/status.xml");
    std::string expected = "<solvantrix usercount=\"" + std::to_string(registry.user_count) + "\">\n";
    if (page.find(expected) == std::string::npos) fail("status page does not count the users", page);
    page_seen = PageSeen{st.st_ino, st.st_size, st.st_ctim, registry.user_count};
}

// ---- clients --------------------------------------------------------------

struct Client {
    int fd = -1;
    bool hub_closed = false;  // the hub has ended the connection
    std::vector<uint8_t> stream;  // received bytes not yet parsed into packets
    std::vector<std::vector<uint8_t>> packets;  // whole packets since the last clear
};

Client clients[CLIENTS];
int connects_since_pass = 0;

void close_client(Client& c, bool reset) {
    if (c.fd < 0) return;
    // A connection the hub has already ended is always reset: nothing is
    // left to say, and it spares a TIME_WAIT entry per connection.
    if (reset || c.hub_closed) {
        linger l{1, 0};
        setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(c.fd);
    c = Client{};
}

// The hub sends only the packets of its own direction, each whole (these
// clients always read, so no send of the hub is ever cut short).
void parse_stream(Client& c) {
    size_t at = 0;
    while (at < c.stream.size()) {
        uint8_t opcode = c.stream[at];
        size_t size = reply_size(opcode);
        if (size == 0) fail("hub sent an opcode it never sends", std::to_string(opcode));
        if (c.stream.size() - at < size) break;
        if (opcode == OP_CHAT) {
            const uint8_t* text = &c.stream[at + 1];
            size_t end = strnlen(reinterpret_cast<const char*>(text), CHAT_TEXT_SIZE);
            if (end == CHAT_TEXT_SIZE) fail("chat relay text without its zero byte");
            for (size_t i = end; i < CHAT_TEXT_SIZE; ++i)
                if (text[i] != 0) fail("chat relay with bytes after its text", hex(text, CHAT_TEXT_SIZE));
        }
        c.packets.emplace_back(c.stream.begin() + static_cast<long>(at),
                               c.stream.begin() + static_cast<long>(at + size));
        at += size;
    }
    c.stream.erase(c.stream.begin(), c.stream.begin() + static_cast<long>(at));
}

void drain_client(Client& c) {
    if (c.fd < 0 || c.hub_closed) return;
    for (;;) {
        uint8_t buffer[4096];
        ssize_t got = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            c.stream.insert(c.stream.end(), buffer, buffer + got);
            continue;
        }
        if (got == 0 || errno == ECONNRESET) {
            parse_stream(c);
            // A closed stream must end on a packet boundary.
            if (got == 0 && !c.stream.empty()) fail("hub closed in the middle of a packet", hex(c.stream.data(), c.stream.size()));
            c.hub_closed = true;
            return;
        }
        break;  // nothing more for now
    }
    parse_stream(c);
}

// One poll finds the clients with something to read.
void drain_clients() {
    pollfd ready[CLIENTS];
    Client* owner[CLIENTS];
    nfds_t n = 0;
    for (Client& c : clients) {
        if (c.fd < 0 || c.hub_closed) continue;
        ready[n] = pollfd{c.fd, POLLIN, 0};
        owner[n++] = &c;
    }
    if (n > 0 && poll(ready, n, 0) > 0)
        for (nfds_t i = 0; i < n; ++i)
            if (ready[i].revents) drain_client(*owner[i]);
    for (Client& c : clients) c.packets.clear();
}

// After every pass: the registry, the status page, and what clients got.
// Connections held for their PROXY header: within their bounds in count
// and time, and never counted as users.
void check_pending() {
    uint32_t count = 0;
    for (const PendingConnection* p = pending.connections; p; p = p->list_next) {
        ++count;
        if (!clock_ticks && fuzz_now - p->accepted_at >= PENDING_TIMEOUT_SECONDS)
            fail("a pending connection outlived its time", std::to_string(fuzz_now - p->accepted_at));
        if (p->header_fill >= PROXY_HEADER_MAX_SIZE) fail("a pending header past the largest header");
        for (const User* u = registry.users; u; u = u->list_next)
            if (u->socket == p->socket) fail("a pending connection is also a user");
    }
    if (count != pending.count || count > MAX_PENDING) fail("pending count wrong", std::to_string(pending.count));
}

void run_pass() {
    hub_pass(listener);
    connects_since_pass = 0;
    std::string problem = registry_check();
    if (!problem.empty()) fail("registry inconsistent", problem);
    check_pending();
    check_status_page();
    drain_clients();
}

// Inputs given up on because a loopback connect to the hub did not
// complete, even when tried again: the machine's trouble (its connection
// tracking full, say), not the hub's. Counted in the run's final figures.
uint64_t inputs_skipped = 0;
bool input_skipped = false;  // the current input was given up on
constexpr int CONNECT_ATTEMPTS = 3;


// A socket from the given loopback source address, connected to the hub;
// -1 when no attempt completed. Any other failure is the harness's own and
// stays fatal.
int connect_from(uint32_t source) {
    for (int attempt = 0; attempt < CONNECT_ATTEMPTS; ++attempt) {
        if (attempt > 0) run_pass();  // the hub drains its backlog meanwhile
        int s = test_socket_start_connect_to(source, INADDR_LOOPBACK, hub_port);
        if (s < 0) fail("connect", strerror(errno));
        // Up to 2 s for the handshake.
        if (test_socket_wait_connected(s, 2000)) return s;
        linger l{1, 0};
        setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(s);
    }
    return -1;
}

// A slot whose connection is still open stays as it is: a reconnect is
// CLOSE or RESET, then CONNECT. (A step that reconnected by itself made
// runs of zero bytes, the mutator's favourite, into storms of connections
// that tested nothing new and cost most of each run.)
void connect_client(int slot, bool proxied) {
    Client& c = clients[slot];
    if (c.fd >= 0 && !c.hub_closed) return;
    close_client(c, false);
    // The listener's backlog is 128; never let pending connections reach it.
    if (connects_since_pass >= 100) run_pass();
    uint32_t source = proxied ? 0x7F000100u | static_cast<uint32_t>(10 + slot % 2)
                              : 0x7F000000u | static_cast<uint32_t>(10 + slot % 4);
    int s = connect_from(source);
    if (s < 0) {
        fprintf(stderr, "hub_fuzzer: loopback connect did not complete in %d attempts; input skipped\n",
                CONNECT_ATTEMPTS);
        input_skipped = true;
        ++inputs_skipped;
        return;
    }
    c.fd = s;
    ++connects_since_pass;
}

// In libFuzzer's own format, so that it joins the final figures of a run.
void report_skipped_inputs() { fprintf(stderr, "stat::inputs_skipped_for_connects: %llu\n",
                                       static_cast<unsigned long long>(inputs_skipped)); }

void send_bytes(int slot, const void* bytes, size_t length) {
    Client& c = clients[slot];
    if (c.fd < 0 || length == 0) return;
    // The hub reads its inbox only up to 1024 bytes a pass, so a send may
    // find the socket full; what does not fit is simply not sent.
    (void)send(c.fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
}

LoginRequest login_packet(int slot, uint8_t param) {
    LoginRequest p{};
    p.opcode = OP_LOGIN;
    switch (param >> 6) {
    case 0: p.mac = MacAddress{{0x02, 0, 0, 0, 0, static_cast<uint8_t>(slot + 1)}}; break;
    case 1: memset(p.mac.bytes, 0xFF, sizeof p.mac.bytes); break;
    case 2: break;
    default: p.mac = MacAddress{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}}; break;
    }
    const char* nick = NICKNAMES[(param >> 3) & 7];
    if (nick)
        memcpy(p.nickname.bytes, nick, strlen(nick));
    else
        memset(p.nickname.bytes, 'N', sizeof p.nickname.bytes);
    memcpy(p.product_code.bytes, PRODUCT_CODES[param & 7], PRODUCT_CODE_SIZE);
    return p;
}

// The PROXY header of a param (script.h), from slot's proxy.
std::vector<uint8_t> proxy_header(int slot, uint8_t param) {
    uint8_t source[4] = {198, 51, 100, static_cast<uint8_t>(slot + 1)};
    switch ((param >> 3) & 3) {
    case 1: source[3] = 1; break;
    case 2: source[0] = 127, source[1] = 0, source[2] = 0, source[3] = static_cast<uint8_t>(10 + slot % 4); break;
    case 3: source[0] = 203, source[1] = 0, source[2] = 113, source[3] = 255; break;
    default: break;
    }
    char dotted[16];
    snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", source[0], source[1], source[2], source[3]);
    static const uint8_t SIGNATURE[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
    std::vector<uint8_t> v2(SIGNATURE, SIGNATURE + sizeof SIGNATURE);
    const uint8_t destination_and_ports[8] = {127, 0, 0, 1, 0x9C, 0x40, 0x6A, 0xB0};
    auto text = [](const std::string& t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    auto v2_with = [&](uint8_t version_command, uint8_t family, const std::vector<uint8_t>& block) {
        v2.push_back(version_command);
        v2.push_back(family);
        v2.push_back(static_cast<uint8_t>(block.size() >> 8));
        v2.push_back(static_cast<uint8_t>(block.size()));
        v2.insert(v2.end(), block.begin(), block.end());
        return v2;
    };
    std::vector<uint8_t> v4_block(source, source + 4);
    v4_block.insert(v4_block.end(), destination_and_ports, destination_and_ports + 8);
    std::vector<uint8_t> v6_block(10, 0);
    v6_block.insert(v6_block.end(), {0xFF, 0xFF});
    v6_block.insert(v6_block.end(), source, source + 4);
    v6_block.insert(v6_block.end(), 15, 0);
    v6_block.insert(v6_block.end(), {1, 0x9C, 0x40, 0x6A, 0xB0});
    switch (param & 7) {
    case 0: return text(std::string("PROXY TCP4 ") + dotted + " 127.0.0.1 40000 27312\r\n");
    case 1: return text(std::string("PROXY TCP6 ::ffff:") + dotted + " ::1 40000 27312\r\n");
    case 2: return text("PROXY UNKNOWN\r\n");
    case 3: return v2_with(0x21, 0x11, v4_block);
    case 4: {
        std::vector<uint8_t> with_tlvs = v4_block;
        with_tlvs.insert(with_tlvs.end(), {0x01, 0x00, 0x02, 'h', '2', 0x04, 0x00, 0x01, 0x00});
        return v2_with(0x21, 0x11, with_tlvs);
    }
    case 5: return v2_with(0x20, 0x00, {});
    case 6: return v2_with(0x21, 0x21, v6_block);
    default:
        v6_block[0] = 0x20, v6_block[1] = 0x01, v6_block[10] = 0, v6_block[11] = 0;
        return v2_with(0x21, 0x21, v6_block);
    }
}

void send_proxy_header(int slot, uint8_t param) {
    std::vector<uint8_t> h = proxy_header(slot, param);
    size_t split = 0;
    switch ((param >> 5) & 3) {
    case 1: split = 1; break;
    case 2: split = h.size() / 2; break;
    case 3: split = h.size() - 1; break;
    default: split = h.size(); break;
    }
    send_bytes(slot, h.data(), split);
    if (split == h.size() || (param & 0x80)) return;
    run_pass();
    send_bytes(slot, h.data() + split, h.size() - split);
}

// ---- one input -------------------------------------------------------------

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    bool take(uint8_t& b) {
        if (at >= size) return false;
        b = data[at++];
        return true;
    }
    // Up to n bytes from the input; fewer at its end.
    size_t take(const uint8_t*& bytes, size_t n) {
        bytes = data + at;
        if (n > size - at) n = size - at;
        at += n;
        return n;
    }
};

void play(Reader& in) {
    uint8_t b = 0;
    uint8_t param = 0;
    while (!input_skipped && in.take(b)) {
        int slot = step_client(b);
        Step kind = step_kind(b);
        bool needs_param = !(kind == CONNECT || kind == CONNECT_PROXIED || kind == CLOSE || kind == RESET || kind == LEAVE ||
                             kind == SCAN || kind == PING);
        if (needs_param && !in.take(param)) return;
        switch (kind) {
        case CONNECT: connect_client(slot, false); break;
        case CONNECT_PROXIED: connect_client(slot, true); break;
        case PROXY_HEADER: send_proxy_header(slot, param); break;
        case CLOSE: close_client(clients[slot], false); break;
        case RESET: close_client(clients[slot], true); break;
        case SEND_RAW: {
            const uint8_t* bytes = nullptr;
            size_t n = in.take(bytes, param);
            send_bytes(slot, bytes, n);
            break;
        }
        case LOGIN: {
            LoginRequest p = login_packet(slot, param);
            send_bytes(slot, &p, sizeof p);
            break;
        }
        case JOIN: {
            JoinRequest p{};
            p.opcode = OP_JOIN;
            memcpy(p.name.bytes, GROUP_NAMES[param & 7], GROUP_NAME_SIZE);
            send_bytes(slot, &p, sizeof p);
            break;
        }
        case LEAVE: send_bytes(slot, "\x03", 1); break;
        case SCAN: send_bytes(slot, "\x04", 1); break;
        case PING: send_bytes(slot, "\x00", 1); break;
        case CHAT: {
            ChatRequest p{};
            p.opcode = OP_CHAT;
            const uint8_t* bytes = nullptr;
            size_t n = in.take(bytes, param % 70u);
            memcpy(p.text, bytes, n < CHAT_TEXT_SIZE ? n : CHAT_TEXT_SIZE);
            send_bytes(slot, &p, sizeof p);
            break;
        }
        case CLOCK:
            if (param & 0x40) clock_ticks = !clock_ticks;
            fuzz_now += (param & 0x80) ? -(param & 31) : (param & 31);
            break;
        case PASSES:
            for (int i = 0; i <= (param & 15); ++i) run_pass();
            break;
        case FAIL_ALLOC: memory_fail_at((param & 7u) + 1); break;
        case STEP_KINDS: break;
        }
    }
}

// Address and port of the peer (or, with local, of this end) of a socket.
uint64_t endpoint_of(int fd, bool local) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int r = local ? getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                  : getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return r == 0 ? static_cast<uint64_t>(sa.sin_addr.s_addr) << 16 | sa.sin_port : 0;
}

// Shuts the hub down and checks what is left: every client of a user in a
// group got the shutdown notice, followed by nothing but the PeerLeft
// notices of the drops that come after it; every connection is closed; no
// record or descriptor remains.
void finish_run() {
    for (int i = 0; i < 3; ++i) run_pass();
    memory_fail_at(0);
    bool hears_notice[CLIENTS] = {};
    for (const User* u = registry.users; u; u = u->list_next) {
        if (!u->group) continue;
        uint64_t peer = endpoint_of(u->socket, false);
        for (int i = 0; i < CLIENTS; ++i)
            if (clients[i].fd >= 0 && peer != 0 && endpoint_of(clients[i].fd, true) == peer) hears_notice[i] = true;
    }
    hub_shutdown(dup(listener));
    for (Client& c : clients) drain_client(c);
    static const ChatRelay notice = build_chat_relay("SOLVANTRIX HUB IS SHUTTING DOWN!", nullptr);
    for (int i = 0; i < CLIENTS; ++i) {
        Client& c = clients[i];
        if (c.fd >= 0 && !c.hub_closed) fail("a client still connected after the shutdown");
        if (hears_notice[i]) {
            if (c.packets.empty() || c.packets[0].size() != sizeof notice ||
                memcmp(c.packets[0].data(), &notice, sizeof notice) != 0)
                fail("a member did not get the shutdown notice first");
            for (size_t k = 1; k < c.packets.size(); ++k)
                if (c.packets[k][0] != OP_LEAVE) fail("a packet other than PeerLeft after the shutdown notice");
        } else if (!c.packets.empty()) {
            fail("a client in no group got packets at the shutdown", hex(c.packets[0].data(), c.packets[0].size()));
        }
        close_client(c, true);
    }
    // Connections still waiting in the backlog were never users.
    for (;;) {
        int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0) break;
        linger l{1, 0};
        setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(s);
    }
    if (registry.users || registry.user_count != 0 || registry.games) fail("records left after the shutdown");
    if (pending.connections || pending.count != 0) fail("pending connections left after the shutdown");
    if (memory_live_blocks() != 0) fail("allocated records leaked", std::to_string(memory_live_blocks()));
    int descriptors_after = open_descriptors();
    if (descriptors_after != descriptors_before)
        fail("descriptors leaked", std::to_string(descriptors_before) + " before, " +
                                       std::to_string(descriptors_after) + " after");
    std::string page = read_file("www/status.xml");
    if (page.find("<solvantrix usercount=\"0\">\n</solvantrix>") == std::string::npos)
        fail("final status page is not empty", page);
}

// The hub works in a directory of its own, so every path on the command line
// is made absolute before the fuzzer changes into it; crash inputs go to the
// directory the fuzzer was started in unless -artifact_prefix says otherwise.
void absolute_paths(int* argc, char*** argv) {
    static std::vector<std::string> storage;
    static std::vector<char*> args;
    const std::string cwd = std::filesystem::current_path().string() + "/";
    const char* path_flags[] = {"-artifact_prefix=", "-exact_artifact_path=", "-dict=", "-merge_control_file="};
    bool artifact_prefix = false;
    storage.reserve(static_cast<size_t>(*argc) + 1);
    for (int i = 0; i < *argc; ++i) {
        std::string a = (*argv)[i];
        if (i > 0 && !a.empty() && a[0] != '-' && a[0] != '/') a = cwd + a;
        for (const char* flag : path_flags) {
            size_t n = strlen(flag);
            if (a.compare(0, n, flag) != 0) continue;
            if (flag == path_flags[0]) artifact_prefix = true;
            if (a.size() > n && a[n] != '/') a = std::string(flag) + cwd + a.substr(n);
        }
        storage.push_back(a);
    }
    if (!artifact_prefix) storage.push_back("-artifact_prefix=" + cwd);
    for (std::string& a : storage) args.push_back(a.data());
    args.push_back(nullptr);
    *argc = static_cast<int>(storage.size());
    *argv = args.data();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    absolute_paths(argc, argv);
    echo_log = getenv("SOLVANTRIX_FUZZ_LOG") != nullptr;
    std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string templ = base + "/solvantrix-fuzz-XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back(0);
    if (!mkdtemp(name.data())) fail("mkdtemp", strerror(errno));
    work_dir = name.data();
    atexit(remove_work_dir);
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(remove_work_dir);
    const std::string start_dir = std::filesystem::current_path().string();
    if (chdir(work_dir.c_str()) != 0) fail("chdir", work_dir);
    std::filesystem::create_directory("www");
    configure_sqlite();
    make_catalogue();
    log_set_sink(check_log_line);
    clock_set_source(fuzz_clock);
    // The input moves the timeouts' clock too, back as well as on: whatever
    // it does, the pending stage must keep its bound.
    clock_set_elapsed_source(fuzz_clock);
    static const uint8_t LOOPBACK[4] = {127, 0, 0, 1};
    // The slots' proxy addresses; the direct ones (127.0.0.x) stay untrusted.
    pending_set_trusted_proxies({{{127, 0, 1, 0}, 24}});
    atexit(report_skipped_inputs);
    listener = open_listener_at(LOOPBACK, 0);
    if (listener < 0) fail("cannot listen on loopback");
    hub_port = net_local_port(listener);
    // Back to where the fuzzer was started until the first input: with
    // -jobs, this process only starts the workers, and their fuzz-N.log
    // files belong there, not in a directory removed at the end.
    if (chdir(start_dir.c_str()) != 0) fail("chdir", start_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool in_work_dir = false;
    if (!in_work_dir && chdir(work_dir.c_str()) != 0) fail("chdir", work_dir);
    in_work_dir = true;
    // Counted at every run: libFuzzer keeps files of its own open in some
    // modes (a merge's control file), not in others.
    descriptors_before = open_descriptors();
    reset_catalogue();
    fuzz_now = 1000000;
    clock_ticks = false;
    input_skipped = false;
    memory_fail_at(0);
    if (memory_live_blocks() != 0) fail("records live before the run");
    hub_start();
    Reader in{data, size};
    play(in);
    finish_run();
    return 0;
}

// The in-process hub fixture.
#include "hub_fixture.h"

#include "files.h"

#include "catalogue/catalogue.h"
#include "hub/log.h"
#include "hub/pending.h"
#include "platform/clock.h"
#include "status/status_page.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sqlite3.h>
#include <sstream>
#include <thread>

// Runs the hub inside the test process, with its log, its clocks and its working directory under
// the test's control. SetUp installs callbacks that use the static variables below, opens a
// listener and starts the hub; tests then drive the main loop through pass. join builds on login
// and login on connect, each adding the passes its step needs. The callbacks and the current
// directory belong to the whole process, so TearDown takes the callbacks out and leaves the
// directory before removing it.
static std::string captured_log;
static int64_t test_now = 1000000;
// Separate from test_now, so that set_time can move the calendar while elapsed time stands still.
static int64_t test_elapsed = 5000;

static void capture_log(const char* bytes, size_t length) { captured_log.append(bytes, length); }
static int64_t test_clock() { return test_now; }
static int64_t test_elapsed_clock() { return test_elapsed; }

void create_catalogue(const std::string& path) {
    std::string schema = read_file(std::string(SOLVANTRIX_SOURCE_DIR) + "/share/catalogue.sql");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

void catalogue_exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(CATALOGUE_PATH, &db), SQLITE_OK);
    char* error = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    // Copied before sqlite3_free releases the text. The check itself comes last, because a failed
    // ASSERT returns at once and would skip the close.
    std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

std::vector<std::vector<std::string>> catalogue_query(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open(CATALOGUE_PATH, &db) != SQLITE_OK) return rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const unsigned char* v = sqlite3_column_text(stmt, i);
                // A null pointer stands for SQL NULL here, and a std::string cannot be built from
                // it.
                row.push_back(v ? reinterpret_cast<const char*>(v) : "NULL");
            }
            rows.push_back(row);
        }
    }
    // The statement has to go before the connection, since sqlite3_close refuses while one is
    // open. After a failed prepare stmt is null, which finalize accepts.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

void HubFixture::SetUp() {
    raise_test_file_limit();
    dir = make_temp_directory("solvantrix-test");
    ASSERT_NE(dir, "");
    // Must come before the steps that use relative paths, such as making www, or they would act in
    // the previous directory.
    std::filesystem::current_path(dir);
    std::filesystem::create_directory("www");
    if (with_catalogue) create_catalogue(CATALOGUE_PATH);
    captured_log.clear();
    log_set_sink(capture_log);
    test_now = 1000000;
    clock_set_source(test_clock);
    test_elapsed = 5000;
    clock_set_elapsed_source(test_elapsed_clock);
    ASSERT_EQ(registry.users, nullptr) << "a previous test left users behind";
    static const uint8_t LOOPBACK[4] = {127, 0, 0, 1};
    // Port 0 lets the system pick a free port, so that test programs can run side by side; the
    // number chosen is read back below.
    listener = open_listener_at(LOOPBACK, 0);
    ASSERT_NE(listener, -1);
    port = net_local_port(listener);
    running.store(1);
    hub_start();
}

void HubFixture::TearDown() {
    while (registry.users) drop_user(registry.users);
    close_all_pending();
    pending_set_trusted_proxies({});
    if (listener != -1) net_close(listener);
    log_set_sink(nullptr);
    clock_set_source(nullptr);
    clock_set_elapsed_source(nullptr);
    std::error_code error;
    // dir is empty when SetUp could not make it; the callbacks are already reset by then, and
    // there is nothing to delete.
    if (dir.empty()) return;
    std::filesystem::current_path(std::filesystem::path(dir).parent_path(), error);
    if (!error) std::filesystem::remove_all(dir, error);
}

void HubFixture::pass(int count) {
    for (int i = 0; i < count; ++i) {
        hub_pass(listener);
        std::string problem = registry_check();
        // Checked after each single pass, so a failure points to the pass that broke the registry.
        // ASSERT leaves pass only, and the calling test goes on.
        ASSERT_EQ(problem, "") << "registry inconsistent after a pass";
    }
}

std::string client_address(int index) {
    return "127.0." + std::to_string(index / 250) + "." + std::to_string(index % 250 + 2);
}

User* user_at(int index) {
    Ipv4Address ip{};
    sscanf(client_address(index).c_str(), "%hhu.%hhu.%hhu.%hhu", &ip.bytes[0], &ip.bytes[1], &ip.bytes[2],
           &ip.bytes[3]);
    for (User* u = registry.users; u; u = u->list_next)
        if (memcmp(u->ip.bytes, ip.bytes, sizeof ip.bytes) == 0) return u;
    return nullptr;
}

MacAddress client_mac(int index) {
    // 0x02 marks a locally administered address, outside the vendors' ranges. Index 300 is 0x012C
    // and ends in 01:2C.
    return make_mac(0x02, 0, 0, 0, static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index));
}

TestClient HubFixture::connect(int index) {
    TestClient c = TestClient::connect_from(client_address(index), port);
    EXPECT_TRUE(c.connected()) << "cannot connect from " << client_address(index);
    // Loopback completes the handshake inside connect(), so the admission
    // normally happens in the very next pass; allow a few under heavy load.
    uint32_t before = registry.user_count;
    pass();
    // A rise in user_count is the sign of admission. The loop ends after 200 more passes at the
    // latest, or once the client no longer counts as connected.
    for (int i = 0; i < 200 && registry.user_count == before && c.connected(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pass();
    }
    return c;
}

TestClient HubFixture::login(int index, const std::string& nickname, const std::string& code,
                             const MacAddress& mac) {
    TestClient c = connect(index);
    c.send(make_login(mac, nickname, code));
    pass();
    // The failure message prints captured_log, so this check has to come before take_log empties
    // it.
    EXPECT_NE(find_user(nickname), nullptr) << nickname << " did not log in:\n" << captured_log;
    take_log();
    return c;
}

TestClient HubFixture::join(int index, const std::string& nickname, const std::string& code,
                            const MacAddress& mac, const std::string& group) {
    TestClient c = login(index, nickname, code, mac);
    c.send(build_join_request(make_group_name(group)));
    pass();
    c.read_available(20);
    take_log();
    return c;
}

std::string HubFixture::take_log() {
    std::string out;
    out.swap(captured_log);
    return out;
}

void HubFixture::set_time(int64_t seconds) { test_now = seconds; }
void HubFixture::advance_time(int64_t seconds) {
    test_now += seconds;
    test_elapsed += seconds;
}

User* find_user(const std::string& nickname) {
    // Users whose game is not set are passed over, which is what lets login use this search as
    // proof that the login took effect.
    for (User* u = registry.users; u; u = u->list_next)
        if (u->game && field_text_equal(u->nickname.bytes, make_nickname(nickname).bytes, NICKNAME_SIZE))
            return u;
    return nullptr;
}

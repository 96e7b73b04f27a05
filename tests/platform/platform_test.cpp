// The platform layer as the hub relies on it, the same on Linux and on
// Windows: a 1 ms sleep that lasts about 1 ms, a page replaced whole with the
// platform's line ends, and a listener whose port nothing else can take and
// that a restarted hub can take again at once.
#include "files.h"
#include "hub/hub.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "test_socket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

constexpr bool ON_WINDOWS = SOLVANTRIX_ON_WINDOWS;
const std::string LINE_END = ON_WINDOWS ? "\r\n" : "\n";

// A fresh working directory with www/, left again at the end.
class PlatformTest : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        dir = make_temp_directory("solvantrix-platform");
        ASSERT_NE(dir, "");
        std::filesystem::current_path(dir);
        std::filesystem::create_directory("www");
    }
    void TearDown() override {
        std::error_code error;
        std::filesystem::current_path(std::filesystem::path(dir).parent_path(), error);
        std::filesystem::remove_all(dir, error);
    }
    // Names in www/ other than the page: what a replacement left behind.
    static std::vector<std::string> leftovers() {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator("www"))
            if (e.path().filename() != "page.xml") names.push_back(e.path().filename().string());
        return names;
    }
    static bool replace_page(const char* text) {
        FileReplacement r;
        if (!replacement_begin(r, "www/page.xml")) return false;
        fputs(text, r.file);
        replacement_finish(r, "www/page.xml");
        return true;
    }
};

// Windows sleeps in 15.6 ms ticks unless asked for 1 ms; the mean of many
// sleeps shows which one the loop gets. The bounds only tell 1 ms from a
// tick, with room for a busy machine that wakes the sleeper late.
TEST(Clock, OneMillisecondSleepLastsAboutOneMillisecond) {
    constexpr int SLEEPS = 200;
    EXPECT_EQ(clock_sleep_method(), ON_WINDOWS ? SleepMethod::None : SleepMethod::Precise);
    sleep_one_millisecond();
    EXPECT_EQ(clock_requested_resolution_ms(), ON_WINDOWS ? 1u : 0u);
    // Windows 10 1803 and later (and Wine) have the high-resolution timer;
    // the fallback that loads winmm is for older systems only.
    EXPECT_EQ(clock_sleep_method(), ON_WINDOWS ? SleepMethod::HighResolutionTimer : SleepMethod::Precise);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < SLEEPS; ++i) sleep_one_millisecond();
    double mean_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / SLEEPS;
    printf("mean length of sleep_one_millisecond(): %.3f ms\n", mean_ms);
    EXPECT_GE(mean_ms, 0.9);
    EXPECT_LT(mean_ms, 10.0);
}

TEST_F(PlatformTest, ReplacedPageHasThePlatformsLineEndsAndNothingIsLeftBehind) {
    ASSERT_TRUE(replace_page("<old/>\n"));
    ASSERT_TRUE(replace_page("<a>\n\t<b/>\n</a>"));
    EXPECT_EQ(read_file("www/page.xml"), "<a>" + LINE_END + "\t<b/>" + LINE_END + "</a>");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(PlatformTest, ReplacementWithoutItsDirectoryDoesNothing) {
    std::filesystem::remove("www");
    FileReplacement r;
    EXPECT_FALSE(replacement_begin(r, "www/page.xml"));
    EXPECT_FALSE(std::filesystem::exists("www"));
}

// A reader that holds the page open: POSIX renames over it all the same;
// Windows refuses, and that rewrite is skipped without a trace, so the
// next one brings the page up to date.
TEST_F(PlatformTest, PageHeldOpenByAReader) {
    ASSERT_TRUE(replace_page("first\n"));
    {
        FILE* reader = fopen("www/page.xml", "rb");
        ASSERT_NE(reader, nullptr);
        ASSERT_TRUE(replace_page("second\n"));
        fclose(reader);
    }
    EXPECT_EQ(read_file("www/page.xml"), (ON_WINDOWS ? "first" : "second") + LINE_END);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    ASSERT_TRUE(replace_page("third\n"));
    EXPECT_EQ(read_file("www/page.xml"), "third" + LINE_END);
}

// A process killed in the middle of a replacement leaves its temporary file;
// at start-up those of the page go, and nothing else does.
TEST_F(PlatformTest, StaleTemporaryPagesAreRemovedAndNothingElse) {
    for (const char* name : {"www/.page.xml.4242.7", "www/.page.xml.Ab3dEf", "www/page.xml", "www/.page.xmlx",
                             "www/.other.xml.1", "www/index.html"})
        write_file(name, "x");
    replacement_remove_stale("www/page.xml");
    std::vector<std::string> names = leftovers();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".other.xml.1", ".page.xmlx", "index.html"}));
    EXPECT_EQ(read_file("www/page.xml"), "x");
}

// A finished file put in place: replacing what is there, or only where
// nothing is, and then, when something is, leaving both files as they were.
TEST_F(PlatformTest, FinishedFilesArePutInPlaceWholeOrNotAtAll) {
    const struct {
        const char* name;
        Placing placing;
        bool old_there;
        int rc;
        const char* result;  // the file at the new name afterwards ("" none)
    } cases[] = {
        {"replacing, nothing there", Placing::Replace, false, 0, "new"},
        {"replacing the old file", Placing::Replace, true, 0, "new"},
        {"only new, nothing there", Placing::OnlyNew, false, 0, "new"},
        {"only new, the old file there", Placing::OnlyNew, true, -1, "old"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::filesystem::remove("www/page.xml");
        write_file("www/.page.xml.new", "new");
        if (k.old_there) write_file("www/page.xml", "old");
        errno = 0;
        EXPECT_EQ(file_put_in_place(CURRENT_DIRECTORY, "www/.page.xml.new", "www/page.xml", k.placing), k.rc);
        EXPECT_EQ(errno, k.rc == 0 ? 0 : EEXIST);
        EXPECT_EQ(read_file("www/page.xml"), k.result);
        EXPECT_EQ(leftovers(), k.rc == 0 ? std::vector<std::string>{} : std::vector<std::string>{".page.xml.new"});
        std::filesystem::remove("www/.page.xml.new");
    }
    // A link at the new name is something there, even one that leads nowhere.
    if (!ON_WINDOWS) {
        std::filesystem::remove("www/page.xml");
        std::filesystem::create_symlink("nowhere", "www/page.xml");
        write_file("www/.page.xml.new", "new");
        EXPECT_EQ(file_put_in_place(CURRENT_DIRECTORY, "www/.page.xml.new", "www/page.xml", Placing::OnlyNew), -1);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_TRUE(std::filesystem::is_symlink("www/page.xml"));
        EXPECT_FALSE(std::filesystem::exists("www/nowhere"));
    }
}

// Port sharing would split one game's players between two hubs: a second
// listener on a port in use must fail to open.
TEST(Listener, SecondListenerOnThePortFails) {
    static const uint8_t LOOPBACK[4] = {127, 0, 0, 1};
    Socket first = open_listener_at(LOOPBACK, 0);
    ASSERT_NE(first, -1);
    uint16_t port = net_local_port(first);
    ASSERT_NE(port, 0);
    Socket second = open_listener_at(LOOPBACK, port);
    EXPECT_EQ(second, -1);
    if (second != -1) net_close(second);
    net_close(first);
}

// The hub closes every user at shutdown, so the connections it accepted
// wait in TIME_WAIT on its side; a hub restarted at once must still bind.
TEST(Listener, RestartAfterClosingItsConnectionsBinds) {
    static const uint8_t LOOPBACK[4] = {127, 0, 0, 1};
    Socket listener = open_listener_at(LOOPBACK, 0);
    ASSERT_NE(listener, -1);
    uint16_t port = net_local_port(listener);
    constexpr int CONNECTIONS = 3;
    int clients[CONNECTIONS];
    for (int i = 0; i < CONNECTIONS; ++i) {
        clients[i] = test_socket_connect(("127.0.0." + std::to_string(i + 2)).c_str(), port);
        ASSERT_GE(clients[i], 0);
    }
    for (int i = 0; i < CONNECTIONS; ++i) {
        uint8_t ip[4];
        Socket accepted = INVALID_SOCKET_HANDLE;
        for (int tries = 0; tries < 2000 && accepted == INVALID_SOCKET_HANDLE; ++tries) {
            accepted = net_accept(listener, ip);
            if (accepted == INVALID_SOCKET_HANDLE) sleep_one_millisecond();
        }
        ASSERT_NE(accepted, INVALID_SOCKET_HANDLE);
        net_close(accepted);  // the hub's side closes first, as at shutdown
    }
    for (int client : clients) {
        char byte;
        EXPECT_TRUE(test_socket_wait_readable(client, 2000));
        EXPECT_EQ(test_socket_recv(client, &byte, 1), 0);
        test_socket_close(client);
    }
    net_close(listener);
    Socket restarted = open_listener_at(LOOPBACK, port);
    EXPECT_NE(restarted, -1) << "port " << port;
    if (restarted != -1) net_close(restarted);
}

}  // namespace

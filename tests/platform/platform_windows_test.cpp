// What only the Windows half of the platform layer does: the exclusive
// address option on the listener, and CR LF from the raw output call.
#include "files.h"
#include "hub/hub.h"
#include "platform/signals.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

namespace {

// Wine lets no second bind through anyway, so the option itself is checked.
TEST(WindowsListener, HasTheExclusiveAddressOption) {
    static const uint8_t LOOPBACK[4] = {127, 0, 0, 1};
    Socket listener = open_listener_at(LOOPBACK, 0);
    ASSERT_NE(listener, -1);
    BOOL exclusive = FALSE;
    int length = sizeof exclusive;
    SOCKET s = static_cast<SOCKET>(static_cast<intptr_t>(listener));
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&exclusive), &length), 0);
    EXPECT_TRUE(exclusive);
    BOOL reuse = TRUE;
    length = sizeof reuse;
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&reuse), &length), 0);
    EXPECT_FALSE(reuse);
    net_close(listener);
}

// Standard output pointed at a file for the length of one call.
std::string raw_output_of(const char* text, size_t length) {
    std::string path = make_temp_directory("solvantrix-stdout") + "\\out.txt";
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "(cannot create " + path + ")";
    HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, file);
    write_stdout_raw(text, length);
    SetStdHandle(STD_OUTPUT_HANDLE, saved);
    CloseHandle(file);
    std::string out = read_file(path);
    std::error_code error;
    std::filesystem::remove_all(std::filesystem::path(path).parent_path(), error);
    return out;
}

TEST(WindowsOutput, EachLineFeedIsWrittenAsCrLf) {
    struct Case {
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"Shutting down... please wait.\n", "Shutting down... please wait.\r\n"},
        {"WSAStartup failed", "WSAStartup failed"},
        {"a\nb\n\n", "a\r\nb\r\n\r\n"},
        {std::string(3000, 'x') + "\n", std::string(3000, 'x') + "\r\n"},  // beyond the stack buffer
    };
    for (const Case& c : cases) EXPECT_EQ(raw_output_of(c.text.data(), c.text.size()), c.written);
}

}  // namespace

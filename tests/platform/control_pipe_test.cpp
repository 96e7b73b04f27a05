// The control pipe on Windows: who may open it, as read back from the pipe
// itself; a command answered and an announce delivered byte for byte over
// it; the fifth operator turned away; and no pipe without --control.
#include "hub_fixture.h"

#include "hub/bans.h"
#include "hub/control.h"
#include "platform/control.h"
#include "platform/control_windows.h"
#include "platform/service_windows.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

namespace {

// The SID of the account the test runs as, as text.
std::wstring own_sid() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    unsigned char buffer[256];
    DWORD needed = 0;
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &needed));
    CloseHandle(token);
    wchar_t* text = nullptr;
    EXPECT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text));
    std::wstring sid = text;
    LocalFree(text);
    return sid;
}

// The pipe end's access list, as the system gives it back.
std::wstring dacl_text(HANDLE h) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_EQ(GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                              &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    wchar_t* text = nullptr;
    EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                     DACL_SECURITY_INFORMATION, &text, nullptr));
    std::wstring out = text ? text : L"";
    LocalFree(text);
    LocalFree(descriptor);
    return out;
}

// The hub's broadcast as a member receives it: type 7, the text in 64
// bytes and an empty sender in 128, zero-padded.
Bytes broadcast(const std::string& text) {
    Bytes out(1 + 64 + 128, 0);
    out[0] = 0x07;
    memcpy(out.data() + 1, text.data(), text.size());
    return out;
}

std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

TEST(ControlPipeName, PathsMapToPipes) {
    struct Case {
        std::string path;
        std::wstring pipe;
    };
    const Case cases[] = {
        {"solvantrix-hub", L"\\\\.\\pipe\\solvantrix-hub"},
        {"\\\\.\\pipe\\hub-1", L"\\\\.\\pipe\\hub-1"},
        {"/run/solvantrix-hub/control.sock", L"\\\\.\\pipe\\/run/solvantrix-hub/control.sock"},
        {"", L""},
        {"\\\\.\\pipe\\", L""},
        {"a\\b", L""},
        {std::string(201, 'x'), L""},
    };
    for (const Case& c : cases) EXPECT_EQ(control_pipe_name(c.path), c.pipe) << c.path;
}

// A pipe of that name that another program made first is not joined: the
// hub refuses to start (an operator could otherwise reach the other
// program's end and give it the hub's commands).
TEST(ControlPipeTaken, AHubDoesNotShareAPipeSomebodyElseMade) {
    std::string path = "solvantrix-test-taken-" + std::to_string(GetCurrentProcessId());
    HANDLE squatter = CreateNamedPipeW(control_pipe_name(path).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                       PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
    EXPECT_EQ(control_open(path), "--control: '\\\\.\\pipe\\" + path + "': the pipe is that of a running program");
    EXPECT_EQ(control.listener, INVALID_SOCKET_HANDLE);
    CloseHandle(squatter);
}

// The service's pipe: its own SID beside SYSTEM and Administrators, and
// nobody else, as the system reads the text.
TEST(ControlPipeAccess, TheServicesPipeIsForItsSidAndAdministratorsOnly) {
    std::wstring service = L"S-1-5-80-1-2-3-4-5";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(control_pipe_sddl(service).c_str(),
                                                                     SDDL_REVISION_1, &descriptor, nullptr));
    wchar_t* text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                     DACL_SECURITY_INFORMATION, &text, nullptr));
    EXPECT_EQ(narrow(text), "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x12019f;;;S-1-5-80-1-2-3-4-5)");
    LocalFree(text);
    LocalFree(descriptor);
}

class ControlPipeTest : public HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        bans_load();
        path = "solvantrix-test-" + std::to_string(GetCurrentProcessId()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(control_open(path), "");
    }
    void TearDown() override {
        for (Socket s : operators) control_end(s);
        control_shutdown();
        HubFixture::TearDown();
    }

    // An operator's end that never waits, given the pass that accepts it.
    Socket operator_connect() {
        std::string problem;
        Socket s = control_connect(path, 0, problem);
        EXPECT_NE(s, INVALID_SOCKET_HANDLE) << problem;
        operators.push_back(s);
        pass();
        return s;
    }
    std::string read_now(Socket s) {
        std::string out;
        char buffer[4096];
        for (;;) {
            long n = control_recv(s, buffer, sizeof buffer);
            if (n <= 0) return out;
            out.append(buffer, static_cast<size_t>(n));
        }
    }
    std::string command(Socket s, const std::string& line) {
        std::string text = line + "\n";
        EXPECT_EQ(control_send(s, text.data(), text.size()), static_cast<long>(text.size()));
        std::string reply;
        for (int i = 0; i < 200; ++i) {
            pass();
            reply += read_now(s);
            if (reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "\n\n") == 0) break;
        }
        return reply;
    }

    std::string path;
    std::vector<Socket> operators;
};

TEST_F(ControlPipeTest, ThePipeIsForTheHubsAccountAndAdministratorsOnly) {
    EXPECT_EQ(narrow(dacl_text(reinterpret_cast<HANDLE>(static_cast<intptr_t>(control.listener)))),
              "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x12019f;;;" + narrow(own_sid()) + ")");
}

TEST_F(ControlPipeTest, CommandsAreAnsweredAndAnnouncesDeliveredByteForByte) {
    TestClient y = join(1, "Yara", "ABCD12345", client_mac(1), "Alpha");
    TestClient o = login(2, "Omar", "WXYZ98765", client_mac(2));
    y.read_available(20);
    o.read_available(20);
    take_log();
    Socket c = operator_connect();
    EXPECT_EQ(command(c, "show users ABCD12345"),
              "# nickname\tmac\taddress\tgame\tgroup\tsince\n"
              "Yara\t02:00:00:00:00:01\t127.0.0.3\tABCD12345\tAlpha\t1970-01-12T13:46:40Z\n\n");
    EXPECT_EQ(command(c, "announce Back at noon."), "Announced to 1 players.\n\n");
    EXPECT_EQ(y.read_available(20), broadcast("Back at noon."));
    EXPECT_EQ(o.read_available(20), Bytes{});
    char user[256];
    DWORD size = sizeof user;
    ASSERT_TRUE(GetUserNameA(user, &size));
    std::string log = take_log();
    std::string tail = "\\" + std::string(user) + " announced \"Back at noon.\" to 1 players.\n";
    EXPECT_EQ(log.compare(0, 17, "Operator account "), 0) << log;
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail) << log;
}

TEST_F(ControlPipeTest, TheFifthOperatorIsToldAndTurnedAway) {
    std::vector<Socket> four;
    for (int i = 0; i < 4; ++i) four.push_back(operator_connect());
    Socket fifth = operator_connect();
    EXPECT_EQ(read_now(fifth), "error: too many control connections (at most 4)\n\n");
    char b;
    EXPECT_EQ(control_recv(fifth, &b, 1), 0);
    // The four go on being served.
    EXPECT_EQ(command(four[3], "show bans"), command(four[0], "show bans"));
    EXPECT_EQ(take_log(), "");
}

// Replies pile up in the pipe, then in the write in flight, then in the
// connection's buffer, until its cap closes the connection; the hub never
// waits on the reader meanwhile, and takes a new player and operator after.
TEST_F(ControlPipeTest, AReaderThatNeverReadsIsClosedAndTheHubGoesOn) {
    Socket c = operator_connect();
    ASSERT_NE(control.connections[0].socket, INVALID_SOCKET_HANDLE);
    std::string helps;
    for (int i = 0; i < 100; ++i) helps += "help\n";
    int passes = 0;
    while (control.connections[0].socket != INVALID_SOCKET_HANDLE && passes < 2000) {
        control_send(c, helps.data(), helps.size());
        pass();
        ++passes;
    }
    EXPECT_EQ(control.connections[0].socket, INVALID_SOCKET_HANDLE) << "still open after " << passes << " passes";
    TestClient p = connect(1);
    EXPECT_EQ(take_log(), "New Connection from 127.0.0.3.\n");
    Socket d = operator_connect();
    EXPECT_EQ(command(d, "show bans"), "# kind\tvalue\tuntil\treason\n\n");
}

// Lines that are no command get one error line each over the pipe, as over
// a Unix socket, and the pipe stays open: an overlong line (dropped up to its
// end), binary bytes, an unknown word. A player is admitted after them all.
TEST_F(ControlPipeTest, BadLinesGetOneErrorLineAndThePipeStaysOpen) {
    Socket c = operator_connect();
    const std::pair<std::string, std::string> cases[] = {
        {std::string(1025, 'a'), "error: line longer than 1024 bytes\n\n"},
        {std::string(40000, 'b'), "error: line longer than 1024 bytes\n\n"},
        {std::string("show\0info", 9), "error: the line holds a byte that is not text\n\n"},
        {"\x01\x02\x03\xFF", "error: the line holds a byte that is not text\n\n"},
        {"show info\x1B[2J", "error: the line holds a byte that is not text\n\n"},
        {"launch missiles", "error: unknown command 'launch' (try help)\n\n"},
    };
    for (const auto& [line, reply] : cases) {
        SCOPED_TRACE(line.substr(0, 20));
        EXPECT_EQ(command(c, line), reply);
    }
    // A line of exactly 1024 bytes is a line, with its CR LF end.
    EXPECT_EQ(command(c, "announce " + std::string(1014, 'x') + "\r"),
              "error: an announcement has at most 63 bytes, this one 1014\n\n");
    EXPECT_EQ(command(c, "drain off"), "Draining is off.\n\n");
    std::string log = take_log();
    const std::string tail = " turned draining off.\n";
    EXPECT_EQ(log.compare(0, 17, "Operator account "), 0) << log;
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    TestClient p = connect(1);
    EXPECT_EQ(take_log(), "New Connection from 127.0.0.3.\n");
}

// Half a line and then silence: the pipe is closed once 60 seconds of the
// test's clock have passed without a byte, not a second before, and its
// slot takes the next operator.
TEST_F(ControlPipeTest, HalfALineThenSilenceIsClosedAfterSixtySeconds) {
    Socket c = operator_connect();
    const std::string half = "show in";
    ASSERT_EQ(control_send(c, half.data(), half.size()), static_cast<long>(half.size()));
    pass();
    advance_time(59);
    pass();
    EXPECT_NE(control.connections[0].socket, INVALID_SOCKET_HANDLE);
    char b;
    EXPECT_EQ(control_recv(c, &b, 1), CONTROL_NOTHING_YET);
    advance_time(1);
    pass();
    EXPECT_EQ(control.connections[0].socket, INVALID_SOCKET_HANDLE);
    EXPECT_EQ(control_recv(c, &b, 1), 0);
    EXPECT_EQ(take_log(), "");
    Socket next = operator_connect();
    EXPECT_EQ(command(next, "show bans"), "# kind\tvalue\tuntil\treason\n\n");
}

TEST_F(ControlPipeTest, NoPipeOnceTheHubHasShutItOrWithoutControl) {
    control_shutdown();
    std::string problem;
    EXPECT_EQ(control_connect(path, 0, problem), INVALID_SOCKET_HANDLE);
    EXPECT_EQ(problem.find("cannot connect to '\\\\.\\pipe\\" + path + "': "), 0u) << problem;
    EXPECT_EQ(control.listener, INVALID_SOCKET_HANDLE);
    pass();  // a hub without the pipe runs its passes all the same
}

}  // namespace

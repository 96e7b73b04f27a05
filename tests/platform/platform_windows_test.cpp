// What only the Windows half of the platform layer does: the listener's
// address options, and CR LF from the raw output call.
#include "files.h"
#include "hub_fixture.h"
#include "hub/hub.h"
#include "platform/client_io.h"
#include "platform/files.h"
#include "platform/output_windows.h"
#include "platform/service_windows.h"
#include "platform/signals.h"
#include "platform/text_windows.h"
#include "status/status_page.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

namespace {

// Neither address option: SO_REUSEADDR would let another socket share the
// port, SO_EXCLUSIVEADDRUSE would refuse a quick restart (see net.h). Wine
// maps both onto its host's sockets, so the options themselves are checked.
TEST(WindowsListener, HasNeitherAddressOption) {
    static const uint8_t LOOPBACK[4] = {127, 0, 0, 1};
    Socket listener = open_listener_at(LOOPBACK, 0);
    ASSERT_NE(listener, -1);
    SOCKET s = static_cast<SOCKET>(static_cast<intptr_t>(listener));
    for (int option : {SO_EXCLUSIVEADDRUSE, SO_REUSEADDR}) {
        BOOL set = TRUE;
        int length = sizeof set;
        ASSERT_EQ(getsockopt(s, SOL_SOCKET, option, reinterpret_cast<char*>(&set), &length), 0) << option;
        EXPECT_FALSE(set) << option;
    }
    net_close(listener);
}

// The settings of the console that standard input names.
struct ConsoleSettings {
    DWORD mode = 0;
    UINT input_code_page = 0;
    UINT output_code_page = 0;
    bool operator==(const ConsoleSettings&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ConsoleSettings& c) {
    return out << "mode 0x" << std::hex << c.mode << std::dec << ", code pages " << c.input_code_page << "/"
               << c.output_code_page;
}
ConsoleSettings console_settings() {
    ConsoleSettings c;
    EXPECT_TRUE(GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &c.mode));
    c.input_code_page = GetConsoleCP();
    c.output_code_page = GetConsoleOutputCP();
    return c;
}

// Standard input's console mode, into initial; false where standard input
// is no console, which fails a run that was to have one.
bool console_input_mode(HANDLE in, DWORD& initial) {
    if (GetConsoleMode(in, &initial)) return true;
    EXPECT_EQ(getenv("SOLVANTRIX_TEST_CONSOLE"), nullptr) << "standard input is no console";
    return false;
}

// Windows' own default input mode for a new console, QuickEdit on.
const DWORD QUICK_EDIT_DEFAULT = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_INSERT_MODE |
                                 ENABLE_QUICK_EDIT_MODE | ENABLE_EXTENDED_FLAGS;

// That mode and the code pages 437 and 850, none of which a program that
// prepares the console may keep.
bool set_console_to_windows_defaults(HANDLE in) {
    return SetConsoleMode(in, QUICK_EDIT_DEFAULT) && SetConsoleCP(437) && SetConsoleOutputCP(850);
}

// The console that standard input is, as a double-clicked hub has one:
// QuickEdit off while the hub runs (the other input modes kept), UTF-8 both
// ways, and the console's own settings back afterwards. Wine gives a console
// only to a program started on a terminal (make test-windows runs this under
// script(1) with SOLVANTRIX_TEST_CONSOLE=1); elsewhere this is skipped.
TEST(WindowsConsole, QuickEditOffAndUtf8WhileTheProgramRuns) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD initial = 0;
    if (!console_input_mode(in, initial)) GTEST_SKIP() << "standard input is no console";
    printf("the console's input mode as Wine starts the program: 0x%lx, code pages %u/%u\n", initial,
           GetConsoleCP(), GetConsoleOutputCP());
    ASSERT_TRUE(set_console_to_windows_defaults(in));
    const ConsoleSettings before = console_settings();
    ASSERT_EQ(before, (ConsoleSettings{QUICK_EDIT_DEFAULT, 437, 850}));
    console_prepare();
    EXPECT_EQ(console_settings(), (ConsoleSettings{QUICK_EDIT_DEFAULT & ~ENABLE_QUICK_EDIT_MODE, CP_UTF8, CP_UTF8}));
    console_restore();
    EXPECT_EQ(console_settings(), before);
    SetConsoleMode(in, initial);
}

// Typed text as read from the console, read by read, in UTF-8: a surrogate
// pair split between two reads comes out whole, and Ctrl-Z ends input only
// at the start of a line.
TEST(WindowsConsoleText, ReadsBecomeUtf8UntilCtrlZStartsALine) {
    struct Case {
        const char* what;
        std::vector<std::wstring> reads;
        std::string text;
        bool going;
    };
    const Case cases[] = {
        {"letters beyond ASCII", {L"Gr\u00FC\u00DFe\r\n", L"Zo\u00EB\r\n"},
         "Gr\xC3\xBC\xC3\x9F" "e\r\nZo\xC3\xAB\r\n", true},
        {"a pair split between reads", {L"a\xD83D", L"\xDE00" L"b\r\n"}, "a\xF0\x9F\x98\x80" "b\r\n", true},
        {"Ctrl-Z Enter on a line of its own", {L"hi\r\n", L"\x1A\r\n", L"late\r\n"}, "hi\r\n", false},
        {"Ctrl-Z after a line in the same read", {L"hi\r\n\x1A\r\nrest"}, "hi\r\n", false},
        {"Ctrl-Z first of all", {L"\x1A\r\n"}, "", false},
        {"Ctrl-Z within a line is text", {L"a\x1A" L"b\r\n"}, "a\x1A" "b\r\n", true},
    };
    for (const Case& c : cases) {
        ConsoleText state;
        std::string out;
        bool going = true;
        for (const std::wstring& read : c.reads) {
            going = console_text_to_utf8(state, read.data(), read.size(), out);
            if (!going) break;
        }
        EXPECT_EQ(out, c.text) << c.what;
        EXPECT_EQ(going, c.going) << c.what;
    }
}

// The system's text for an error, in UTF-8 and without its line end, and a
// number where the system has none.
TEST(WindowsErrorText, SystemTextWithoutFullStopOrNumber) {
    std::string refused = windows_error_text(WSAECONNREFUSED);
    ASSERT_FALSE(refused.empty());
    EXPECT_NE(refused.back(), '.');
    EXPECT_EQ(refused.find_first_of("\r\n"), std::string::npos) << refused;
    EXPECT_EQ(windows_error_text(0x2FFFFFFF), "error 805306367");
}

// What the console was set to when the handler registered before the
// client's was called (the client's runs first, being the later one).
ConsoleSettings settings_at_ctrl_c;
std::atomic<bool> ctrl_c_seen{false};
BOOL WINAPI keep_the_test_alive(DWORD event) {
    if (event != CTRL_C_EVENT) return FALSE;
    settings_at_ctrl_c = console_settings();
    ctrl_c_seen = true;
    return TRUE;
}

// Ctrl-C in the client before it catches the stop (scan, join, the login)
// ends it through the system's handler, which runs no exit handlers: the
// client's own handler puts the console's settings back first. Needs a
// console, as the test above.
TEST(WindowsConsole, ClientPutsTheConsoleBackOnCtrlC) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD initial = 0;
    if (!console_input_mode(in, initial)) GTEST_SKIP() << "standard input is no console";
    ASSERT_TRUE(set_console_to_windows_defaults(in));
    const ConsoleSettings before = console_settings();
    ASSERT_TRUE(SetConsoleCtrlHandler(keep_the_test_alive, TRUE));
    client_io_prepare_console();
    EXPECT_EQ(console_settings(), (ConsoleSettings{QUICK_EDIT_DEFAULT & ~ENABLE_QUICK_EDIT_MODE, CP_UTF8, CP_UTF8}));
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
    for (int i = 0; i < 200 && !ctrl_c_seen; ++i) Sleep(10);
    ASSERT_TRUE(ctrl_c_seen);
    EXPECT_EQ(settings_at_ctrl_c, before);
    SetConsoleMode(in, initial);
}

// A reader that holds the page open without FILE_SHARE_DELETE (a web
// server, the indexer, antivirus) makes Windows refuse its replacement. The
// page is written late once the reader lets go: at a later pass, and at
// shutdown within the second the last page is retried for.
using WindowsStatusPage = HubFixture;

HANDLE hold_page_open() {
    return CreateFileW(L"www\\status.xml", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST_F(WindowsStatusPage, PageHeldOpenIsWrittenLate) {
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<?xml-stylesheet type=\"text/xsl\" href=\"status.xsl\"?>\r\n";
    const std::string empty_page = head + "<solvantrix usercount=\"0\">\r\n</solvantrix>";
    const std::string one_user = head + "<solvantrix usercount=\"1\">\r\n</solvantrix>";
    ASSERT_EQ(read_file("www/status.xml"), empty_page);
    HANDLE reader = hold_page_open();
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    TestClient a = connect(1);
    EXPECT_TRUE(status_page_refused());
    EXPECT_EQ(read_file("www/status.xml"), empty_page);
    CloseHandle(reader);
    Sleep(STATUS_PAGE_RETRY_MS + 50);
    pass();
    EXPECT_FALSE(status_page_refused());
    EXPECT_EQ(read_file("www/status.xml"), one_user);

    reader = hold_page_open();
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    std::thread let_go([reader] {
        Sleep(300);
        CloseHandle(reader);
    });
    hub_shutdown(listener);
    listener = -1;
    let_go.join();
    EXPECT_FALSE(status_page_refused());
    EXPECT_EQ(read_file("www/status.xml"), empty_page);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator("www")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"status.xml"});
}

// Whether the system renames by handle with POSIX semantics (Windows 10
// 1607 and later on NTFS; not Wine 8, which answers "invalid parameter").
bool renames_with_posix_semantics() {
    HANDLE h = CreateFileW(L"rename-probe", DELETE | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    alignas(FILE_RENAME_INFO) char buffer[sizeof(FILE_RENAME_INFO) + 64] = {};
    FILE_RENAME_INFO* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer);
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    info->FileNameLength = sizeof L"rename-probed" - sizeof(wchar_t);
    memcpy(info->FileName, L"rename-probed", sizeof L"rename-probed");
    BOOL renamed = SetFileInformationByHandle(h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(22), info, sizeof buffer);
    CloseHandle(h);
    DeleteFileW(renamed ? L"rename-probed" : L"rename-probe");
    return renamed;
}

// A reader that shares the page for delete, as web servers and file caches
// open it, never holds up its replacement: the page is rewritten at once
// while the reader still reads the text it opened. Where the system cannot
// rename so, the page falls back to the rename that such a reader blocks
// (the test above).
TEST_F(WindowsStatusPage, PageHeldSharedForDeleteIsRewrittenAtOnce) {
    if (!renames_with_posix_semantics()) GTEST_SKIP() << "this system has no rename by handle with POSIX semantics";
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<?xml-stylesheet type=\"text/xsl\" href=\"status.xsl\"?>\r\n";
    const std::string empty_page = head + "<solvantrix usercount=\"0\">\r\n</solvantrix>";
    const std::string one_user = head + "<solvantrix usercount=\"1\">\r\n</solvantrix>";
    HANDLE reader = CreateFileW(L"www\\status.xml", GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    TestClient a = connect(1);
    EXPECT_FALSE(status_page_refused());
    EXPECT_EQ(read_file("www/status.xml"), one_user);
    char held[256] = {};
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(reader, held, sizeof held - 1, &n, nullptr));
    EXPECT_EQ(std::string(held, n), empty_page);
    CloseHandle(reader);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator("www")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"status.xml"});
}

// A service's output: the same lines with CR LF in stem.log, standard error
// too, readable while the file is in use; past the limit the file turns
// into stem.1.log and the older ones move up, keeping LOG_FILES_KEPT files.
TEST(WindowsLogFile, LinesGoToTheFileWhichTurnsAtItsLimit) {
    std::string dir = make_temp_directory("solvantrix-log");
    std::filesystem::current_path(dir);
    // Three 20-byte lines fit one file of 64 bytes; the fourth begins the next.
    ASSERT_TRUE(output_to_log_file("hub", 64));
    auto line = [](int i) {
        char text[32];
        snprintf(text, sizeof text, "line %02d of the log\n", i);
        return std::string(text);
    };
    auto written = [&](int i) {
        std::string out = line(i);
        return out.substr(0, out.size() - 1) + "\r\n";
    };
    for (int i = 1; i <= 20; ++i) {
        std::string text = line(i);
        if (i % 2) write_stdout_raw(text.data(), text.size());
        else write_stderr_raw(text.data(), text.size());
    }
    // Lines 19 and 20 are in hub.log, 16 to 18 in hub.1.log, ... 7 to 9 in
    // hub.4.log; lines 1 to 6 are gone.
    EXPECT_EQ(read_file("hub.log"), written(19) + written(20));
    for (int generation = 1; generation < LOG_FILES_KEPT; ++generation) {
        int first = 19 - 3 * generation;
        EXPECT_EQ(read_file("hub." + std::to_string(generation) + ".log"),
                  written(first) + written(first + 1) + written(first + 2))
            << generation;
    }
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(".")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"hub.1.log", "hub.2.log", "hub.3.log", "hub.4.log", "hub.log"}));
}

// The numbered lines of the log tests: 20 bytes each with CR LF, so three
// fill a file of 64 bytes.
std::string log_line(int i) {
    char text[32];
    snprintf(text, sizeof text, "line %02d of the log\n", i);
    return text;
}
std::string logged(int first, int last) {
    std::string out;
    for (int i = first; i <= last; ++i) {
        std::string line = log_line(i);
        out += line.substr(0, line.size() - 1) + "\r\n";
    }
    return out;
}
void write_log_lines(int first, int last) {
    for (int i = first; i <= last; ++i) {
        std::string text = log_line(i);
        write_stdout_raw(text.data(), text.size());
    }
}
std::vector<std::string> names_here() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(".")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A reader (a tail tool) that holds hub.log without sharing it for delete
// keeps it from turning: the lines go on into hub.log past its limit, the
// older files stay as they are, and the turn comes once the reader lets go.
// No line is lost.
TEST(WindowsLogFile, FileHeldUnsharedTurnsOnceLetGo) {
    std::filesystem::current_path(make_temp_directory("solvantrix-log-held"));
    ASSERT_TRUE(output_to_log_file("hub", 64));
    write_log_lines(1, 9);
    HANDLE reader = CreateFileW(L"hub.log", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    write_log_lines(10, 14);
    EXPECT_EQ(read_file("hub.log"), logged(7, 14));
    EXPECT_EQ(read_file("hub.1.log"), logged(4, 6));
    EXPECT_EQ(read_file("hub.2.log"), logged(1, 3));
    CloseHandle(reader);
    write_log_lines(15, 15);
    EXPECT_EQ(read_file("hub.log"), logged(15, 15));
    EXPECT_EQ(read_file("hub.1.log"), logged(7, 14));
    EXPECT_EQ(read_file("hub.2.log"), logged(4, 6));
    EXPECT_EQ(read_file("hub.3.log"), logged(1, 3));
    EXPECT_EQ(names_here(), (std::vector<std::string>{"hub.1.log", "hub.2.log", "hub.3.log", "hub.log"}));
}

// Where a directory has taken the name hub.log (the file the hub writes
// was moved away), the lines go on into the file the hub has, under its
// new name, and the standard handles still name that file: no line can
// reach a handle that Windows gave to another file or a socket.
TEST(WindowsLogFile, NoNewFileKeepsTheOldOne) {
    std::filesystem::current_path(make_temp_directory("solvantrix-log-planted"));
    ASSERT_TRUE(output_to_log_file("hub", 64));
    write_log_lines(1, 2);
    ASSERT_TRUE(MoveFileW(L"hub.log", L"moved.log"));
    ASSERT_TRUE(CreateDirectoryW(L"hub.log", nullptr));
    write_log_lines(3, 8);
    const char probe[] = "written to the standard handles\r\n";
    for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        DWORD n = 0;
        EXPECT_TRUE(WriteFile(GetStdHandle(which), probe, sizeof probe - 1, &n, nullptr)) << which;
    }
    EXPECT_EQ(read_file("moved.log"), logged(1, 8) + probe + probe);
    EXPECT_EQ(names_here(), (std::vector<std::string>{"hub.log", "moved.log"}));
    EXPECT_TRUE(std::filesystem::is_empty("hub.log"));
    // Nor does a log that cannot be opened at all take the handles.
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    EXPECT_FALSE(output_to_log_file("hub", 64));
    EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), out);
    EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), out);
}

// A temporary page is hidden while it is written (a leading dot hides
// nothing on Windows), and the page that takes its place is not.
TEST(WindowsReplacement, TemporaryPageIsHiddenAndThePageIsNot) {
    std::string dir = make_temp_directory("solvantrix-hidden");
    std::filesystem::current_path(dir);
    std::filesystem::create_directory("www");
    FileReplacement r;
    ASSERT_TRUE(replacement_begin(r, "www/page.xml"));
    DWORD temp_attributes = GetFileAttributesA(r.temp_path);
    fputs("page\n", r.file);
    EXPECT_EQ(replacement_finish(r, "www/page.xml"), Replaced::Done);
    EXPECT_NE(temp_attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(temp_attributes & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_FALSE(GetFileAttributesA("www/page.xml") & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(read_file("www/page.xml"), "page\r\n");
}

// A service's own SID, as the system derives it from the name: the
// installer's is well known, and case does not matter.
TEST(WindowsServiceSecurity, ServiceSidFromTheName) {
    struct Case {
        const char* name;
        const char* sid;
    };
    const Case cases[] = {
        {"TrustedInstaller", "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"},
        {"trustedinstaller", "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"},
    };
    for (const Case& c : cases) EXPECT_EQ(sid_text(service_sid_of(c.name).data()), c.sid) << c.name;
    EXPECT_NE(sid_text(service_sid_of("SolvantrixTest").data()), sid_text(service_sid_of("SolvantrixTest2").data()));
}

// An access list read from its SDDL text (the form icacls and the SDK use).
struct ParsedAcl {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ACL* acl = nullptr;
    explicit ParsedAcl(const wchar_t* sddl) {
        EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr))
            << GetLastError();
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        if (descriptor) GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted);
    }
    ~ParsedAcl() { LocalFree(descriptor); }
};

// The programs' folder is fit for a service when only administrators (and
// the system) may change what is in it; otherwise the first other writer is
// named. Program Files' own list passes; a folder made under C:\ (where
// Authenticated Users may modify), one a user owns, and one where Users
// may add files do not.
TEST(WindowsServiceSecurity, ProgramFolderWritersOtherThanAdministrators) {
    struct Case {
        const wchar_t* what;
        const wchar_t* sddl;
        const char* writer;
    };
    const Case cases[] = {
        {L"Program Files",
         L"D:PAI(A;;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
         L"(A;CIIO;GA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)(A;;0x1301bf;;;SY)"
         L"(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)"
         L"(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;AC)(A;OICIIO;GXGR;;;AC)",
         ""},
        {L"a folder under C:\\",
         L"D:AI(A;OICIID;FA;;;BA)(A;OICIID;FA;;;SY)(A;OICIID;0x1200a9;;;BU)(A;ID;0x1301bf;;;AU)", "S-1-5-11"},
        {L"a user's own folder", L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1-2-3-1001)",
         "S-1-5-21-1-2-3-1001"},
        {L"Users may add files", L"D:(A;OICI;FA;;;BA)(A;CI;0x100004;;;BU)", "S-1-5-32-545"},
        {L"LOCAL SERVICE may write", L"D:(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;LS)", "S-1-5-19"},
        {L"read and run for everyone", L"D:(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;WD)", ""},
    };
    for (const Case& c : cases) {
        ParsedAcl parsed(c.sddl);
        ASSERT_NE(parsed.acl, nullptr) << c.what;
        EXPECT_EQ(folder_writer_not_administrator(parsed.acl), c.writer) << c.what;
    }
}

// The access list a service's folders get: protected (nothing above it is
// inherited), everything inherited by what is inside, SYSTEM and
// Administrators full control, Users read and run, and only the service's
// own SID modify, on its data folder; the programs' folder gives the
// service nothing, and passes the check above.
TEST(WindowsServiceSecurity, FolderAccessListGivesOnlyTheServiceModify) {
    std::vector<unsigned char> service = service_sid_of("SolvantrixTest");
    const std::string service_text = sid_text(service.data());
    struct Case {
        const void* service_sid;
        std::vector<std::string> entries;
    };
    const Case cases[] = {
        {service.data(),
         {"S-1-5-18 0x10000000 0x3", "S-1-5-32-544 0x10000000 0x3", "S-1-5-32-545 0x1200a9 0x3",
          service_text + " 0x1301bf 0x3"}},
        {nullptr, {"S-1-5-18 0x10000000 0x3", "S-1-5-32-544 0x10000000 0x3", "S-1-5-32-545 0x1200a9 0x3"}},
    };
    for (const Case& c : cases) {
        ACL* acl = service_folder_acl(c.service_sid);
        ASSERT_NE(acl, nullptr);
        std::vector<std::string> entries;
        for (DWORD i = 0; i < acl->AceCount; ++i) {
            ACCESS_ALLOWED_ACE* ace = nullptr;
            ASSERT_TRUE(GetAce(acl, i, reinterpret_cast<void**>(&ace)));
            ASSERT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
            char rest[48];
            snprintf(rest, sizeof rest, " 0x%lx 0x%x", ace->Mask, ace->Header.AceFlags);
            entries.push_back(sid_text(&ace->SidStart) + rest);
        }
        std::sort(entries.begin(), entries.end());
        std::vector<std::string> expected = c.entries;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(entries, expected);
        if (!c.service_sid) {
            EXPECT_EQ(folder_writer_not_administrator(acl), "");
        }
        LocalFree(acl);
    }
}

// A service's setting as the manager keeps it; false where this manager
// keeps no such setting (Wine's lacks some), said on standard output.
bool query_setting(SC_HANDLE service, DWORD level, std::vector<unsigned char>& out, const char* what) {
    DWORD needed = 0;
    QueryServiceConfig2W(service, level, nullptr, 0, &needed);
    if (GetLastError() == ERROR_INVALID_LEVEL) {
        printf("this service manager keeps no %s\n", what);
        return false;
    }
    out.assign(needed > 0 ? needed : 1, 0);
    EXPECT_TRUE(QueryServiceConfig2W(service, level, out.data(), needed, &needed)) << what << " " << GetLastError();
    return true;
}

// Whom a folder's access list lets do what, as "SID 0xMASK", and whether it
// is protected; false where the file system keeps no list that was set
// (Wine makes one up from the file's mode).
bool folder_entries(const std::wstring& folder, std::vector<std::string>& entries) {
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_EQ(GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                                    nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        if (!GetAce(acl, i, reinterpret_cast<void**>(&ace)) || ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        char mask[16];
        snprintf(mask, sizeof mask, " 0x%lx", ace->Mask);
        entries.push_back(sid_text(&ace->SidStart) + mask);
    }
    LocalFree(descriptor);
    return (control & SE_DACL_PROTECTED) != 0;
}

// The service make test-windows installs (SOLVANTRIX_TEST_SERVICE names
// it), as the manager and the file system keep it: started at boot as LOCAL
// SERVICE with its data folder on its command line, the system's time at
// shutdown beyond the stop hint, its own SID, restarts after any failure;
// the data folder its SID's to change, the programs' folder not.
TEST(WindowsServiceInstalled, ConfigurationAndRights) {
    const char* name = getenv("SOLVANTRIX_TEST_SERVICE");
    if (!name) GTEST_SKIP() << "no service installed to read (make test-windows installs one)";
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service = OpenServiceW(manager, utf16_of(name).c_str(), SERVICE_QUERY_CONFIG);
    ASSERT_NE(service, nullptr) << GetLastError();
    std::vector<unsigned char> buffer(8192);
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                                    static_cast<DWORD>(buffer.size()), &needed));
    const QUERY_SERVICE_CONFIGW* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(utf8_of(config->lpServiceStartName), "NT AUTHORITY\\LocalService");
    const std::wstring data = service_data_folder(name);
    const std::wstring command = config->lpBinaryPathName;
    EXPECT_NE(command.find(L" --run-service --name " + utf16_of(name) + L" --data-dir \"" + data + L"\""),
              std::wstring::npos)
        << utf8_of(command);

    std::vector<unsigned char> setting;
    ASSERT_TRUE(query_setting(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, setting, "preshutdown timeout"));
    EXPECT_EQ(reinterpret_cast<SERVICE_PRESHUTDOWN_INFO*>(setting.data())->dwPreshutdownTimeout, 20000u);
    if (query_setting(service, SERVICE_CONFIG_SERVICE_SID_INFO, setting, "SID type")) {
        EXPECT_EQ(reinterpret_cast<SERVICE_SID_INFO*>(setting.data())->dwServiceSidType,
                  static_cast<DWORD>(SERVICE_SID_TYPE_UNRESTRICTED));
    }
    if (query_setting(service, SERVICE_CONFIG_FAILURE_ACTIONS, setting, "failure actions")) {
        const SERVICE_FAILURE_ACTIONSW* failure = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(setting.data());
        EXPECT_EQ(failure->dwResetPeriod, 86400u);
        std::vector<std::pair<int, DWORD>> actions;
        for (DWORD i = 0; i < failure->cActions; ++i)
            actions.emplace_back(failure->lpsaActions[i].Type, failure->lpsaActions[i].Delay);
        EXPECT_EQ(actions, (std::vector<std::pair<int, DWORD>>{
                               {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 30000}, {SC_ACTION_RESTART, 60000}}));
    }
    if (query_setting(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, setting, "failure actions flag")) {
        EXPECT_TRUE(reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(setting.data())->fFailureActionsOnNonCrashFailures);
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);

    for (const wchar_t* file : {L"\\database.db", L"\\www\\index.html", L"\\www\\status.xsl"})
        EXPECT_NE(GetFileAttributesW((data + file).c_str()), INVALID_FILE_ATTRIBUTES) << utf8_of(data + file);
    const std::string service_sid = sid_text(service_sid_of(name).data());
    std::vector<std::string> entries;
    if (!folder_entries(data, entries)) {
        printf("this file system keeps no access list that was set\n");
        return;
    }
    EXPECT_NE(std::find(entries.begin(), entries.end(), service_sid + " 0x1301bf"), entries.end());
    const char* programs = getenv("SOLVANTRIX_TEST_SERVICE_PROGRAMS");
    ASSERT_NE(programs, nullptr);
    std::vector<std::string> program_entries;
    folder_entries(utf16_of(programs), program_entries);
    for (const std::string& e : program_entries) {
        EXPECT_EQ(e.rfind(service_sid, 0), std::string::npos) << e;
        EXPECT_EQ(e.rfind("S-1-5-19 ", 0), std::string::npos) << e;
    }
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

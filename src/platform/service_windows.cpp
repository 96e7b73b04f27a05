// The hub as a Windows service. The Service Control Manager's calls live in
// advapi32, which is loaded here at run time only: the hub's own import list
// stays KERNEL32, msvcrt and WS2_32, whatever it is started for.
//
// The service runs as LOCAL SERVICE with a SID of its own, which may change
// its data folder (%ProgramData%\Solvantrix Hub\NAME: the catalogue, www\,
// the log) and nothing else; the folder of the programs, which the service
// starts at every boot, is for administrators to change only.
#include "platform/service.h"

#include "platform/output_windows.h"
#include "platform/service_windows.h"
#include "platform/signals.h"
#include "platform/system_library_windows.h"
#include "platform/text_windows.h"

#include <aclapi.h>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <windows.h>
#include <winsvc.h>

namespace {

struct ServiceCalls {
    decltype(&OpenSCManagerW) open_manager = nullptr;
    decltype(&CreateServiceW) create_service = nullptr;
    decltype(&OpenServiceW) open_service = nullptr;
    decltype(&DeleteService) delete_service = nullptr;
    decltype(&CloseServiceHandle) close_handle = nullptr;
    decltype(&ControlService) control_service = nullptr;
    decltype(&QueryServiceStatus) query_status = nullptr;
    decltype(&QueryServiceConfigW) query_config = nullptr;
    decltype(&ChangeServiceConfig2W) change_config = nullptr;
    decltype(&StartServiceCtrlDispatcherW) dispatch = nullptr;
    decltype(&RegisterServiceCtrlHandlerExW) register_handler = nullptr;
    decltype(&SetServiceStatus) set_status = nullptr;
    decltype(&CreateWellKnownSid) well_known_sid = nullptr;
    decltype(&GetNamedSecurityInfoW) get_security = nullptr;
    decltype(&SetEntriesInAclW) add_to_acl = nullptr;
    decltype(&SetNamedSecurityInfoW) set_security = nullptr;
    decltype(&RegisterEventSourceW) open_event_log = nullptr;
    decltype(&ReportEventW) report_event = nullptr;
    decltype(&DeregisterEventSource) close_event_log = nullptr;
};
ServiceCalls calls;

bool load_service_calls() {
    static bool loaded = false;
    if (loaded) return true;
    HMODULE a = system_library(L"advapi32.dll");
    if (!a) return false;
    loaded = look_up(a, "OpenSCManagerW", calls.open_manager) && look_up(a, "CreateServiceW", calls.create_service) &&
             look_up(a, "OpenServiceW", calls.open_service) && look_up(a, "DeleteService", calls.delete_service) &&
             look_up(a, "CloseServiceHandle", calls.close_handle) &&
             look_up(a, "ControlService", calls.control_service) &&
             look_up(a, "QueryServiceStatus", calls.query_status) &&
             look_up(a, "QueryServiceConfigW", calls.query_config) &&
             look_up(a, "ChangeServiceConfig2W", calls.change_config) &&
             look_up(a, "StartServiceCtrlDispatcherW", calls.dispatch) &&
             look_up(a, "RegisterServiceCtrlHandlerExW", calls.register_handler) &&
             look_up(a, "SetServiceStatus", calls.set_status) &&
             look_up(a, "CreateWellKnownSid", calls.well_known_sid) &&
             look_up(a, "GetNamedSecurityInfoW", calls.get_security) &&
             look_up(a, "SetEntriesInAclW", calls.add_to_acl) &&
             look_up(a, "SetNamedSecurityInfoW", calls.set_security) &&
             look_up(a, "RegisterEventSourceW", calls.open_event_log) &&
             look_up(a, "ReportEventW", calls.report_event) &&
             look_up(a, "DeregisterEventSource", calls.close_event_log);
    return loaded;
}

const char* const NO_MANAGER = "cannot reach the service manager: advapi32.dll is missing";

// The full path of this program, and the folder it is in.
std::wstring program_path() {
    std::wstring path(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    return path;
}

std::wstring folder_of(const std::wstring& path) {
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

// A drive's root or a share's, where everything of the machine's users is.
bool is_volume_root(const std::wstring& folder) {
    wchar_t volume[MAX_PATH];
    if (!GetVolumePathNameW(folder.c_str(), volume, MAX_PATH)) return folder.size() <= 3;
    std::wstring root = volume;
    while (!root.empty() && (root.back() == L'\\' || root.back() == L'/')) root.pop_back();
    std::wstring given = folder;
    while (!given.empty() && (given.back() == L'\\' || given.back() == L'/')) given.pop_back();
    return _wcsicmp(root.c_str(), given.c_str()) == 0;
}

// Whether folder is inside, or is, outer (names compared as Windows does,
// without case).
bool holds(const std::wstring& outer, const std::wstring& folder) {
    if (folder.size() < outer.size() || _wcsnicmp(folder.c_str(), outer.c_str(), outer.size()) != 0) return false;
    return folder.size() == outer.size() || folder[outer.size()] == L'\\' || folder[outer.size()] == L'/';
}

// The manager, asked for the rights the operation needs.
SC_HANDLE open_manager(DWORD access, const char* doing, std::string& problem) {
    SC_HANDLE manager = calls.open_manager(nullptr, nullptr, access);
    if (manager) return manager;
    DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED)
        problem = std::string(doing) + " a service needs an administrator: run it from a Command Prompt opened with "
                                       "\"Run as administrator\"";
    else
        problem = "cannot open the service manager: " + windows_error_text(error);
    return nullptr;
}

// SHA-1 (FIPS 180-4), for the service SID only.
void sha1(const unsigned char* data, size_t length, unsigned char digest[20]) {
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::vector<unsigned char> m(data, data + length);
    m.push_back(0x80);
    while (m.size() % 64 != 56) m.push_back(0);
    uint64_t bits = static_cast<uint64_t>(length) * 8;
    for (int i = 7; i >= 0; --i) m.push_back(static_cast<unsigned char>(bits >> (i * 8)));
    auto rotl = [](uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
    for (size_t block = 0; block < m.size(); block += 64) {
        uint32_t w[80];
        for (int t = 0; t < 16; ++t)
            w[t] = uint32_t(m[block + 4 * t]) << 24 | uint32_t(m[block + 4 * t + 1]) << 16 |
                   uint32_t(m[block + 4 * t + 2]) << 8 | uint32_t(m[block + 4 * t + 3]);
        for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int t = 0; t < 80; ++t) {
            uint32_t f = t < 20   ? (b & c) | (~b & d)
                         : t < 60 && t >= 40 ? (b & c) | (b & d) | (c & d)
                                             : b ^ c ^ d;
            uint32_t k = t < 20 ? 0x5A827999 : t < 40 ? 0x6ED9EBA1 : t < 60 ? 0x8F1BBCDC : 0xCA62C1D6;
            uint32_t next = rotl(a, 5) + f + e + k + w[t];
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = next;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<unsigned char>(h[i] >> (24 - 8 * j));
}

// A SID of authority NT (5) and the given sub-authorities, as its bytes.
std::vector<unsigned char> nt_sid(std::initializer_list<uint32_t> sub_authorities) {
    std::vector<unsigned char> sid = {1, static_cast<unsigned char>(sub_authorities.size()), 0, 0, 0, 0, 0, 5};
    for (uint32_t s : sub_authorities)
        for (int i = 0; i < 4; ++i) sid.push_back(static_cast<unsigned char>(s >> (8 * i)));
    return sid;
}

size_t sid_length(const void* sid) { return 8 + 4 * static_cast<size_t>(static_cast<const unsigned char*>(sid)[1]); }

bool same_sid(const void* a, const std::vector<unsigned char>& b) {
    return sid_length(a) == b.size() && memcmp(a, b.data(), b.size()) == 0;
}

// Who may change the programs' folder: SYSTEM, Administrators, the
// installer's TrustedInstaller, and CREATOR OWNER (which only hands the
// rights of whoever creates a file to that file).
bool may_write_programs(const void* sid) {
    static const std::vector<unsigned char> allowed[] = {
        nt_sid({18}),
        nt_sid({32, 544}),
        nt_sid({80, 956008885, 3418522649, 1831038044, 1853292631, 2271478464}),
        {1, 1, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0},
    };
    for (const auto& s : allowed)
        if (same_sid(sid, s)) return true;
    return false;
}

// Rights that let a holder replace, remove or re-permission what is there.
const ACCESS_MASK WRITE_RIGHTS = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                 WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;

// What the running service tells the manager, and from which threads.
struct Running {
    std::wstring name;
    std::wstring data;  // the data folder
    ServiceBody body = nullptr;
    int status = 0;
    SERVICE_STATUS_HANDLE handle = nullptr;
    std::atomic<bool> stop_delivered{false};
    std::atomic<DWORD> system_error{0};  // the error the hub ends with, if any
    SRWLOCK lock = SRWLOCK_INIT;         // one report at a time
    DWORD checkpoint = 0;
    bool stopped = false;  // SERVICE_STOPPED told: nothing more to tell
};
Running running;

// Time the manager is told each step may take: starting, and the orderly
// shutdown of up to 1024 users with the last page's retries. The system
// waits this long at shutdown (the preshutdown timeout) before it ends the
// service, with some room to spare.
const DWORD START_WAIT_HINT_MS = 10000;
const DWORD STOP_WAIT_HINT_MS = 15000;
const DWORD PRESHUTDOWN_TIMEOUT_MS = STOP_WAIT_HINT_MS + 5000;

// exit_status 0 is a clean stop; a system error, when the hub ended on one,
// is told as it is (net start and the event log then name it); any other
// status as the service's own code.
void report(DWORD state, int exit_status, DWORD wait_hint) {
    AcquireSRWLockExclusive(&running.lock);
    if (!running.stopped) {
        SERVICE_STATUS status{};
        status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        status.dwCurrentState = state;
        if (state == SERVICE_RUNNING)
            status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;
        if (exit_status != 0 && running.system_error != 0) {
            status.dwWin32ExitCode = running.system_error;
        } else if (exit_status != 0) {
            status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
            status.dwServiceSpecificExitCode = static_cast<DWORD>(exit_status);
        }
        status.dwWaitHint = wait_hint;
        status.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : ++running.checkpoint;
        running.stopped = state == SERVICE_STOPPED;
        calls.set_status(running.handle, &status);
    }
    ReleaseSRWLockExclusive(&running.lock);
}

// While the orderly shutdown goes on, the manager hears of it every second,
// so that it does not take a long one for a hung service.
DWORD WINAPI report_stopping(void*) {
    for (;;) {
        AcquireSRWLockShared(&running.lock);
        bool stopped = running.stopped;
        ReleaseSRWLockShared(&running.lock);
        if (stopped) return 0;
        report(SERVICE_STOP_PENDING, 0, STOP_WAIT_HINT_MS);
        Sleep(1000);
    }
}

// A stop request and the system's shutdown are the stop signal, once.
DWORD WINAPI on_control(DWORD control, DWORD, void*, void*) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
        if (!running.stop_delivered.exchange(true)) {
            HANDLE reporter = CreateThread(nullptr, 0, report_stopping, nullptr, 0, nullptr);
            if (reporter) CloseHandle(reporter);
            else report(SERVICE_STOP_PENDING, 0, STOP_WAIT_HINT_MS);
            signals_deliver(SIGTERM);
        }
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// Before the log is open, the event log is the one place to say why the
// service could not start.
void report_to_event_log(const std::wstring& text) {
    HANDLE source = calls.open_event_log(nullptr, running.name.c_str());
    if (!source) return;
    const wchar_t* strings[] = {text.c_str()};
    calls.report_event(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
    calls.close_event_log(source);
}

// Stops before the hub runs, with the system's error as the exit code.
void stop_on_error(const std::wstring& doing, DWORD error) {
    report_to_event_log(running.name + L": cannot " + doing + L": " + utf16_of(windows_error_text(error)));
    running.system_error = error;
    running.status = 1;
    report(SERVICE_STOPPED, 1, 0);
}

void WINAPI service_main(DWORD, LPWSTR*) {
    running.handle = calls.register_handler(running.name.c_str(), on_control, nullptr);
    if (!running.handle) return;
    report(SERVICE_START_PENDING, 0, START_WAIT_HINT_MS);
    // The manager starts services in the system folder; the hub's files are
    // in its data folder.
    const std::wstring& data = running.data;
    if (data.empty() || !SetCurrentDirectoryW(data.c_str())) {
        stop_on_error(L"enter the data folder " + data, data.empty() ? ERROR_ENVVAR_NOT_FOUND : GetLastError());
        return;
    }
    signals_ignore_session_events();
    if (!output_to_log_file(utf8_of(running.name).c_str())) {
        stop_on_error(L"open the log " + running.name + L".log in " + data, GetLastError());
        return;
    }
    running.status = running.body();
    report(SERVICE_STOPPED, running.status, 0);
}

// Sets the access list of path; protected, so that nothing above it is
// inherited.
std::string set_folder_acl(const std::wstring& path, ACL* acl) {
    if (!acl) return windows_error_text(GetLastError());
    DWORD rc = calls.set_security(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  acl, nullptr);
    LocalFree(acl);
    return rc == ERROR_SUCCESS ? "" : windows_error_text(rc);
}

// The programs' folder is for administrators to change: a folder that
// others may write in (one made under C:\, Downloads) gets the protected
// access list; a drive's root is refused.
std::string protect_program_folder(const std::wstring& folder) {
    if (is_volume_root(folder))
        return "the programs are in the root of a drive, " + utf8_of(folder) +
               ": put their folder under C:\\Program Files first";
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD rc = calls.get_security(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                                  nullptr, &descriptor);
    if (rc != ERROR_SUCCESS) return "cannot read who may change " + utf8_of(folder) + ": " + windows_error_text(rc);
    bool others_may_write = !acl || !folder_writer_not_administrator(acl).empty();
    LocalFree(descriptor);
    if (!others_may_write) return "";
    std::string problem = set_folder_acl(folder, service_folder_acl(nullptr));
    if (!problem.empty()) return "cannot keep others from changing " + utf8_of(folder) + ": " + problem;
    return "";
}

// Copies what the hub needs from the programs' folder into the data folder,
// where it is missing: the catalogue and the www\ files.
std::string fill_data_folder(const std::wstring& data, const std::wstring& programs) {
    for (const wchar_t* folder : {L"", L"\\www"}) {
        std::wstring path = data + folder;
        if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            return "cannot make " + utf8_of(path) + ": " + windows_error_text(GetLastError());
    }
    for (const wchar_t* file : {L"\\database.db", L"\\www\\index.html", L"\\www\\status.xsl"}) {
        if (CopyFileW((programs + file).c_str(), (data + file).c_str(), TRUE) || GetLastError() == ERROR_FILE_EXISTS)
            continue;
        return "cannot copy " + utf8_of(programs + file) + " to " + utf8_of(data + file) + ": " +
               windows_error_text(GetLastError());
    }
    return "";
}

// Makes %ProgramData%\Solvantrix Hub and the service's folder in it.
std::string make_data_folder(const std::wstring& data) {
    std::wstring parent = folder_of(data);
    if (!CreateDirectoryW(parent.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return "cannot make " + utf8_of(parent) + ": " + windows_error_text(GetLastError());
    return "";
}

// Removes every entry of sid from path's access list (what an install
// granted); nothing when the folder is gone.
void revoke_from_folder(const std::wstring& path, const std::vector<unsigned char>& sid) {
    PACL old_acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (calls.get_security(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old_acl,
                           nullptr, &descriptor) != ERROR_SUCCESS)
        return;
    EXPLICIT_ACCESS_W access{};
    access.grfAccessMode = REVOKE_ACCESS;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(const_cast<unsigned char*>(sid.data()));
    PACL new_acl = nullptr;
    if (calls.add_to_acl(1, &access, old_acl, &new_acl) == ERROR_SUCCESS)
        calls.set_security(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                           nullptr, new_acl, nullptr);
    LocalFree(new_acl);
    LocalFree(descriptor);
}

// The service's own SID, failure actions (a restart after 5 s, 30 s and
// 60 s, also when the hub exits with an error rather than crashes, counted
// afresh after a day) and the time the system grants it at shutdown.
std::string configure_service(SC_HANDLE service, const std::wstring& programs) {
    std::wstring about = L"Matchmaking hub for networked multiplayer games, in " + programs;
    SERVICE_DESCRIPTIONW description{about.data()};
    SERVICE_SID_INFO sid_info{SERVICE_SID_TYPE_UNRESTRICTED};
    SC_ACTION restarts[] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 30000}, {SC_ACTION_RESTART, 60000}};
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = 24 * 60 * 60;
    failure.cActions = sizeof restarts / sizeof restarts[0];
    failure.lpsaActions = restarts;
    SERVICE_FAILURE_ACTIONS_FLAG on_errors{TRUE};
    SERVICE_PRESHUTDOWN_INFO preshutdown{PRESHUTDOWN_TIMEOUT_MS};
    struct Setting {
        DWORD level;
        void* info;
        const char* what;
    };
    const Setting settings[] = {
        {SERVICE_CONFIG_DESCRIPTION, &description, "its description"},
        {SERVICE_CONFIG_SERVICE_SID_INFO, &sid_info, "its own SID"},
        {SERVICE_CONFIG_FAILURE_ACTIONS, &failure, "its restarts after a failure"},
        {SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &on_errors, "its restarts after an error"},
        {SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown, "its time at shutdown"},
    };
    for (const Setting& s : settings) {
        if (calls.change_config(service, s.level, s.info)) continue;
        DWORD error = GetLastError();
        if (error != ERROR_INVALID_LEVEL) return std::string("cannot set ") + s.what + ": " + windows_error_text(error);
        // Every Windows since Vista has them all; Wine's manager lacks some.
        std::string line = std::string("solvantrix-hub: this service manager keeps no setting for ") + s.what +
                           "; the service runs without it\n";
        write_stderr_raw(line.data(), line.size());
    }
    return "";
}

// The data folder as given (made absolute), or the default.
std::wstring data_folder_for(const std::string& name, const std::string& given) {
    if (given.empty()) return service_data_folder(name);
    wchar_t full[MAX_PATH];
    DWORD n = GetFullPathNameW(utf16_of(given).c_str(), MAX_PATH, full, nullptr);
    return n == 0 || n >= MAX_PATH ? L"" : full;
}

// The data folder an installed service was given, from its command line.
std::wstring installed_data_folder(SC_HANDLE service) {
    DWORD needed = 0;
    calls.query_config(service, nullptr, 0, &needed);
    std::vector<unsigned char> buffer(needed > 0 ? needed : 1);
    QUERY_SERVICE_CONFIGW* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!calls.query_config(service, config, needed, &needed) || !config->lpBinaryPathName) return L"";
    std::wstring command = config->lpBinaryPathName;
    const std::wstring option = L" --data-dir \"";
    size_t start = command.find(option);
    if (start == std::wstring::npos) return L"";
    start += option.size();
    size_t end = command.find(L'"', start);
    return end == std::wstring::npos ? L"" : command.substr(start, end - start);
}

// The service's data folder, filled and given to the service's SID.
std::string prepare_data_folder(const std::string& name, const std::wstring& data, const std::wstring& programs) {
    std::string problem = make_data_folder(data);
    if (problem.empty()) problem = fill_data_folder(data, programs);
    if (!problem.empty()) return problem;
    std::vector<unsigned char> sid = service_sid_of(name);
    problem = set_folder_acl(data, service_folder_acl(sid.data()));
    if (!problem.empty()) return "cannot give the service " + utf8_of(data) + ": " + problem;
    return "";
}

}  // namespace

std::vector<unsigned char> service_sid_of(const std::string& name) {
    std::wstring upper;
    for (char c : name) upper += static_cast<wchar_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    std::vector<unsigned char> bytes;
    for (wchar_t c : upper) {
        bytes.push_back(static_cast<unsigned char>(c & 0xFF));
        bytes.push_back(static_cast<unsigned char>(c >> 8));
    }
    unsigned char digest[20];
    sha1(bytes.data(), bytes.size(), digest);
    uint32_t part[5];
    for (int i = 0; i < 5; ++i)
        part[i] = uint32_t(digest[4 * i]) | uint32_t(digest[4 * i + 1]) << 8 | uint32_t(digest[4 * i + 2]) << 16 |
                  uint32_t(digest[4 * i + 3]) << 24;
    return nt_sid({80, part[0], part[1], part[2], part[3], part[4]});
}

std::string sid_text(const void* sid) {
    const unsigned char* s = static_cast<const unsigned char*>(sid);
    uint64_t authority = 0;
    for (int i = 2; i < 8; ++i) authority = authority << 8 | s[i];
    char text[16 + 11 * 15];
    int n = snprintf(text, sizeof text, "S-%u-%llu", s[0], static_cast<unsigned long long>(authority));
    for (int i = 0; i < s[1] && i < 15 && n > 0 && static_cast<size_t>(n) < sizeof text; ++i) {
        const unsigned char* p = s + 8 + 4 * i;
        n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "-%lu",
                      static_cast<unsigned long>(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24));
    }
    return text;
}

std::string folder_writer_not_administrator(const ACL* acl) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(acl) + sizeof(ACL);
    for (WORD i = 0; i < acl->AceCount; ++i) {
        const ACE_HEADER* header = reinterpret_cast<const ACE_HEADER*>(p);
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            const ACCESS_ALLOWED_ACE* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(p);
            if ((ace->Mask & WRITE_RIGHTS) != 0 && !may_write_programs(&ace->SidStart)) return sid_text(&ace->SidStart);
        }
        p += header->AceSize;
    }
    return "";
}

ACL* service_folder_acl(const void* service_sid) {
    if (!load_service_calls()) return nullptr;
    BYTE system[SECURITY_MAX_SID_SIZE];
    BYTE administrators[SECURITY_MAX_SID_SIZE];
    BYTE users[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof system;
    bool made = calls.well_known_sid(WinLocalSystemSid, nullptr, system, &size);
    size = sizeof administrators;
    made = made && calls.well_known_sid(WinBuiltinAdministratorsSid, nullptr, administrators, &size);
    size = sizeof users;
    made = made && calls.well_known_sid(WinBuiltinUsersSid, nullptr, users, &size);
    if (!made) return nullptr;
    struct Grant {
        const void* sid;
        DWORD rights;
    };
    const Grant grants[] = {
        {system, GENERIC_ALL},
        {administrators, GENERIC_ALL},
        {users, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE},
        {service_sid, FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE},
    };
    EXPLICIT_ACCESS_W access[4] = {};
    ULONG count = 0;
    for (const Grant& g : grants) {
        if (!g.sid) continue;
        EXPLICIT_ACCESS_W& a = access[count++];
        a.grfAccessPermissions = g.rights;
        a.grfAccessMode = SET_ACCESS;
        a.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
        a.Trustee.TrusteeForm = TRUSTEE_IS_SID;
        a.Trustee.ptstrName = reinterpret_cast<LPWSTR>(const_cast<void*>(g.sid));
    }
    PACL acl = nullptr;
    if (calls.add_to_acl(count, access, nullptr, &acl) != ERROR_SUCCESS) return nullptr;
    return acl;
}

// Expanded: a service's environment may hold it as "%SystemDrive%\ProgramData".
std::wstring service_data_folder(const std::string& name) {
    wchar_t value[MAX_PATH];
    wchar_t base[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"ProgramData", value, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return L"";
    n = ExpandEnvironmentStringsW(value, base, MAX_PATH);
    if (n == 0 || n > MAX_PATH) return L"";
    return std::wstring(base) + L"\\Solvantrix Hub\\" + utf16_of(name);
}

bool service_supported() { return true; }

std::string service_install(const std::string& name, const std::string& data_dir,
                            const std::vector<std::string>& hub_words) {
    if (!load_service_calls()) return NO_MANAGER;
    std::string problem;
    SC_HANDLE manager = open_manager(SC_MANAGER_CREATE_SERVICE, "installing", problem);
    if (!manager) return problem;
    std::wstring program = program_path();
    std::wstring programs = folder_of(program);
    std::wstring data = data_folder_for(name, data_dir);
    if (data.empty()) problem = "cannot find the folder for the service's data: give one with --data-dir";
    else if (is_volume_root(data)) problem = "the service's data folder cannot be the root of a drive";
    else if (holds(data, programs))
        problem = "the service's data folder cannot hold the programs, which it may not change";
    else problem = protect_program_folder(programs);
    if (!problem.empty()) {
        calls.close_handle(manager);
        return problem;
    }
    // Names and options are checked words without spaces or quotes.
    std::wstring command =
        L"\"" + program + L"\" --run-service --name " + utf16_of(name) + L" --data-dir \"" + data + L"\"";
    for (const std::string& word : hub_words) command += L" " + utf16_of(word);
    std::wstring display = L"Solvantrix Hub (" + utf16_of(name) + L")";
    SC_HANDLE service = calls.create_service(manager, utf16_of(name).c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                             SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                             command.c_str(), nullptr, nullptr, nullptr,
                                             L"NT AUTHORITY\\LocalService", nullptr);
    if (!service) {
        DWORD error = GetLastError();
        calls.close_handle(manager);
        if (error == ERROR_SERVICE_EXISTS) return "a service named " + name + " exists already";
        return "cannot install the service " + name + ": " + windows_error_text(error);
    }
    problem = configure_service(service, programs);
    if (problem.empty()) problem = prepare_data_folder(name, data, programs);
    // Half an install is none: the service goes again.
    if (!problem.empty()) calls.delete_service(service);
    calls.close_handle(service);
    calls.close_handle(manager);
    if (!problem.empty()) return "cannot install the service " + name + ": " + problem;
    return "";
}

std::string service_remove(const std::string& name) {
    if (!load_service_calls()) return NO_MANAGER;
    std::string problem;
    SC_HANDLE manager = open_manager(SC_MANAGER_CONNECT, "removing", problem);
    if (!manager) return problem;
    SC_HANDLE service = calls.open_service(manager, utf16_of(name).c_str(),
                                           SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG | DELETE);
    if (!service) {
        DWORD error = GetLastError();
        calls.close_handle(manager);
        if (error == ERROR_SERVICE_DOES_NOT_EXIST) return "there is no service named " + name;
        if (error == ERROR_ACCESS_DENIED)
            return "removing a service needs an administrator: run it from a Command Prompt opened with "
                   "\"Run as administrator\"";
        return "cannot open the service " + name + ": " + windows_error_text(error);
    }
    std::wstring data = installed_data_folder(service);
    // A running hub is stopped first, in order; then it goes.
    SERVICE_STATUS status{};
    if (calls.query_status(service, &status) && status.dwCurrentState != SERVICE_STOPPED) {
        calls.control_service(service, SERVICE_CONTROL_STOP, &status);
        for (int i = 0; i < 300 && calls.query_status(service, &status) && status.dwCurrentState != SERVICE_STOPPED; ++i)
            Sleep(100);
    }
    bool deleted = calls.delete_service(service);
    DWORD error = GetLastError();
    calls.close_handle(service);
    calls.close_handle(manager);
    if (!deleted) return "cannot remove the service " + name + ": " + windows_error_text(error);
    // The data stays (the catalogue, the logs); the service's rights on it
    // go, and LOCAL SERVICE's on the programs' folder, which installs of
    // earlier versions granted.
    if (!data.empty()) revoke_from_folder(data, service_sid_of(name));
    revoke_from_folder(folder_of(program_path()), nt_sid({19}));
    return "";
}

int service_run(const std::string& name, const std::string& data_dir, ServiceBody body, std::string& problem) {
    if (!load_service_calls()) {
        problem = NO_MANAGER;
        return 1;
    }
    running.name = utf16_of(name);
    running.data = data_folder_for(name, data_dir);
    running.body = body;
    SERVICE_TABLE_ENTRYW table[] = {{running.name.data(), service_main}, {nullptr, nullptr}};
    if (!calls.dispatch(table)) {
        DWORD error = GetLastError();
        problem = error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
                      ? "--run-service is for the service manager; start the service with: net start " + name
                      : "cannot run as the service " + name + ": " + windows_error_text(error);
        return 1;
    }
    return running.status;
}

std::string service_running_name() { return utf8_of(running.name); }

void service_started() {
    if (running.handle) report(SERVICE_RUNNING, 0, 0);
}

void service_failed(int system_error) { running.system_error = static_cast<DWORD>(system_error); }

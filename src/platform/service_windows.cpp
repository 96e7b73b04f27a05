// The hub as a Windows service. The Service Control Manager's calls live in
// advapi32, which is loaded here at run time only: the hub's own import list
// stays KERNEL32, msvcrt and WS2_32, whatever it is started for.
#include "platform/service.h"

#include "platform/output_windows.h"
#include "platform/text_windows.h"

#include <aclapi.h>
#include <atomic>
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
    decltype(&ChangeServiceConfig2W) change_config = nullptr;
    decltype(&StartServiceCtrlDispatcherW) dispatch = nullptr;
    decltype(&RegisterServiceCtrlHandlerExW) register_handler = nullptr;
    decltype(&SetServiceStatus) set_status = nullptr;
    decltype(&CreateWellKnownSid) well_known_sid = nullptr;
    decltype(&GetNamedSecurityInfoW) get_security = nullptr;
    decltype(&SetEntriesInAclW) add_to_acl = nullptr;
    decltype(&SetNamedSecurityInfoW) set_security = nullptr;
};
ServiceCalls calls;

template <typename F>
bool look_up(HMODULE library, const char* name, F& out) {
    out = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(library, name)));
    return out != nullptr;
}

bool load_service_calls() {
    static bool loaded = false;
    if (loaded) return true;
    HMODULE a = LoadLibraryExW(L"advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!a) return false;
    loaded = look_up(a, "OpenSCManagerW", calls.open_manager) && look_up(a, "CreateServiceW", calls.create_service) &&
             look_up(a, "OpenServiceW", calls.open_service) && look_up(a, "DeleteService", calls.delete_service) &&
             look_up(a, "CloseServiceHandle", calls.close_handle) &&
             look_up(a, "ControlService", calls.control_service) &&
             look_up(a, "QueryServiceStatus", calls.query_status) &&
             look_up(a, "ChangeServiceConfig2W", calls.change_config) &&
             look_up(a, "StartServiceCtrlDispatcherW", calls.dispatch) &&
             look_up(a, "RegisterServiceCtrlHandlerExW", calls.register_handler) &&
             look_up(a, "SetServiceStatus", calls.set_status) &&
             look_up(a, "CreateWellKnownSid", calls.well_known_sid) &&
             look_up(a, "GetNamedSecurityInfoW", calls.get_security) &&
             look_up(a, "SetEntriesInAclW", calls.add_to_acl) &&
             look_up(a, "SetNamedSecurityInfoW", calls.set_security);
    return loaded;
}

std::wstring wide(const std::string& text) { return utf16_of(text); }

std::string narrow(const std::wstring& text) { return utf8_of(text); }

std::string error_text(DWORD error) { return windows_error_text(error); }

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

// The manager, asked for the rights the operation needs.
SC_HANDLE open_manager(DWORD access, const char* doing, std::string& problem) {
    SC_HANDLE manager = calls.open_manager(nullptr, nullptr, access);
    if (manager) return manager;
    DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED)
        problem = std::string(doing) + " a service needs an administrator: run it from a Command Prompt opened with "
                                       "\"Run as administrator\"";
    else
        problem = "cannot open the service manager: " + error_text(error);
    return nullptr;
}

// LOCAL SERVICE, the account the service runs as, may change what is in the
// folder (the page, the catalogue, the log) and nothing else on the machine.
std::string grant_folder_to_local_service(const std::wstring& folder) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sid_size = sizeof sid;
    if (!calls.well_known_sid(WinLocalServiceSid, nullptr, sid, &sid_size)) return error_text(GetLastError());
    PACL old_acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD rc = calls.get_security(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  &old_acl, nullptr, &descriptor);
    if (rc != ERROR_SUCCESS) return error_text(rc);
    EXPLICIT_ACCESS_W access{};
    access.grfAccessPermissions = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
    access.grfAccessMode = GRANT_ACCESS;
    access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid);
    PACL new_acl = nullptr;
    rc = calls.add_to_acl(1, &access, old_acl, &new_acl);
    if (rc == ERROR_SUCCESS)
        rc = calls.set_security(const_cast<LPWSTR>(folder.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, new_acl, nullptr);
    LocalFree(new_acl);
    LocalFree(descriptor);
    return rc == ERROR_SUCCESS ? "" : error_text(rc);
}

// What runs under the manager.
std::wstring running_name;
ServiceBody running_body = nullptr;
int running_status = 0;
SERVICE_STATUS_HANDLE status_handle = nullptr;
std::atomic<bool> stop_delivered{false};
// Time the manager is told each step may take: starting, and the orderly
// shutdown of up to 1024 users with the last page's retries.
const DWORD START_WAIT_HINT_MS = 10000;
const DWORD STOP_WAIT_HINT_MS = 15000;

void report(DWORD state, int exit_status, DWORD wait_hint) {
    static DWORD checkpoint = 0;
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    if (state == SERVICE_RUNNING)
        status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;
    if (exit_status != 0) {
        status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        status.dwServiceSpecificExitCode = static_cast<DWORD>(exit_status);
    }
    status.dwWaitHint = wait_hint;
    status.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : ++checkpoint;
    calls.set_status(status_handle, &status);
}

// A stop request and the system's shutdown are the stop signal, once.
DWORD WINAPI on_control(DWORD control, DWORD, void*, void*) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
        if (!stop_delivered.exchange(true)) {
            report(SERVICE_STOP_PENDING, 0, STOP_WAIT_HINT_MS);
            signals_deliver(SIGTERM);
        }
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI service_main(DWORD, LPWSTR*) {
    status_handle = calls.register_handler(running_name.c_str(), on_control, nullptr);
    if (!status_handle) return;
    report(SERVICE_START_PENDING, 0, START_WAIT_HINT_MS);
    // The manager starts services in the system folder; the hub's files are
    // in its own.
    SetCurrentDirectoryW(folder_of(program_path()).c_str());
    signals_ignore_session_events();
    if (!output_to_log_file(narrow(running_name).c_str())) {
        report(SERVICE_STOPPED, 1, 0);
        return;
    }
    running_status = running_body();
    report(SERVICE_STOPPED, running_status, 0);
}

}  // namespace

bool service_supported() { return true; }

std::string service_install(const std::string& name, const std::vector<std::string>& hub_words) {
    if (!load_service_calls()) return "cannot reach the service manager: advapi32.dll is missing";
    std::string problem;
    SC_HANDLE manager = open_manager(SC_MANAGER_CREATE_SERVICE, "installing", problem);
    if (!manager) return problem;
    std::wstring program = program_path();
    // Names and options are checked words without spaces or quotes.
    std::wstring command = L"\"" + program + L"\" --run-service --name " + wide(name);
    for (const std::string& word : hub_words) command += L" " + wide(word);
    std::wstring display = L"Solvantrix Hub (" + wide(name) + L")";
    SC_HANDLE service = calls.create_service(manager, wide(name).c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                             SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                             command.c_str(), nullptr, nullptr, nullptr,
                                             L"NT AUTHORITY\\LocalService", nullptr);
    if (!service) {
        DWORD error = GetLastError();
        calls.close_handle(manager);
        if (error == ERROR_SERVICE_EXISTS) return "a service named " + name + " exists already";
        return "cannot install the service " + name + ": " + error_text(error);
    }
    std::wstring about = L"Matchmaking hub for networked multiplayer games, in " + folder_of(program);
    SERVICE_DESCRIPTIONW description{about.data()};
    calls.change_config(service, SERVICE_CONFIG_DESCRIPTION, &description);
    calls.close_handle(service);
    calls.close_handle(manager);
    std::string granted = grant_folder_to_local_service(folder_of(program));
    if (!granted.empty())
        return "installed the service " + name + ", but LOCAL SERVICE may not write in " +
               narrow(folder_of(program)) + ": " + granted;
    return "";
}

std::string service_remove(const std::string& name) {
    if (!load_service_calls()) return "cannot reach the service manager: advapi32.dll is missing";
    std::string problem;
    SC_HANDLE manager = open_manager(SC_MANAGER_CONNECT, "removing", problem);
    if (!manager) return problem;
    SC_HANDLE service = calls.open_service(manager, wide(name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
    if (!service) {
        DWORD error = GetLastError();
        calls.close_handle(manager);
        if (error == ERROR_SERVICE_DOES_NOT_EXIST) return "there is no service named " + name;
        if (error == ERROR_ACCESS_DENIED)
            return "removing a service needs an administrator: run it from a Command Prompt opened with "
                   "\"Run as administrator\"";
        return "cannot open the service " + name + ": " + error_text(error);
    }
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
    if (!deleted) return "cannot remove the service " + name + ": " + error_text(error);
    return "";
}

int service_run(const std::string& name, ServiceBody body, std::string& problem) {
    if (!load_service_calls()) {
        problem = "cannot reach the service manager: advapi32.dll is missing";
        return 1;
    }
    running_name = wide(name);
    running_body = body;
    SERVICE_TABLE_ENTRYW table[] = {{running_name.data(), service_main}, {nullptr, nullptr}};
    if (!calls.dispatch(table)) {
        DWORD error = GetLastError();
        problem = error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
                      ? "--run-service is for the service manager; start the service with: net start " + name
                      : "cannot run as the service " + name + ": " + error_text(error);
        return 1;
    }
    return running_status;
}

void service_started() {
    if (status_handle) report(SERVICE_RUNNING, 0, 0);
}

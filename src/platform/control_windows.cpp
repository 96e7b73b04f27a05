// The control socket on Windows: a named pipe, \\.\pipe\PATH, that only
// SYSTEM, Administrators and the hub's own account (the service's SID when
// it runs as a service) may open. Every pipe end is opened for overlapped
// I/O and polled: a connect or a write that cannot finish at once is left
// pending and looked at again in a later pass, and a read asks only for
// the bytes that are already there, so the hub's loop never waits.
//
// The access calls live in advapi32, which is loaded at run time only: the
// hub's import list stays KERNEL32, msvcrt and WS2_32.
#include "platform/control.h"
#include "platform/control_windows.h"

#include "platform/service_windows.h"
#include "platform/system_library_windows.h"
#include "platform/text_windows.h"

#include <windows.h>
#include <sddl.h>

#include <cstring>
#include <vector>

namespace {

struct AccessCalls {
    decltype(&ConvertStringSecurityDescriptorToSecurityDescriptorW) sd_from_text = nullptr;
    decltype(&OpenProcessToken) open_token = nullptr;
    decltype(&GetTokenInformation) token_information = nullptr;
    decltype(&LookupAccountSidW) account_of = nullptr;
};
AccessCalls calls;

bool load_access_calls() {
    static bool loaded = false;
    if (loaded) return true;
    HMODULE a = system_library(L"advapi32.dll");
    if (!a) return false;
    loaded = look_up(a, "ConvertStringSecurityDescriptorToSecurityDescriptorW", calls.sd_from_text) &&
             look_up(a, "OpenProcessToken", calls.open_token) &&
             look_up(a, "GetTokenInformation", calls.token_information) &&
             look_up(a, "LookupAccountSidW", calls.account_of);
    return loaded;
}

// The pipe's buffers each way: a reply that does not fit waits in the
// connection's own buffer (bounded by the shared code) until the reader
// makes room.
const DWORD PIPE_BUFFER = 64 * 1024;
// A pipe end of the hub's: the listening one or a connection. A write in
// flight keeps its bytes and its OVERLAPPED here until it is done.
struct PipeEnd {
    HANDLE handle = INVALID_HANDLE_VALUE;
    OVERLAPPED pending{};
    bool busy = false;    // a connect (listening) or a write in flight
    std::string out;      // the bytes of the write in flight
};
// The listening end, the connections (and one beyond the limit, which is
// told so and closed at once).
PipeEnd ends[1 + 4 + 1];
std::wstring pipe_name;
std::wstring pipe_sddl;
int listening = -1;  // the index in ends of the listening end, -1: none

Socket as_socket(HANDLE h) { return static_cast<Socket>(reinterpret_cast<intptr_t>(h)); }
HANDLE as_handle(Socket s) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(s)); }

PipeEnd* end_of(Socket s) {
    for (PipeEnd& e : ends)
        if (e.handle != INVALID_HANDLE_VALUE && e.handle == as_handle(s)) return &e;
    return nullptr;
}

PipeEnd* free_end() {
    for (PipeEnd& e : ends)
        if (e.handle == INVALID_HANDLE_VALUE) return &e;
    return nullptr;
}

// Ends what is in flight on e and closes it. A cancelled operation is
// done at once; its OVERLAPPED must outlive it, so it is waited for.
void close_end(PipeEnd& e) {
    if (e.busy) {
        DWORD n = 0;
        CancelIoEx(e.handle, &e.pending);
        GetOverlappedResult(e.handle, &e.pending, &n, TRUE);
    }
    CloseHandle(e.handle);
    if (e.pending.hEvent) CloseHandle(e.pending.hEvent);
    e = PipeEnd{};
}

// The SID text of the process's own account.
std::wstring own_account_sid() {
    HANDLE token = nullptr;
    if (!calls.open_token(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
    std::vector<unsigned char> buffer(256);
    DWORD needed = 0;
    bool got = calls.token_information(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &needed);
    CloseHandle(token);
    if (!got) return L"";
    return utf16_of(sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid));
}

// True when some program already serves a pipe of the name (reached, busy,
// or there but closed to this account). The first end is also made with
// FILE_FLAG_FIRST_PIPE_INSTANCE, which Wine does not honour; the probe
// tells the pipe's server no more than that somebody anonymous came by.
bool pipe_in_use(const std::wstring& name) {
    HANDLE probe = CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                               SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        CloseHandle(probe);
        return true;
    }
    DWORD error = GetLastError();
    return error == ERROR_PIPE_BUSY || error == ERROR_ACCESS_DENIED;
}

// A new pipe end that waits for an operator; its connect is left pending.
bool listen_once(bool first, std::string& problem) {
    if (first && pipe_in_use(pipe_name)) {
        problem = "the pipe is that of a running program";
        return false;
    }
    PipeEnd* e = free_end();
    if (!e) {
        problem = "no room for another pipe end";
        return false;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    if (!calls.sd_from_text(pipe_sddl.c_str(), SDDL_REVISION_1, &attributes.lpSecurityDescriptor, nullptr)) {
        problem = "cannot make the pipe's access list: " + windows_error_text(GetLastError());
        return false;
    }
    DWORD mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    HANDLE h = CreateNamedPipeW(pipe_name.c_str(), mode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_REJECT_REMOTE_CLIENTS,
                                PIPE_UNLIMITED_INSTANCES, PIPE_BUFFER, PIPE_BUFFER, 0, &attributes);
    DWORD error = GetLastError();
    LocalFree(attributes.lpSecurityDescriptor);
    if (h == INVALID_HANDLE_VALUE) {
        problem = error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY
                      ? "the pipe is that of a running program"
                      : "cannot make the pipe: " + windows_error_text(error);
        return false;
    }
    e->handle = h;
    e->pending.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    e->busy = !ConnectNamedPipe(h, &e->pending) && GetLastError() == ERROR_IO_PENDING;
    listening = static_cast<int>(e - ends);
    return true;
}

// True once the listening end has an operator: connected at once, or its
// pending connect done.
bool listening_connected(PipeEnd& e) {
    if (!e.busy) return true;  // ERROR_PIPE_CONNECTED, or a peer already gone
    if (!HasOverlappedIoCompleted(&e.pending)) return false;
    DWORD n = 0;
    GetOverlappedResult(e.handle, &e.pending, &n, FALSE);
    e.busy = false;
    return true;
}

// Finishes the write in flight, if it is done; false while it is not.
bool write_done(PipeEnd& e, bool& failed) {
    failed = false;
    if (!e.busy) return true;
    if (!HasOverlappedIoCompleted(&e.pending)) return false;
    DWORD n = 0;
    failed = !GetOverlappedResult(e.handle, &e.pending, &n, FALSE);
    e.busy = false;
    e.out.clear();
    return true;
}

// The operator's end: its receives wait, up to the timeout it was given.
struct OperatorEnd {
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD timeout_ms = 0;
};
OperatorEnd operators[8];  // a client has one; a test, a few beyond the hub's limit

OperatorEnd* operator_of(Socket s) {
    for (OperatorEnd& o : operators)
        if (o.handle != INVALID_HANDLE_VALUE && o.handle == as_handle(s)) return &o;
    return nullptr;
}

// One overlapped operation on the operator's end, waited for up to timeout.
long operator_io(OperatorEnd& o, bool reading, void* buffer, size_t length) {
    OVERLAPPED io{};
    io.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    DWORD size = static_cast<DWORD>(length > PIPE_BUFFER ? PIPE_BUFFER : length);
    BOOL done = reading ? ReadFile(o.handle, buffer, size, &n, &io) : WriteFile(o.handle, buffer, size, &n, &io);
    long result = static_cast<long>(n);
    if (!done && GetLastError() == ERROR_IO_PENDING) {
        if (WaitForSingleObject(io.hEvent, o.timeout_ms) != WAIT_OBJECT_0) CancelIoEx(o.handle, &io);
        done = GetOverlappedResult(o.handle, &io, &n, TRUE);
        result = done ? static_cast<long>(n) : GetLastError() == ERROR_OPERATION_ABORTED ? CONTROL_NOTHING_YET : 0;
    } else if (!done) {
        result = 0;
    }
    CloseHandle(io.hEvent);
    if (!reading && result == 0) return -1;
    return result;
}

}  // namespace

std::wstring control_pipe_name(const std::string& path) {
    static const char PREFIX[] = "\\\\.\\pipe\\";
    std::string name = path.compare(0, sizeof PREFIX - 1, PREFIX) == 0 ? path.substr(sizeof PREFIX - 1) : path;
    if (name.empty() || name.size() > 200 || name.find('\\') != std::string::npos) return L"";
    return L"\\\\.\\pipe\\" + utf16_of(name);
}

std::wstring control_pipe_sddl(const std::wstring& own_sid) {
    // Full control for SYSTEM and Administrators; read and write (which for
    // a pipe includes making another end of it) for the hub's own account;
    // nothing for anyone else, and nothing inherited.
    return L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFW;;;" + own_sid + L")";
}

Socket control_listen(const std::string& path, std::string& problem) {
    pipe_name = control_pipe_name(path);
    if (pipe_name.empty()) {
        problem = "'" + path + "' is no pipe name: 1 to 200 characters, no backslash after \\\\.\\pipe\\";
        return INVALID_SOCKET_HANDLE;
    }
    if (!load_access_calls()) {
        problem = "cannot set the pipe's access: advapi32.dll is missing";
        return INVALID_SOCKET_HANDLE;
    }
    std::string service = service_running_name();
    std::wstring own = service.empty() ? own_account_sid() : utf16_of(sid_text(service_sid_of(service).data()));
    if (own.empty()) {
        problem = "cannot tell the hub's own account: " + windows_error_text(GetLastError());
        return INVALID_SOCKET_HANDLE;
    }
    pipe_sddl = control_pipe_sddl(own);
    std::string why;
    if (!listen_once(true, why)) {
        problem = utf8_of(pipe_name);
        problem.insert(0, 1, '\'');
        problem += "': ";
        problem += why;
        return INVALID_SOCKET_HANDLE;
    }
    return as_socket(ends[listening].handle);
}

// No service manager hands a pipe over on Windows: the hub always makes its own.
Socket control_take_inherited(const std::string& path) {
    (void)path;
    return INVALID_SOCKET_HANDLE;
}

Socket control_accept(Socket listener) {
    (void)listener;
    if (listening < 0 || !listening_connected(ends[listening])) return INVALID_SOCKET_HANDLE;
    Socket connected = as_socket(ends[listening].handle);
    std::string problem;
    // Without a new listening end no further operator gets in until a
    // connection ends; the one accepted here is served all the same.
    if (!listen_once(false, problem)) listening = -1;
    return connected;
}

std::string control_peer_name(Socket connection) {
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(as_handle(connection), &pid)) return "account unknown";
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return "account unknown (process " + std::to_string(pid) + ")";
    HANDLE token = nullptr;
    bool opened = calls.open_token(process, TOKEN_QUERY, &token);
    CloseHandle(process);
    if (!opened) return "account unknown (process " + std::to_string(pid) + ")";
    std::vector<unsigned char> buffer(256);
    DWORD needed = 0;
    bool got = calls.token_information(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &needed);
    CloseHandle(token);
    if (!got) return "account unknown (process " + std::to_string(pid) + ")";
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    wchar_t name[256];
    wchar_t domain[256];
    DWORD name_size = 256;
    DWORD domain_size = 256;
    SID_NAME_USE use;
    if (!calls.account_of(nullptr, sid, name, &name_size, domain, &domain_size, &use)) return "account " + sid_text(sid);
    return "account " + utf8_of(std::wstring(domain) + L"\\" + name);
}

void control_close(Socket listener, const std::string& path) {
    (void)listener;
    (void)path;
    for (PipeEnd& e : ends)
        if (e.handle != INVALID_HANDLE_VALUE) close_end(e);
    listening = -1;
}

long control_recv(Socket connection, void* buffer, size_t length) {
    if (OperatorEnd* o = operator_of(connection)) return operator_io(*o, true, buffer, length);
    PipeEnd* e = end_of(connection);
    if (!e) return 0;
    HANDLE h = e->handle;
    DWORD available = 0;
    if (!PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) return 0;
    if (available == 0) return CONTROL_NOTHING_YET;
    // Bytes that are there already: the read is done as it is made.
    OVERLAPPED io{};
    DWORD n = 0;
    DWORD size = static_cast<DWORD>(length < available ? length : available);
    if (ReadFile(h, buffer, size, &n, &io)) return static_cast<long>(n);
    if (GetLastError() != ERROR_IO_PENDING) return 0;
    CancelIoEx(h, &io);
    return GetOverlappedResult(h, &io, &n, TRUE) && n > 0 ? static_cast<long>(n) : CONTROL_NOTHING_YET;
}

long control_send(Socket connection, const void* buffer, size_t length) {
    if (OperatorEnd* o = operator_of(connection)) return operator_io(*o, false, const_cast<void*>(buffer), length);
    PipeEnd* e = end_of(connection);
    if (!e) return -1;
    bool failed = false;
    if (!write_done(*e, failed)) return 0;
    if (failed) return -1;
    if (length == 0) return 0;
    size_t size = length > PIPE_BUFFER ? PIPE_BUFFER : length;
    e->out.assign(static_cast<const char*>(buffer), size);
    ResetEvent(e->pending.hEvent);
    DWORD n = 0;
    if (WriteFile(e->handle, e->out.data(), static_cast<DWORD>(size), &n, &e->pending)) {
        e->out.clear();
        return static_cast<long>(n);
    }
    if (GetLastError() != ERROR_IO_PENDING) return -1;
    // The pipe holds the bytes once the reader makes room: they count as
    // taken now, and the next send waits for this one.
    e->busy = true;
    return static_cast<long>(size);
}

void control_end(Socket connection) {
    if (OperatorEnd* o = operator_of(connection)) {
        CloseHandle(o->handle);
        *o = OperatorEnd{};
        return;
    }
    PipeEnd* e = end_of(connection);
    if (!e) return;
    bool failed = false;
    // A reply that is still in flight is given up: the reader has not read
    // what came before it either.
    write_done(*e, failed);
    close_end(*e);
    if (listening < 0) {
        std::string problem;
        listen_once(false, problem);
    }
}

Socket control_connect(const std::string& path, int timeout_ms, std::string& problem) {
    std::wstring name = control_pipe_name(path);
    if (name.empty()) {
        problem = "'" + path + "' is no pipe name";
        return INVALID_SOCKET_HANDLE;
    }
    OperatorEnd* o = nullptr;
    for (OperatorEnd& slot : operators)
        if (slot.handle == INVALID_HANDLE_VALUE) o = &slot;
    if (!o) {
        problem = "too many connections";
        return INVALID_SOCKET_HANDLE;
    }
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        problem = "cannot connect to '" + utf8_of(name) + "': " + windows_error_text(GetLastError());
        return INVALID_SOCKET_HANDLE;
    }
    o->handle = h;
    o->timeout_ms = static_cast<DWORD>(timeout_ms);
    return as_socket(h);
}

const char* control_default_path() { return "\\\\.\\pipe\\solvantrix-hub"; }

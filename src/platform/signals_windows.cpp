// Console control events as the hub's stop signals, the console's settings
// while the hub runs, and standard-output writes with CR LF line ends.
#include "platform/signals.h"

#include "platform/output_windows.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <windows.h>

// Read by the console's own thread, so set before the handler is installed
// and atomic.
static std::atomic<SignalHandler> interrupt_handler{nullptr};  // SIGINT: Ctrl-C, Ctrl-Break
static std::atomic<SignalHandler> end_handler{nullptr};        // SIGTERM: close, logoff, shutdown
static std::atomic<HANDLE> stop_completed{nullptr};            // manual-reset, set once

// Windows ends the process 5 s after a close, logoff or shutdown event
// reached it, or as soon as the handler returns; this stays inside that.
static const DWORD STOP_WAIT_MS = 4500;

static std::atomic<bool> ignore_session_events{false};

static BOOL WINAPI on_console_event(DWORD event) {
    bool session_event = event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    if (session_event && ignore_session_events) return FALSE;
    bool ends_process = event == CTRL_CLOSE_EVENT || session_event;
    SignalHandler handler = ends_process ? end_handler.load() : interrupt_handler.load();
    if (!handler) return FALSE;
    handler(ends_process ? SIGTERM : SIGINT);
    // Returning would end the process now, before the members are told and
    // the page is left empty: wait for the loop's orderly shutdown instead.
    HANDLE completed = stop_completed.load();
    if (ends_process && completed) WaitForSingleObject(completed, STOP_WAIT_MS);
    return TRUE;
}

void signals_install(int signal_number, SignalHandler handler) {
    if (signal_number == SIGINT) interrupt_handler = handler;
    if (signal_number == SIGTERM) end_handler = handler;
    if (!stop_completed.load()) {
        stop_completed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        console_prepare();
        SetConsoleCtrlHandler(on_console_event, TRUE);
    }
}

void signals_ignore_session_events() { ignore_session_events = true; }

void signals_deliver(int signal_number) {
    SignalHandler handler = signal_number == SIGTERM ? end_handler.load() : interrupt_handler.load();
    if (handler) handler(signal_number);
}

void signals_stop_completed() {
    HANDLE completed = stop_completed.load();
    if (completed) SetEvent(completed);
}

// What console_prepare changed, to be put back.
struct SavedConsole {
    HANDLE input = nullptr;  // null: the input mode was not changed
    DWORD input_mode = 0;
    UINT input_code_page = 0;  // 0: the code pages were not changed
    UINT output_code_page = 0;
};
static SavedConsole saved_console;

void console_prepare() {
    static bool restore_at_exit = false;
    if (!restore_at_exit) {
        restore_at_exit = true;
        atexit(console_restore);
    }
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    // Only a console has a mode; a pipe, a file or no input has none.
    if (in && in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode) &&
        SetConsoleMode(in, (mode | ENABLE_EXTENDED_FLAGS) & ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE))) {
        saved_console.input = in;
        saved_console.input_mode = mode;
    }
    UINT input_page = GetConsoleCP();
    UINT output_page = GetConsoleOutputCP();
    if (input_page != 0 && output_page != 0) {  // 0: no console at all
        saved_console.input_code_page = input_page;
        saved_console.output_code_page = output_page;
        SetConsoleCP(CP_UTF8);
        SetConsoleOutputCP(CP_UTF8);
    }
}

// The console outlives the hub (a Command Prompt goes on in it), so it gets
// its own settings back.
void console_restore() {
    if (saved_console.input) SetConsoleMode(saved_console.input, saved_console.input_mode);
    if (saved_console.input_code_page != 0) {
        SetConsoleCP(saved_console.input_code_page);
        SetConsoleOutputCP(saved_console.output_code_page);
    }
    saved_console = SavedConsole{};
}

static void write_all(HANDLE out, const char* bytes, size_t length) {
    while (length > 0) {
        DWORD chunk = length > 0x10000000 ? 0x10000000 : static_cast<DWORD>(length);
        DWORD written = 0;
        if (!WriteFile(out, bytes, chunk, &written, nullptr) || written == 0) return;
        bytes += written;
        length -= written;
    }
}

// The log file of a service, when output goes there. Its lock keeps a
// line and a turn to the next file in one piece, whichever thread writes
// (the loop, the stop handler, the service manager's), and guards every
// field.
struct LogFile {
    SRWLOCK lock = SRWLOCK_INIT;
    HANDLE handle = nullptr;
    uint64_t size = 0;
    uint64_t limit = LOG_FILE_LIMIT;
    uint64_t next_turn = LOG_FILE_LIMIT;  // the size at which to try a turn
    wchar_t stem[MAX_PATH] = {};
};
static LogFile log_file;

// NAME.log, NAME.1.log ... NAME.4.log; generation -1 is the name the
// current file has for the moment of a turn.
static std::wstring log_name(int generation) {
    std::wstring name = log_file.stem;
    if (generation > 0) name += L"." + std::to_wstring(generation);
    if (generation < 0) name += L".turning";
    return name + L".log";
}

// Without DELETE access: a reader that does not share for delete (most
// readers, the C library's among them) could not open the file at all.
// FILE_READ_ATTRIBUTES for its size and identity.
static HANDLE open_log() {
    HANDLE h = CreateFileW(log_name(0).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

static uint64_t size_of(HANDLE h) {
    LARGE_INTEGER size{};
    return GetFileSizeEx(h, &size) ? static_cast<uint64_t>(size.QuadPart) : 0;
}

// By file index alone: every name of the log is in one folder, so on one
// volume (and Wine reports no volume for a handle whose file was renamed).
static bool same_file(HANDLE a, HANDLE b) {
    BY_HANDLE_FILE_INFORMATION x{};
    BY_HANDLE_FILE_INFORMATION y{};
    return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
           x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
}

// The open file, found under its name now, takes the new one. A reader
// that holds it without sharing it for delete makes Windows refuse; so does
// anything else that has taken the old name meanwhile (a directory, another
// file), which is left alone.
static bool rename_open_log(int from, int to, bool replace) {
    HANDLE h = CreateFileW(log_name(from).c_str(), DELETE | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    alignas(FILE_RENAME_INFO) char buffer[sizeof(FILE_RENAME_INFO) + MAX_PATH * sizeof(wchar_t)] = {};
    FILE_RENAME_INFO* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer);
    DWORD length = GetFullPathNameW(log_name(to).c_str(), MAX_PATH, info->FileName, nullptr);
    info->ReplaceIfExists = replace;
    info->FileNameLength = length * sizeof(wchar_t);
    bool renamed = length > 0 && length < MAX_PATH && same_file(h, log_file.handle) &&
                   SetFileInformationByHandle(h, FileRenameInfo, info, sizeof buffer);
    CloseHandle(h);
    return renamed;
}

// Moves each older file up one (NAME.3.log to NAME.4.log, the oldest
// dropped, ... NAME.1.log to NAME.2.log); false, with the files not yet
// moved where they were, when one is held and cannot move.
static bool shift_older_logs() {
    for (int generation = LOG_FILES_KEPT - 1; generation >= 2; --generation) {
        if (MoveFileExW(log_name(generation - 1).c_str(), log_name(generation).c_str(), MOVEFILE_REPLACE_EXISTING))
            continue;
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return false;
    }
    return true;
}

// NAME.log becomes NAME.1.log and a new NAME.log begins. The open file is
// renamed first, and the older ones move only once it has: a reader that
// holds NAME.log costs no history, and the turn is tried again only after
// another sixteenth of the limit, not at every line. The new file is opened
// before the old one is closed, so that when it cannot be the lines go on
// into the old one, and the standard handles never name a closed handle
// (whose value Windows gives to the next handle opened: a socket, the
// catalogue).
static void turn_log() {
    log_file.next_turn = log_file.size + (log_file.limit / 16 > 0 ? log_file.limit / 16 : 1);
    if (!rename_open_log(0, -1, true)) return;
    if (!shift_older_logs() || !rename_open_log(-1, 1, false)) {
        rename_open_log(-1, 0, false);
        return;
    }
    HANDLE next = open_log();
    if (!next) return;
    SetStdHandle(STD_OUTPUT_HANDLE, next);
    SetStdHandle(STD_ERROR_HANDLE, next);
    CloseHandle(log_file.handle);
    log_file.handle = next;
    log_file.size = size_of(next);
    log_file.next_turn = log_file.limit;
}

bool output_to_log_file(const char* stem, uint64_t limit) {
    wchar_t wide_stem[MAX_PATH];
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, stem, -1, wide_stem, MAX_PATH - 16) == 0) return false;
    AcquireSRWLockExclusive(&log_file.lock);
    HANDLE previous = log_file.handle;
    wchar_t previous_stem[MAX_PATH];
    memcpy(previous_stem, log_file.stem, sizeof previous_stem);
    memcpy(log_file.stem, wide_stem, sizeof wide_stem);
    HANDLE h = open_log();
    if (!h) memcpy(log_file.stem, previous_stem, sizeof previous_stem);
    if (h) {
        SetStdHandle(STD_OUTPUT_HANDLE, h);
        SetStdHandle(STD_ERROR_HANDLE, h);
        if (previous) CloseHandle(previous);
        log_file.handle = h;
        log_file.limit = limit;
        log_file.size = size_of(h);
        log_file.next_turn = limit;
        if (log_file.size >= log_file.limit) turn_log();
    }
    ReleaseSRWLockExclusive(&log_file.lock);
    return h != nullptr;
}

// False when output goes to no log file.
static bool write_log(const char* bytes, size_t length) {
    AcquireSRWLockExclusive(&log_file.lock);
    bool to_log = log_file.handle != nullptr;
    if (to_log) {
        if (log_file.size > 0 && log_file.size + length > log_file.next_turn) turn_log();
        write_all(log_file.handle, bytes, length);
        log_file.size += length;
    }
    ReleaseSRWLockExclusive(&log_file.lock);
    return to_log;
}

// WriteFile writes bytes as given, so the line ends are made here; a line
// still goes out in one write. The stop handler runs on a thread of its own
// here, so it may allocate.
static void write_raw(DWORD which, const char* bytes, size_t length) {
    char small[2048];
    std::vector<char> large;
    char* text = small;
    if (length * 2 > sizeof small) {
        large.resize(length * 2);
        text = large.data();
    }
    size_t n = 0;
    for (size_t i = 0; i < length; ++i) {
        if (bytes[i] == '\n') text[n++] = '\r';
        text[n++] = bytes[i];
    }
    if (write_log(text, n)) return;
    HANDLE out = GetStdHandle(which);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    write_all(out, text, n);
}

void write_stdout_raw(const char* bytes, size_t length) { write_raw(STD_OUTPUT_HANDLE, bytes, length); }

void write_stderr_raw(const char* bytes, size_t length) { write_raw(STD_ERROR_HANDLE, bytes, length); }

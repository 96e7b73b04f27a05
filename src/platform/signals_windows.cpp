// Console control events as the hub's stop signals, the console's settings
// while the hub runs, and standard-output writes with CR LF line ends.
#include "platform/signals.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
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

static BOOL WINAPI on_console_event(DWORD event) {
    bool ends_process = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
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

// WriteFile writes bytes as given, so the line ends are made here; a line
// still goes out in one write. The stop handler runs on a thread of its own
// here, so it may allocate.
void write_stdout_raw(const char* bytes, size_t length) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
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
    write_all(out, text, n);
}

// Console control events as the hub's stop signals, and standard-output
// writes with CR LF line ends.
#include "platform/signals.h"

#include <csignal>
#include <cstring>
#include <vector>
#include <windows.h>

static SignalHandler interrupt_handler = nullptr;  // SIGINT: Ctrl-C, Ctrl-Break
static SignalHandler end_handler = nullptr;        // SIGTERM: close, logoff, shutdown
static HANDLE stop_completed = nullptr;            // manual-reset, set once

// Windows ends the process 5 s after a close, logoff or shutdown event
// reached it, or as soon as the handler returns; this stays inside that.
static const DWORD STOP_WAIT_MS = 4500;

static BOOL WINAPI on_console_event(DWORD event) {
    bool ends_process = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    SignalHandler handler = ends_process ? end_handler : interrupt_handler;
    if (!handler) return FALSE;
    handler(ends_process ? SIGTERM : SIGINT);
    // Returning would end the process now, before the members are told and
    // the page is left empty: wait for the loop's orderly shutdown instead.
    if (ends_process && stop_completed) WaitForSingleObject(stop_completed, STOP_WAIT_MS);
    return TRUE;
}

void signals_install(int signal_number, SignalHandler handler) {
    if (!stop_completed) {
        stop_completed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        SetConsoleCtrlHandler(on_console_event, TRUE);
    }
    if (signal_number == SIGINT) interrupt_handler = handler;
    if (signal_number == SIGTERM) end_handler = handler;
}

void signals_stop_completed() {
    if (stop_completed) SetEvent(stop_completed);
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

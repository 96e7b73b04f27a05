// Installing the stop handler, and the one output call that is safe inside it.
// POSIX signals in signals_posix.cpp; console control events in
// signals_windows.cpp, where the handler runs on a thread of its own.
#pragma once

#include <cstddef>

using SignalHandler = void (*)(int);

// Installs handler for one signal, once (it stays installed). On Windows,
// SIGINT stands for Ctrl-C and Ctrl-Break, SIGTERM for closing the console,
// logging off and shutting down; the first call also does console_prepare.
void signals_install(int signal_number, SignalHandler handler);
// Readies the console the program writes to. On Windows, where standard
// input is a console, its QuickEdit mode is turned off: with it on, one
// click starts a selection, and every write to the console, the loop's and
// the stop handler's, then blocks until the selection ends. Both console
// code pages become UTF-8, the text the programs write and read. All is put
// back by console_restore, which also runs at exit. Nothing on POSIX.
void console_prepare();
void console_restore();
// Says that the orderly shutdown a stop request began has ended. Where the
// system ends the process as soon as the handler returns (Windows' close,
// logoff and shutdown events), the handler waits for this, bounded.
void signals_stop_completed();
// Writes text to standard output with one direct, unbuffered write, each \n
// as the platform's line end (CR LF on Windows); safe in a signal handler.
void write_stdout_raw(const char* bytes, size_t length);
// The same for standard error.
void write_stderr_raw(const char* bytes, size_t length);

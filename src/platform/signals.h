// Installing the stop handler, and the one output call that is safe inside it.
// POSIX signals in signals_posix.cpp; console control events in
// signals_windows.cpp, where the handler runs on a thread of its own.
#pragma once

#include <cstddef>

using SignalHandler = void (*)(int);

// Installs handler for one signal, once (it stays installed). On Windows,
// SIGINT stands for Ctrl-C and Ctrl-Break, SIGTERM for closing the console,
// logging off and shutting down.
void signals_install(int signal_number, SignalHandler handler);
// Says that the orderly shutdown a stop request began has ended. Where the
// system ends the process as soon as the handler returns (Windows' close,
// logoff and shutdown events), the handler waits for this, bounded.
void signals_stop_completed();
// Writes text to standard output with one direct, unbuffered write, each \n
// as the platform's line end (CR LF on Windows); safe in a signal handler.
void write_stdout_raw(const char* bytes, size_t length);

// Installing the stop handler, and the one output call that is safe inside it.
#pragma once

#include <cstddef>

using SignalHandler = void (*)(int);

// Installs handler for one signal, once (it stays installed).
void signals_install(int signal_number, SignalHandler handler);
// Writes bytes to standard output with direct, unbuffered writes; safe in a
// signal handler.
void write_stdout_raw(const char* bytes, size_t length);

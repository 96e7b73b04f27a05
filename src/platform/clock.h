// The hub's clocks (whole calendar seconds, 64 bits, and whole seconds
// that never go back) and its 1 ms pause.
// Tests replace the clocks so that timeouts are checked without waiting.
// The system half lives in clock_posix.cpp or clock_windows.cpp.
#pragma once

#include <cstdint>

using ClockSource = int64_t (*)();

// Current calendar time in whole seconds, from the installed source.
int64_t clock_now();
// Replaces the source; nullptr restores the system clock.
void clock_set_source(ClockSource source);
// The system's calendar time, what clock_now reads unless replaced.
int64_t clock_system_seconds();
// Whole seconds from an arbitrary start, never going back, from the
// installed source: for timeouts, which a change of the calendar clock
// must neither cut short nor stretch.
int64_t clock_elapsed_seconds();
// Replaces that source; nullptr restores the system's monotonic clock.
void clock_set_elapsed_source(ClockSource source);
// Milliseconds from an arbitrary start, never going back (for intervals).
uint64_t clock_monotonic_ms();
// Sleeps about 1 ms. On Windows the first call picks how, since the default
// 15.6 ms tick would make every pass of the loop that much longer.
void sleep_one_millisecond();
// The timer resolution in ms that the sleep has asked the system for; 0
// where it needs no request (POSIX) or before the first sleep.
unsigned clock_requested_resolution_ms();

// How the 1 ms sleep waits: POSIX sleeps precisely as it is; Windows uses a
// high-resolution waitable timer, or else shortens the system's tick (when
// the timer is missing), or else sleeps a whole tick. None before the first
// sleep.
enum class SleepMethod { None, Precise, HighResolutionTimer, FinePeriod, PlainSleep };
SleepMethod clock_sleep_method();

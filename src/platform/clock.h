// The hub's clock (whole calendar seconds, 64 bits) and its 1 ms pause.
// Tests replace the clock so that timeouts are checked without waiting.
#pragma once

#include <cstdint>

using ClockSource = int64_t (*)();

// Current calendar time in whole seconds, from the installed source.
int64_t clock_now();
// Replaces the source; nullptr restores the system clock.
void clock_set_source(ClockSource source);
void sleep_one_millisecond();

// The hub's replaceable clock sources, over the system's clocks.
#include "platform/clock.h"

// Each reader calls through a pointer that is never null, because its setter turns null into the
// default source.
static ClockSource clock_source = clock_system_seconds;

int64_t clock_now() { return clock_source(); }

void clock_set_source(ClockSource source) { clock_source = source ? source : clock_system_seconds; }

// Rounds down, so 1999 ms reads as 1 second.
static int64_t monotonic_seconds() { return static_cast<int64_t>(clock_monotonic_ms() / 1000u); }

static ClockSource elapsed_source = monotonic_seconds;

int64_t clock_elapsed_seconds() { return elapsed_source(); }

void clock_set_elapsed_source(ClockSource source) { elapsed_source = source ? source : monotonic_seconds; }

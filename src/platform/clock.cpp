// The hub's replaceable clock source, over the system clock.
#include "platform/clock.h"

static ClockSource clock_source = clock_system_seconds;

int64_t clock_now() { return clock_source(); }

void clock_set_source(ClockSource source) { clock_source = source ? source : clock_system_seconds; }

// System clock and sleep for the hub, with a replaceable clock source.
#include "platform/clock.h"

#include <ctime>

static int64_t system_seconds() { return static_cast<int64_t>(time(nullptr)); }

static ClockSource clock_source = system_seconds;

int64_t clock_now() { return clock_source(); }

void clock_set_source(ClockSource source) { clock_source = source ? source : system_seconds; }

void sleep_one_millisecond() {
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
}

// POSIX calendar time and the 1 ms sleep.
#include "platform/clock.h"

#include <ctime>

int64_t clock_system_seconds() { return static_cast<int64_t>(time(nullptr)); }

void sleep_one_millisecond() {
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
}

unsigned clock_requested_resolution_ms() { return 0; }

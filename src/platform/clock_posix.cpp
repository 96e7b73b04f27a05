// POSIX calendar time and the 1 ms sleep.
#include "platform/clock.h"

#include <ctime>

// Every call asks the system afresh and no state is kept, so the sleep's method and resolution are
// constants.
int64_t clock_system_seconds() { return static_cast<int64_t>(time(nullptr)); }

void sleep_one_millisecond() {
    timespec pause{0, 1000000};
    // A signal can end the pause early; the rest is not slept.
    nanosleep(&pause, nullptr);
}

unsigned clock_requested_resolution_ms() { return 0; }

SleepMethod clock_sleep_method() { return SleepMethod::Precise; }

uint64_t clock_monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // 2 s and 345678901 ns give 2345.
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// Windows calendar time and the 1 ms sleep, with the timer resolution that
// makes Sleep(1) last about 1 ms instead of a whole 15.6 ms tick.
#include "platform/clock.h"

#include <ctime>
#include <windows.h>
#include <mmsystem.h>

static unsigned requested_resolution_ms = 0;

int64_t clock_system_seconds() { return static_cast<int64_t>(_time64(nullptr)); }

// Asked once and kept until the process ends, which gives it back.
static void request_fine_timer() {
    static bool asked = false;
    if (asked) return;
    asked = true;
    if (timeBeginPeriod(1) == TIMERR_NOERROR) requested_resolution_ms = 1;
}

void sleep_one_millisecond() {
    request_fine_timer();
    Sleep(1);
}

unsigned clock_requested_resolution_ms() { return requested_resolution_ms; }

// Windows calendar time and the 1 ms sleep. Sleep(1) lasts a whole 15.6 ms
// tick by default; a high-resolution waitable timer waits about 1 ms without
// changing the tick. Where Windows has no such timer (before 10 1803), the
// tick is shortened with timeBeginPeriod, looked up at run time: the winmm
// library brings user32 with it, and a process that has loaded user32 is no
// longer sent the logoff and shutdown events.
#include "platform/clock.h"
#include "platform/system_library_windows.h"

#include <ctime>
#include <windows.h>

// Named in the Win32 documentation; older MinGW-w64 headers lack it.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

static unsigned requested_resolution_ms = 0;
static SleepMethod sleep_method = SleepMethod::None;
static HANDLE fine_timer = nullptr;

int64_t clock_system_seconds() { return static_cast<int64_t>(_time64(nullptr)); }

uint64_t clock_monotonic_ms() { return GetTickCount64(); }

// timeBeginPeriod(1) from winmm, loaded only here. False when either is missing.
static bool begin_fine_period() {
    HMODULE winmm = system_library(L"winmm.dll");
    UINT(WINAPI * begin)(UINT) = nullptr;
    return winmm && look_up(winmm, "timeBeginPeriod", begin) && begin(1) == 0;  // TIMERR_NOERROR
}

// Chosen once and kept until the process ends, which gives it back.
static void choose_sleep_method() {
    if (sleep_method != SleepMethod::None) return;
    fine_timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    if (fine_timer) {
        sleep_method = SleepMethod::HighResolutionTimer;
        requested_resolution_ms = 1;
    } else if (begin_fine_period()) {
        sleep_method = SleepMethod::FinePeriod;
        requested_resolution_ms = 1;
    } else {
        sleep_method = SleepMethod::PlainSleep;
    }
}

void sleep_one_millisecond() {
    choose_sleep_method();
    if (sleep_method == SleepMethod::HighResolutionTimer) {
        LARGE_INTEGER due;
        due.QuadPart = -10000;  // 1 ms from now, in 100 ns units
        if (SetWaitableTimer(fine_timer, &due, 0, nullptr, nullptr, FALSE)) {
            WaitForSingleObject(fine_timer, INFINITE);
            return;
        }
    }
    Sleep(1);
}

unsigned clock_requested_resolution_ms() { return requested_resolution_ms; }

SleepMethod clock_sleep_method() { return sleep_method; }

#pragma once
// Counters for measuring time.
#include "win32/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// A monotonic counter and its ticks per second (nanoseconds here).
BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);

// Milliseconds since the system started, wrapping after about 49.7 days.
DWORD WINAPI GetTickCount(void);

#ifdef __cplusplus
}
#endif

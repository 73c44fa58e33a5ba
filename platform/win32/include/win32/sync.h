#pragma once
// Waiting on objects, and named mutexes.
//
// A named mutex is one object for all processes of the same user (the user's
// session namespace, as a local object name on Windows): it lives while any
// process holds a handle to it and goes with the last handle, also when the
// process holding it is killed. Names are case-sensitive; a backslash is an
// ordinary character (no "Global\" or "Local\" namespaces here).
#include <winerror.h>

#include "win32/types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define INFINITE 0xFFFFFFFF

#define WAIT_OBJECT_0 0x00000000L
#define WAIT_ABANDONED 0x00000080L
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)
// WAIT_TIMEOUT (258) is in winerror.h.

// Waits until the object is signalled or dwMilliseconds have passed
// (INFINITE: no time-out). Process and thread handles are signalled once the
// process has ended. WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED with the last
// error set (ERROR_INVALID_HANDLE for a handle that cannot be waited on here,
// which includes a mutex).
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

// Creates the mutex, or opens the existing one of that name. The last error is
// ERROR_ALREADY_EXISTS when the named mutex existed already (bInitialOwner is
// then ignored) and ERROR_SUCCESS when this call created it; a NULL name makes a
// mutex of this process alone. NULL and an error when it cannot be created.
// The security attributes are not looked at beyond bInheritHandle.
HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                           LPCSTR lpName);

// Gives up one level of the calling thread's ownership. ERROR_NOT_OWNER when the
// calling thread does not own the mutex.
BOOL WINAPI ReleaseMutex(HANDLE hMutex);

#ifdef __cplusplus
}
#endif

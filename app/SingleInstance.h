// One running instance per user session. The first start owns a named mutex and
// runs the windows; a later start hands its first argument to the running main
// window (WM_OPEN_IMAGE with a global atom naming the path, or WM_ACTIVATE_INSTANCE
// without one) and ends at once.
#pragma once

#include <windows.h>

#include "Constants.h"

namespace brimlet {

// WM_ACTIVATE_INSTANCE (wParam 0, lParam 0) and WM_OPEN_IMAGE (wParam the atom,
// lParam 0) are posted to the running main window, never sent.
static_assert(WM_ACTIVATE_INSTANCE == WM_APP + 0x46 && WM_OPEN_IMAGE == WM_APP + 0x47);

// The mutex that marks the running instance: a local object name.
extern const char* const InstanceMutexName;

// Characters of the argument a later start hands over; the atom holds at most 255
// of them, so a longer argument travels as atom 0.
constexpr unsigned int InstanceArgumentLength = 256;

// Creates the mutex, initially owned. Answers true when another instance runs
// (the mutex existed, or could not be created at all); *mutex is the handle, or
// NULL when none came back. The caller keeps it open for as long as it runs.
bool AnotherInstanceRuns(HANDLE* mutex);

// A later start's whole work: finds the running main window (class "TMarrowgate",
// caption MainWindowTitle) and posts WM_OPEN_IMAGE for a non-empty argument, or
// WM_ACTIVATE_INSTANCE for an empty one. Enclosing double quotes are taken off the
// argument first. Shows nothing, whatever fails.
void HandOverToRunningInstance(const char* firstArgument);

}  // namespace brimlet

#pragma once
// Windows of the user's other processes. Every process with registered windows
// listens on a socket of the session directory, "win-<process id>.sock", where
// the process id is a number handed out once per process by the session (never
// reused), and answers two questions of the user's other processes: which of
// your windows has this class and caption, and queue this message for your
// window. A window handle carries its process's number in its upper 32 bits, so
// that a post goes straight to the process that has the window. Both sides
// check the other's credentials: only processes of the same user talk.
#include <windows.h>

#include <cstdint>

namespace halvern::windows {

// This process's number for its window handles, publishing the process on
// first use; 0 when the session directory cannot be used (the windows then stay
// visible to this process alone).
uint32_t PublishedProcessNumber();

// The number if this process has published itself already, else 0.
uint32_t CurrentProcessNumber();

// The most recently started other process's matching window; NULL when none.
HWND FindInOtherProcesses(const char* className, const char* caption);

// Queues the message in the process the handle belongs to; answers the Win32
// error (0 once queued).
DWORD PostToOtherProcess(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// What the listener does for the others, in window.cpp.
HWND FindLocalWindow(const char* className, const char* caption);
DWORD PostLocalWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace halvern::windows

#pragma once
// Finding top-level windows.
#include "win32/types.h"

// Show states (STARTUPINFOA.wShowWindow and the like).
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOW 5

// The top-level window with this class name and caption (window name), compared
// without regard to case; NULL for either matches every window. The windows of
// the calling process come first (the most recently registered first), then
// those of the user's other processes, most recently started process first.
// Windows of other users are never found, nor windows of a process that has
// ended. NULL when none matches. A class name given as an atom (MAKEINTATOM)
// matches nothing here.
HWND WINAPI FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName);

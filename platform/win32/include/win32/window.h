#pragma once
// Finding top-level windows.
#include "win32/types.h"

// The top-level window with this class name and caption (window name), compared
// without regard to case; NULL for either matches every window. NULL when none
// matches. A class name given as an atom (MAKEINTATOM) matches nothing here.
HWND WINAPI FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName);

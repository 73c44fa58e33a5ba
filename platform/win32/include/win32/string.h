#pragma once
// Text helpers of kernel32.
#include "win32/types.h"

// Length in bytes of a zero-terminated ANSI text, without the zero; 0 for NULL.
int WINAPI lstrlenA(LPCSTR lpString);

#pragma once
// Text helpers of kernel32.
#include "win32/types.h"

// Length in bytes of a zero-terminated ANSI text, without the zero; 0 for NULL.
int WINAPI lstrlenA(LPCSTR lpString);

// Converts a text from the OEM to the ANSI code page. Both are UTF-8 on this
// machine, so the text is copied as it is (lpszSrc and lpszDst may be the same
// buffer). FALSE for a NULL pointer.
BOOL WINAPI OemToCharA(LPCSTR lpszSrc, LPSTR lpszDst);

#pragma once
#include "win32/types.h"

// The calling thread's last error.
DWORD WINAPI GetLastError(void);
void WINAPI SetLastError(DWORD dwErrCode);

#pragma once
// The process's current directory. A drive root "X:\" (or any "X:\..." path) is
// a directory on drive X's mount point; entering it fails as on Windows when the
// drive cannot be entered: no volume behind the letter (ERROR_PATH_NOT_FOUND),
// a volume that holds no readable file system, as one read with a wrong key
// (ERROR_NOT_READY), or another user's drive (ERROR_ACCESS_DENIED).
#include "win32/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// The current directory in Windows form: "X:\dir" on a drive ("X:\" at its
// root), else this machine's path. Returns its length without the NUL, or, when
// nBufferLength is too small, the size needed with the NUL; 0 on failure.
DWORD WINAPI GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer);

BOOL WINAPI SetCurrentDirectoryA(LPCSTR lpPathName);

#ifdef __cplusplus
}
#endif

// Drive space: the free and total bytes of a drive, through the system's 64-bit
// free-space query when it offers one, else through a replacement built on the
// cluster-based query.
//
//   int64_t free = GetDriveFreeBytes("E:\\");   // -1 when the query fails
#pragma once

#include <windows.h>

#include <cstdint>

// Exactly the parameter list and result of GetDiskFreeSpaceExA.
typedef BOOL(WINAPI* GetDiskFreeSpaceExFunction)(LPCSTR lpDirectoryName,
                                                 PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                                                 PULARGE_INTEGER lpTotalNumberOfBytes,
                                                 PULARGE_INTEGER lpTotalNumberOfFreeBytes);

// Bound once by InitDiskSpaceFunctions when the program starts; never changed after.
extern GetDiskFreeSpaceExFunction GetDiskFreeSpaceExProc;

// The free bytes available to the caller on the drive of root ("X:\"), or -1.
int64_t GetDriveFreeBytes(const char* root);
// The total bytes of the drive of root, or -1.
int64_t GetDriveTotalBytes(const char* root);

// GetDiskFreeSpaceExA computed from GetDiskFreeSpaceA. Needs the first two
// outputs and never touches the third.
BOOL WINAPI GetDiskFreeSpaceExFallback(LPCSTR lpDirectoryName,
                                       PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                                       PULARGE_INTEGER lpTotalNumberOfBytes,
                                       PULARGE_INTEGER lpTotalNumberOfFreeBytes);

// Binds GetDiskFreeSpaceExProc: kernel32's GetDiskFreeSpaceExA, or the fallback.
// Runs once at program start, before any window exists.
void InitDiskSpaceFunctions();

// The volume formatter library's interface: its one export and the messages it
// posts to the window that asked for the format.
#pragma once

#include <windows.h>

// Posted while the format runs, wParam the percentage done.
#define WM_FORMAT_PROGRESS (WM_APP + 0x44)
// Posted once when the file system reports the format's end.
#define WM_FORMAT_DONE (WM_APP + 0x45)

// Formats `rootPath` as NTFS (full format, 4096-byte clusters) and labels it
// `volumeLabel`. Returns one of the library's static result texts once the
// format has ended. Calls from several threads are served one after the other.
extern "C" LPCSTR Kestraume(LPCSTR windowClass, LPCSTR windowTitle, LPCSTR rootPath,
                            LPCSTR volumeLabel);

#pragma once
// shell32 and the shell parts of user32: opening an address through the
// desktop (ShellExecuteA), the notification-area icon (Shell_NotifyIconA) and
// help files (WinHelpA). ShellExecuteA lives in the base library; the icon and
// the help window need the window system and live in libhalvern-win32ui, which
// a program that calls them links as well.
#include "win32/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HICON__* HICON;

// Show states (nShowCmd, STARTUPINFOA.wShowWindow).
#ifndef SW_HIDE
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_MAXIMIZE 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
#define SW_SHOWNA 8
#define SW_RESTORE 9
#define SW_SHOWDEFAULT 10
#endif

// Mouse messages, as the notification-area icon reports them in lParam.
#ifndef WM_MOUSEMOVE
#define WM_MOUSEMOVE 0x0200
#define WM_LBUTTONDOWN 0x0201
#define WM_LBUTTONUP 0x0202
#define WM_LBUTTONDBLCLK 0x0203
#define WM_RBUTTONDOWN 0x0204
#define WM_RBUTTONUP 0x0205
#define WM_RBUTTONDBLCLK 0x0206
#define WM_MBUTTONDOWN 0x0207
#define WM_MBUTTONUP 0x0208
#define WM_MBUTTONDBLCLK 0x0209
#endif

// ShellExecuteA's failures: values of 32 and below.
#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM 8
#define SE_ERR_SHARE 26
#define SE_ERR_ASSOCINCOMPLETE 27
#define SE_ERR_DDETIMEOUT 28
#define SE_ERR_DDEFAIL 29
#define SE_ERR_DDEBUSY 30
#define SE_ERR_NOASSOC 31
#define SE_ERR_DLLNOTFOUND 32

// Hands lpFile to the desktop's default handler (xdg-open, started with an
// argument vector, never a shell) and returns without waiting for it: a value
// above 32 once the handler is started. Only the verb "open" (or NULL), web
// and mail addresses ("http:", "https:", "mailto:") and local web pages
// ("file://" and the path of a regular .html or .htm file that is not
// executable) are taken; another
// verb or target, or no xdg-open on PATH, gives SE_ERR_NOASSOC. The handler
// gets no descriptor of the caller but the standard ones.
// lpParameters, lpDirectory and nShowCmd do not apply to an address and are not
// used.
HINSTANCE WINAPI ShellExecuteA(HWND hwnd, LPCSTR lpOperation, LPCSTR lpFile, LPCSTR lpParameters,
                               LPCSTR lpDirectory, INT nShowCmd);

// Notification-area icon (libhalvern-win32ui, on the UI thread).
#define NIM_ADD 0x00000000
#define NIM_MODIFY 0x00000001
#define NIM_DELETE 0x00000002

#define NIF_MESSAGE 0x00000001
#define NIF_ICON 0x00000002
#define NIF_TIP 0x00000004

#ifdef __cplusplus
}  // extern "C"

namespace halvern::win32 {
// A handle kept in 32 bits, as the record below holds its handles on 32-bit
// Windows. Window and icon handles of this layer are below 2^32.
template <class H>
struct Handle32 {
  DWORD value;
  Handle32& operator=(H handle) {
    value = static_cast<DWORD>(reinterpret_cast<uintptr_t>(handle));
    return *this;
  }
  operator H() const { return reinterpret_cast<H>(static_cast<uintptr_t>(value)); }
};
}  // namespace halvern::win32
#define HALVERN_HANDLE32(H) halvern::win32::Handle32<H>
extern "C" {
#else
#define HALVERN_HANDLE32(H) DWORD
#endif

// The record in its first (Windows 95) form: 88 bytes, cbSize 88.
typedef struct _NOTIFYICONDATAA {
  DWORD cbSize;
  HALVERN_HANDLE32(HWND) hWnd;
  UINT uID;
  UINT uFlags;
  UINT uCallbackMessage;
  HALVERN_HANDLE32(HICON) hIcon;
  CHAR szTip[64];
} NOTIFYICONDATAA, *PNOTIFYICONDATAA;
#undef HALVERN_HANDLE32

#ifdef __cplusplus
static_assert(sizeof(NOTIFYICONDATAA) == 88, "NOTIFYICONDATAA is 88 bytes, as on 32-bit Windows");
#endif

// NIM_ADD shows an icon for (hWnd, uID) in the desktop's notification area; a
// right press on it posts uCallbackMessage to hWnd with wParam uID and lParam
// WM_RBUTTONDOWN, a double click the same with WM_LBUTTONDBLCLK, a single click
// WM_LBUTTONUP. NIM_MODIFY changes the icon or tip, NIM_DELETE removes it. FALSE
// when the desktop has no notification area (ERROR_NOT_SUPPORTED, nothing
// printed), when cbSize is not 88 (ERROR_INVALID_PARAMETER), when the icon is
// already there (NIM_ADD) or not there (NIM_MODIFY, NIM_DELETE), and off the
// thread of the QApplication (ERROR_INVALID_HANDLE).
BOOL WINAPI Shell_NotifyIconA(DWORD dwMessage, PNOTIFYICONDATAA lpData);

// Help files (libhalvern-win32ui, on the UI thread). A help file "name.hlp" is
// the HTML file "name.html": taken as given when the path has a directory,
// otherwise looked for beside the program. One help window per process shows
// it; a file that cannot be found is reported in that window.
#define HELP_CONTEXT 0x0001
#define HELP_QUIT 0x0002
#define HELP_INDEX 0x0003
#define HELP_CONTENTS 0x0003
#define HELP_HELPONHELP 0x0004
#define HELP_SETINDEX 0x0005
#define HELP_SETCONTENTS 0x0005
#define HELP_CONTEXTPOPUP 0x0008
#define HELP_FORCEFILE 0x0009
#define HELP_FINDER 0x000b
#define HELP_KEY 0x0101
#define HELP_COMMAND 0x0102
#define HELP_PARTIALKEY 0x0105

// HELP_FINDER and HELP_CONTENTS show the help's topics, HELP_CONTEXT the topic
// numbered dwData (the anchor named "context-<dwData>"), HELP_QUIT closes the
// help window. Other commands fail with ERROR_CALL_NOT_IMPLEMENTED; without a
// QApplication on this thread every command fails with ERROR_INVALID_HANDLE.
BOOL WINAPI WinHelpA(HWND hWndMain, LPCSTR lpszHelp, UINT uCommand, ULONG_PTR dwData);
#define WinHelp WinHelpA

#ifdef __cplusplus
}
#endif

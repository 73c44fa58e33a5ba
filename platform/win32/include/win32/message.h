#pragma once
// Window messages: the numbers applications may use for their own, and posting.
#include "win32/types.h"

// First message number of the private range of a window class.
#define WM_USER 0x0400
// First message number of the range an application may use between its windows.
#define WM_APP 0x8000

// Queues the message for the window and returns at once, without waiting for it
// to be handled. The window may belong to another process of the same user;
// messages from one thread to one window arrive in the order posted. Fails with
// ERROR_INVALID_WINDOW_HANDLE when no such window exists (any more), or it
// belongs to another user.
BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

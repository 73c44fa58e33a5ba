#pragma once
// The process's top-level windows as FindWindowA and PostMessageA see them. A
// window (a form of the desktop application, a recording window in a test) is
// registered with its class name, its caption and a function that queues a
// message for it; the table hands out the opaque HWND by which it is found and
// posted to.
//
// The windows are also visible to the user's other processes: FindWindowA in
// another process of the same user finds them, and PostMessageA there reaches
// the queue function (called then on a thread of this layer). Handles are
// unique among all processes of the user. Where the user's session directory
// cannot be used, windows stay visible to this process alone.
#include <functional>
#include <string>

#include "win32/types.h"

namespace halvern::windows {

// Queues one message for the window and returns at once; it is called on the
// posting thread, so it must be thread-safe, must not wait for the window and
// must not call back into this table. Answers false when the message cannot be
// queued (PostMessageA then fails).
using MessageQueue = std::function<bool(UINT message, WPARAM wParam, LPARAM lParam)>;

// Adds a window on top of all others; FindWindowA prefers the most recently
// registered of several matching windows. Handles are never reused.
HWND RegisterWindow(const std::string& className, const std::string& caption, MessageQueue queue);

// Changes the caption FindWindowA compares; false for an unknown handle.
bool SetWindowCaption(HWND window, const std::string& caption);

// Removes the window. Once this returns, its queue function is not running and
// is never called again, and posting to the handle fails with
// ERROR_INVALID_WINDOW_HANDLE. Unknown handles are ignored.
void UnregisterWindow(HWND window);

// A registration for the lifetime of a scope.
class RegisteredWindow {
 public:
  RegisteredWindow(const std::string& className, const std::string& caption, MessageQueue queue)
      : handle_(RegisterWindow(className, caption, std::move(queue))) {}
  ~RegisteredWindow() { UnregisterWindow(handle_); }
  RegisteredWindow(const RegisteredWindow&) = delete;
  RegisteredWindow& operator=(const RegisteredWindow&) = delete;

  HWND handle() const { return handle_; }

 private:
  HWND handle_;
};

}  // namespace halvern::windows

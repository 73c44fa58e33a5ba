// The process-wide window table behind FindWindowA and PostMessageA.
#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "halvern/window_table.h"
#include "window_peers.h"

namespace halvern::windows {
namespace {

constexpr DWORD kQueueFull = ERROR_NOT_ENOUGH_QUOTA;  // as for a full message queue

struct Window {
  HWND handle;
  std::string className;
  std::string caption;  // guarded by the table's lock
  // Held while the queue function runs, so that removal can wait for a post
  // under way; `removed` is set under it.
  std::mutex postLock;
  bool removed = false;
  MessageQueue queue;
};

struct Table {
  std::mutex lock;
  std::vector<std::shared_ptr<Window>> windows;  // bottom to top
  uintptr_t lastHandle = 0;                      // the local part of the last handle given
};

Table& TheTable() {
  static Table* table = new Table;  // outlives every static destructor that may post
  return *table;
}

bool SameText(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (y == 0) return false;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return b[i] == 0;
}

std::shared_ptr<Window> Find(Table& table, HWND handle) {
  for (auto& window : table.windows)
    if (window->handle == handle) return window;
  return nullptr;
}

}  // namespace

HWND RegisterWindow(const std::string& className, const std::string& caption, MessageQueue queue) {
  // The process's number above the local part makes the handle unique among
  // the user's processes and names the process a post from elsewhere goes to.
  const uintptr_t process = PublishedProcessNumber();
  auto window = std::make_shared<Window>();
  window->className = className;
  window->caption = caption;
  window->queue = std::move(queue);
  Table& table = TheTable();
  std::lock_guard<std::mutex> guard(table.lock);
  // Local parts are never reused; a process that has used them all gets no more.
  if (table.lastHandle + 2 > kLastLocalHandle) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  table.lastHandle += 2;
  window->handle = reinterpret_cast<HWND>((process << kProcessShift) | table.lastHandle);
  table.windows.push_back(window);
  return window->handle;
}

bool SetWindowCaption(HWND handle, const std::string& caption) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> guard(table.lock);
  auto window = Find(table, handle);
  if (!window) return false;
  window->caption = caption;
  return true;
}

void UnregisterWindow(HWND handle) {
  std::shared_ptr<Window> window;
  {
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.lock);
    for (auto it = table.windows.begin(); it != table.windows.end(); ++it) {
      if ((*it)->handle == handle) {
        window = *it;
        table.windows.erase(it);
        break;
      }
    }
  }
  if (!window) return;
  // Waits for a post under way; later posts that still hold the window see it removed.
  std::lock_guard<std::mutex> guard(window->postLock);
  window->removed = true;
}

HWND FindLocalWindow(const char* className, const char* caption) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> guard(table.lock);
  for (auto it = table.windows.rbegin(); it != table.windows.rend(); ++it) {
    const Window& window = **it;
    if (className != nullptr && !SameText(window.className, className)) continue;
    if (caption != nullptr && !SameText(window.caption, caption)) continue;
    return window.handle;
  }
  return nullptr;
}

DWORD PostLocalWindow(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<Window> window;
  {
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.lock);
    window = Find(table, hWnd);
  }
  if (!window) return ERROR_INVALID_WINDOW_HANDLE;
  std::lock_guard<std::mutex> guard(window->postLock);
  if (window->removed) return ERROR_INVALID_WINDOW_HANDLE;
  bool queued = false;
  try {
    queued = window->queue(Msg, wParam, lParam);
  } catch (...) {
  }
  return queued ? 0 : kQueueFull;
}

}  // namespace halvern::windows

using namespace halvern::windows;

HWND WINAPI FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName) {
  // Class atoms (a number in the low word of the pointer) are not kept here.
  if (lpClassName != nullptr && reinterpret_cast<uintptr_t>(lpClassName) < 0x10000) return nullptr;
  // This process's own windows first, then the user's other processes.
  if (HWND local = FindLocalWindow(lpClassName, lpWindowName)) return local;
  return FindInOtherProcesses(lpClassName, lpWindowName);
}

BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  // A NULL window would mean the calling thread's own queue, which threads here
  // do not have.
  const uint32_t process = ProcessNumberOf(reinterpret_cast<uintptr_t>(hWnd));
  DWORD error;
  if (hWnd == nullptr) {
    error = ERROR_INVALID_WINDOW_HANDLE;
  } else if (process == 0 || process == CurrentProcessNumber()) {
    error = PostLocalWindow(hWnd, Msg, wParam, lParam);
  } else {
    error = PostToOtherProcess(hWnd, Msg, wParam, lParam);
  }
  if (error != 0) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

// GetStdHandle: the process's standard input, output and error as handles of
// the handle table. Bytes pass unchanged (no text-mode translation), so what a
// console program writes is what its reader gets.
#include <windows.h>

#include <memory>
#include <mutex>

#include "handles.h"

HANDLE WINAPI GetStdHandle(DWORD nStdHandle) {
  using halvern::win32::DescriptorObject;
  static std::once_flag once;
  static HANDLE handles[3];
  std::call_once(once, [] {
    for (int fd = 0; fd < 3; ++fd) {
      auto object = std::make_shared<DescriptorObject>(fd);
      object->inheritable = true;  // as a console's standard handles are
      handles[fd] = halvern::win32::InsertHandle(object);
    }
  });
  switch (nStdHandle) {
    case STD_INPUT_HANDLE:
      return handles[0];
    case STD_OUTPUT_HANDLE:
      return handles[1];
    case STD_ERROR_HANDLE:
      return handles[2];
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return INVALID_HANDLE_VALUE;
}

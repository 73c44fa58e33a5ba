#include "SingleInstance.h"

#include <cstring>

namespace brimlet {

const char* const InstanceMutexName = "My_Wrenfold_Application_Mutex_Name";

namespace {

const char* const RunningWindowClass = "TMarrowgate";

}  // namespace

bool AnotherInstanceRuns(HANDLE* mutex) {
  *mutex = CreateMutexA(nullptr, TRUE, InstanceMutexName);
  DWORD error = GetLastError();  // read at once: nothing may come in between
  return *mutex == nullptr || error == ERROR_ALREADY_EXISTS;
}

void HandOverToRunningInstance(const char* firstArgument) {
  HWND running = FindWindowA(RunningWindowClass, MainWindowTitle);

  const char* text = firstArgument != nullptr ? firstArgument : "";
  size_t length = std::strlen(text);
  if (length >= 2 && text[0] == '"' && text[length - 1] == '"') {
    ++text;
    length -= 2;
  }
  if (length == 0) {
    PostMessageA(running, WM_ACTIVATE_INSTANCE, 0, 0);
    return;
  }

  // Cut after InstanceArgumentLength characters; the atom table refuses more than
  // 255, and then the message carries atom 0, which the running instance ignores.
  char argument[InstanceArgumentLength + 1];
  if (length > InstanceArgumentLength) length = InstanceArgumentLength;
  std::memcpy(argument, text, length);
  argument[length] = '\0';
  ATOM atom = GlobalAddAtomA(argument);
  // Nobody reads the atom of a message that reached no window: give it back
  // rather than leave it in the session's table.
  if (!PostMessageA(running, WM_OPEN_IMAGE, static_cast<WPARAM>(atom), 0) && atom != 0)
    GlobalDeleteAtom(atom);
}

}  // namespace brimlet

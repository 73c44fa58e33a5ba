#include <windows.h>

#include <cstring>

int WINAPI lstrlenA(LPCSTR lpString) {
  if (lpString == NULL) return 0;
  return static_cast<int>(std::strlen(lpString));
}

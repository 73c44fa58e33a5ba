#include <windows.h>

#include <cstring>

int WINAPI lstrlenA(LPCSTR lpString) {
  if (lpString == NULL) return 0;
  return static_cast<int>(std::strlen(lpString));
}

BOOL WINAPI OemToCharA(LPCSTR lpszSrc, LPSTR lpszDst) {
  if (lpszSrc == NULL || lpszDst == NULL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Both code pages are UTF-8: the bytes stay as they are.
  if (lpszSrc != lpszDst) std::memmove(lpszDst, lpszSrc, std::strlen(lpszSrc) + 1);
  return TRUE;
}

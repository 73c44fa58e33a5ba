// Linked into a copy of the program with --wrap on GetProcAddress: writes one
// line on standard error each time the drive space query is looked up by name,
// then lets the layer answer. Static initialization included, so the count
// covers the whole start.
#include <windows.h>

#include <cstdio>
#include <cstring>

FARPROC RealGetProcAddress(HMODULE module,
                           LPCSTR name) __asm__("__real__Z14GetProcAddressP11HINSTANCE__PKc");
FARPROC CountingGetProcAddress(HMODULE module,
                               LPCSTR name) __asm__("__wrap__Z14GetProcAddressP11HINSTANCE__PKc");

FARPROC CountingGetProcAddress(HMODULE module, LPCSTR name) {
  const bool byName = name != nullptr && (reinterpret_cast<ULONG_PTR>(name) >> 16) != 0;
  if (byName && std::strcmp(name, "GetDiskFreeSpaceExA") == 0) {
    std::fputs("lookup GetDiskFreeSpaceExA\n", stderr);
    std::fflush(stderr);
  }
  return RealGetProcAddress(module, name);
}

// Local, Global and Heap blocks: all fixed blocks of the C heap, so that a block
// from one family may be freed only by its own family, as on Windows.
#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace {

void* Allocate(SIZE_T bytes, bool zero) {
  void* p = zero ? calloc(1, bytes ? bytes : 1) : malloc(bytes ? bytes : 1);
  if (p == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

int processHeap;  // its address is the process heap's handle

}  // namespace

extern "C" {

HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  return Allocate(uBytes, uFlags & LMEM_ZEROINIT);
}

HLOCAL WINAPI LocalFree(HLOCAL hMem) {
  free(hMem);
  return nullptr;
}

HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
  return Allocate(dwBytes, uFlags & GMEM_ZEROINIT);
}

HGLOBAL WINAPI GlobalFree(HGLOBAL hMem) {
  free(hMem);
  return nullptr;
}

HANDLE WINAPI GetProcessHeap(void) { return &processHeap; }

LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
  if (hHeap != &processHeap) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return Allocate(dwBytes, dwFlags & HEAP_ZERO_MEMORY);
}

BOOL WINAPI HeapFree(HANDLE hHeap, DWORD, LPVOID lpMem) {
  if (hHeap != &processHeap) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  free(lpMem);
  return TRUE;
}

}  // extern "C"

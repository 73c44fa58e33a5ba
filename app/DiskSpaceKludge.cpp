// Drive space through one binding, chosen once at program start.
#include "DiskSpaceKludge.h"

GetDiskFreeSpaceExFunction GetDiskFreeSpaceExProc = nullptr;

namespace {

// The unit's initialization: binds before main, so before any window exists.
struct DiskSpaceInitialization {
  DiskSpaceInitialization() { InitDiskSpaceFunctions(); }
} diskSpaceInitialization;

int64_t QueryDrive(const char* root, bool wantFree) {
  ULARGE_INTEGER freeToCaller;
  ULARGE_INTEGER total;
  freeToCaller.QuadPart = 0;
  total.QuadPart = 0;
  if (GetDiskFreeSpaceExProc == nullptr ||
      !GetDiskFreeSpaceExProc(root, &freeToCaller, &total, nullptr))
    return -1;
  return static_cast<int64_t>(wantFree ? freeToCaller.QuadPart : total.QuadPart);
}

}  // namespace

void InitDiskSpaceFunctions() {
  // The module is one every process has; it is neither loaded nor freed here.
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  if (kernel != nullptr) {
    FARPROC proc = GetProcAddress(kernel, "GetDiskFreeSpaceExA");
    GetDiskFreeSpaceExProc =
        reinterpret_cast<GetDiskFreeSpaceExFunction>(reinterpret_cast<void*>(proc));
  }
  if (GetDiskFreeSpaceExProc == nullptr) GetDiskFreeSpaceExProc = &GetDiskFreeSpaceExFallback;
}

int64_t GetDriveFreeBytes(const char* root) { return QueryDrive(root, true); }

int64_t GetDriveTotalBytes(const char* root) { return QueryDrive(root, false); }

BOOL WINAPI GetDiskFreeSpaceExFallback(LPCSTR lpDirectoryName,
                                       PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                                       PULARGE_INTEGER lpTotalNumberOfBytes,
                                       PULARGE_INTEGER lpTotalNumberOfFreeBytes) {
  (void)lpTotalNumberOfFreeBytes;  // no caller asks for it
  DWORD sectorsPerCluster = 0;
  DWORD bytesPerSector = 0;
  DWORD freeClusters = 0;
  DWORD totalClusters = 0;
  BOOL ok = GetDiskFreeSpaceA(lpDirectoryName, &sectorsPerCluster, &bytesPerSector, &freeClusters,
                              &totalClusters);
  const DWORD bytesPerCluster = sectorsPerCluster * bytesPerSector;
  // 64-bit products of 32-bit counts: exact, also beyond 4 GiB.
  lpFreeBytesAvailableToCaller->QuadPart = static_cast<ULONGLONG>(bytesPerCluster) * freeClusters;
  lpTotalNumberOfBytes->QuadPart = static_cast<ULONGLONG>(bytesPerCluster) * totalClusters;
  return ok;
}

// Version and processor queries, answered from the identity in the registry store.
#include <windows.h>
#include <unistd.h>

#include <cstring>

#include "platform_identity.h"

using halvern::win32::PlatformDword;

namespace {

// Fills the fields common to both version structure sizes from the identity store, so
// GetVersionExA and GetVersion report the same numbers.
void FillPlain(OSVERSIONINFOA* info) {
  info->dwMajorVersion = PlatformDword("MajorVersion", 10);
  info->dwMinorVersion = PlatformDword("MinorVersion", 0);
  info->dwBuildNumber = PlatformDword("BuildNumber", 19045);
  info->dwPlatformId = PlatformDword("PlatformId", VER_PLATFORM_WIN32_NT);
  std::string csd = halvern::win32::PlatformText("CSDVersion", "");
  // Zeroing first and copying at most size-1 bytes keeps the string NUL-terminated and cuts a
  // longer stored value short.
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  std::memcpy(info->szCSDVersion, csd.data(), std::min(csd.size(), sizeof info->szCSDVersion - 1));
}

// ARM and ARM64 share one processor type, and any architecture not listed gives 0.
DWORD ProcessorType(WORD architecture) {
  switch (architecture) {
    case PROCESSOR_ARCHITECTURE_INTEL:
      return PROCESSOR_INTEL_PENTIUM;
    case PROCESSOR_ARCHITECTURE_IA64:
      return PROCESSOR_INTEL_IA64;
    case PROCESSOR_ARCHITECTURE_AMD64:
      return PROCESSOR_AMD_X8664;
    case PROCESSOR_ARCHITECTURE_ARM:
    case PROCESSOR_ARCHITECTURE_ARM64:
      return PROCESSOR_ARM;
    default:
      return 0;
  }
}

void FillSystemInfo(LPSYSTEM_INFO info, WORD architecture) {
  if (info == NULL) return;
  std::memset(info, 0, sizeof *info);
  info->wProcessorArchitecture = architecture;
  // sysconf returns -1 on failure, so a non-positive answer falls back to 4096.
  long page = sysconf(_SC_PAGESIZE);
  info->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096;
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
  info->lpMaximumApplicationAddress =
      reinterpret_cast<LPVOID>(sizeof(void*) == 8 ? 0x00007FFFFFFEFFFFull : 0x7FFEFFFFull);
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  info->dwNumberOfProcessors = cpus > 0 ? static_cast<DWORD>(cpus) : 1;
  // One mask bit per online processor: 4 processors give 0b1111; at or above the word's width
  // every bit is set, because shifting by the full width would be undefined.
  const unsigned bits = sizeof(DWORD_PTR) * 8;
  info->dwActiveProcessorMask = info->dwNumberOfProcessors >= bits
                                    ? ~static_cast<DWORD_PTR>(0)
                                    : (static_cast<DWORD_PTR>(1) << info->dwNumberOfProcessors) - 1;
  info->dwProcessorType = ProcessorType(architecture);
  info->dwAllocationGranularity = 65536;
}

}  // namespace

// The caller's dwOSVersionInfoSize picks the structure: the extended size also fills the
// service-pack, suite and product fields, the plain size only the common ones, and any other size
// fails with ERROR_INSUFFICIENT_BUFFER. A stored ExtendedVersionInfo or PlainVersionInfo of 0
// makes that size fail.
BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation) {
  if (lpVersionInformation == NULL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD size = lpVersionInformation->dwOSVersionInfoSize;
  if (size == sizeof(OSVERSIONINFOEXA)) {
    if (PlatformDword("ExtendedVersionInfo", 1) == 0) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    auto* ex = reinterpret_cast<LPOSVERSIONINFOEXA>(lpVersionInformation);
    // The extended structure begins with the plain one's fields, so FillPlain can fill them
    // through the plain pointer.
    FillPlain(lpVersionInformation);
    ex->wServicePackMajor = static_cast<WORD>(PlatformDword("ServicePackMajor", 0));
    ex->wServicePackMinor = static_cast<WORD>(PlatformDword("ServicePackMinor", 0));
    ex->wSuiteMask = static_cast<WORD>(PlatformDword("SuiteMask", 0));
    ex->wProductType = static_cast<BYTE>(PlatformDword("ProductType", VER_NT_WORKSTATION));
    ex->wReserved = 0;
    return TRUE;
  }
  if (size == sizeof(OSVERSIONINFOA)) {
    if (PlatformDword("PlainVersionInfo", 1) == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    FillPlain(lpVersionInformation);
    return TRUE;
  }
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return FALSE;
}

DWORD WINAPI GetVersion(void) {
  OSVERSIONINFOA info;
  info.dwOSVersionInfoSize = sizeof info;
  FillPlain(&info);
  // Major goes in bits 0-7, minor in 8-15 and the low 15 bits of the build in 16-30: 10.0 build
  // 19045 (0x4A65) gives 0x4A65000A.
  DWORD version = (info.dwMajorVersion & 0xFF) | ((info.dwMinorVersion & 0xFF) << 8) |
                  ((info.dwBuildNumber & 0x7FFF) << 16);
  // Bit 31 marks a platform other than NT.
  if (info.dwPlatformId != VER_PLATFORM_WIN32_NT) version |= 0x80000000u;
  return version;
}

// GetSystemInfo and GetNativeSystemInfo read separate store values, so they can report different
// architectures; each passes the machine's own architecture to its lookup.
void WINAPI GetSystemInfo(LPSYSTEM_INFO lpSystemInfo) {
  const WORD native = halvern::win32::MachineArchitecture();
  FillSystemInfo(lpSystemInfo, static_cast<WORD>(PlatformDword("ProcessorArchitecture", native)));
}

void WINAPI GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo) {
  const WORD native = halvern::win32::MachineArchitecture();
  FillSystemInfo(lpSystemInfo,
                 static_cast<WORD>(PlatformDword("NativeProcessorArchitecture", native)));
}

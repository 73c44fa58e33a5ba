// ReadVersionRecord: the version services first, the registry where they say
// too little, and the processors last.
#include "VersionProbe.h"

typedef BOOL(WINAPI* GetVersionExAProc)(LPOSVERSIONINFOA);
typedef void(WINAPI* GetNativeSystemInfoProc)(LPSYSTEM_INFO);

namespace {

// GetProcAddress answers a generic routine type; the detour through a routine
// without parameters is the portable way to any other.
template <typename Proc>
Proc AsProc(FARPROC routine) {
  return reinterpret_cast<Proc>(reinterpret_cast<void (*)(void)>(routine));
}

void CopyText(CHAR* to, const CHAR* from) {
  int i = 0;
  for (; i < 127 && from[i] != '\0'; ++i) to[i] = from[i];
  to[i] = '\0';
}

DWORD PlatformFromId(DWORD dwPlatformId) {
  switch (dwPlatformId) {
    case VER_PLATFORM_WIN32_WINDOWS:
      return PlatformWin9x;
    case VER_PLATFORM_WIN32_NT:
      return PlatformNt;
    case 3:  // Windows CE
      return PlatformCe;
    default:
      return PlatformNotDetermined;
  }
}

// wSuiteMask bit and the suiteFlags bit it sets.
const struct {
  WORD mask;
  DWORD flag;
} kSuiteBits[] = {
    {0x0001, SuiteSmallBusiness}, {0x0002, SuiteEnterprise},         {0x0010, SuiteTerminal},
    {0x0080, SuiteDatacenter},    {0x0200, SuitePersonal},           {0x0400, SuiteBlade},
    {0x0040, SuiteEmbedded},      {0x0100, SuiteSingleUserTerminal},
};

// The plain path's copy: no service-pack numbers.
void CopyEmulatedVersion(VersionRecord& record) {
  record.underlyingMajor = record.emulatedMajor;
  record.underlyingMinor = record.emulatedMinor;
  record.underlyingBuild = record.emulatedBuild;
  record.underlyingPlatform = record.emulatedPlatform;
  CopyText(record.underlyingServicePackText, record.emulatedServicePackText);
}

// Windows 95, 95 OSR2 and 98 SE tell their service pack by build number only.
// Run after the copy, since the tests read the underlying half; the number goes
// to both halves.
void Windows9xServicePack(VersionRecord& record) {
  WORD servicePack = 0;
  bool known = false;
  if (record.underlyingPlatform == PlatformWin9x && record.underlyingMajor == 4) {
    const DWORD build = record.underlyingBuild;
    if (build > 950 && build <= 1080) {
      servicePack = 1;
      known = true;
    } else if (record.underlyingMinor < 10 && build > 1080) {
      servicePack = 2;
      known = true;
    } else if (record.underlyingMinor == 10 && build > 1998 && build < 2183) {
      servicePack = 1;
      known = true;
    }
  }
  if (known) {
    record.emulatedServicePackMajor = servicePack;
    record.underlyingServicePackMajor = servicePack;
  }
}

}  // namespace

DWORD ProcessorCode(WORD wProcessorArchitecture) {
  switch (wProcessorArchitecture) {
    case 0:
      return ProcessorX86;
    case 1:
      return ProcessorMips;
    case 2:
      return ProcessorAlpha;
    case 3:
      return ProcessorPowerPc;
    case 4:
      return ProcessorSuperH;
    case 5:
      return ProcessorArm;
    case 6:
      return ProcessorItanium;
    case 7:
      return ProcessorAlpha64;
    case 8:
      return ProcessorMsil;
    case 9:
      return ProcessorX64;
    case 10:
      return ProcessorX86;  // 32-bit x86 on 64-bit Windows
    default:
      return ProcessorNone;
  }
}

WORD VersionProbe::ServicePackFromText(const CHAR* text) {
  if (text == NULL) return 0;
  const CHAR* p = text;
  while (*p != '\0' && (*p < '0' || *p > '9')) ++p;
  DWORD number = 0;
  while (*p >= '0' && *p <= '9') {
    number = ((number * 10) + static_cast<DWORD>(*p - '0')) & 0xFFFF;
    ++p;
  }
  return static_cast<WORD>(number);
}

bool VersionProbe::ReadVersionRecord(VersionRecord& record) {
  record.emulatedMajor = 0;
  HMODULE kernel = GetModuleHandleA("KERNEL32.DLL");
  if (kernel == NULL) return false;

  GetVersionExAProc getVersionEx =
      AsProc<GetVersionExAProc>(GetProcAddress(kernel, "GetVersionExA"));
  if (getVersionEx != NULL) {
    OSVERSIONINFOEXA extended = {};
    OSVERSIONINFOA plain = {};
    extended.dwOSVersionInfoSize = sizeof extended;
    plain.dwOSVersionInfoSize = sizeof plain;

    if (getVersionEx(reinterpret_cast<LPOSVERSIONINFOA>(&extended))) {
      record.emulatedMinor = extended.dwMinorVersion;
      record.emulatedMajor = extended.dwMajorVersion;
      record.emulatedBuild = extended.dwBuildNumber & 0xFFFF;
      CopyText(record.emulatedServicePackText, extended.szCSDVersion);
      record.emulatedServicePackMinor = extended.wServicePackMinor;
      record.emulatedServicePackMajor = extended.wServicePackMajor;
      for (const auto& bit : kSuiteBits) {
        if (extended.wSuiteMask & bit.mask) record.suiteFlags |= bit.flag;
      }
      switch (extended.wProductType) {
        case VER_NT_WORKSTATION:
          record.productType = ProductWorkstation;
          break;
        case VER_NT_SERVER:
          record.productType = ProductServer;
          break;
        case VER_NT_DOMAIN_CONTROLLER:
          record.productType = ProductDomainController;
          break;
        default:
          break;
      }
      ProbeProductType(record, true);
      ProbeMediaCenter(record);
      record.emulatedPlatform = PlatformFromId(extended.dwPlatformId);
      CopyEmulatedVersion(record);
      record.underlyingServicePackMajor = record.emulatedServicePackMajor;
      record.underlyingServicePackMinor = record.emulatedServicePackMinor;
      ProbeNt4ServicePack6a(record);
      ProbeSubVersionNumber(record);
      ProbeCurrentType(record);
    } else if (getVersionEx(&plain)) {
      record.emulatedBuild = plain.dwBuildNumber & 0xFFFF;
      record.emulatedMinor = plain.dwMinorVersion;
      record.emulatedMajor = plain.dwMajorVersion;
      CopyText(record.emulatedServicePackText, plain.szCSDVersion);
      switch (plain.dwPlatformId) {
        case VER_PLATFORM_WIN32_WINDOWS:
          record.emulatedPlatform = PlatformWin9x;
          record.productType = ProductWorkstation;
          CopyEmulatedVersion(record);
          Windows9xServicePack(record);
          break;
        case VER_PLATFORM_WIN32_NT:
          record.emulatedPlatform = PlatformNt;
          record.emulatedServicePackMajor = ServicePackFromText(plain.szCSDVersion);
          record.underlyingServicePackMajor = record.emulatedServicePackMajor;
          ProbeProductType(record, false);
          ProbeProductSuite(record);
          ProbeTerminalServerMode(record);
          CopyEmulatedVersion(record);
          ProbeNt4ServicePack6a(record);
          ProbeSubVersionNumber(record);
          ProbeCurrentType(record);
          break;
        case 3:  // Windows CE
          record.emulatedPlatform = PlatformCe;
          record.productType = ProductWorkstation;
          CopyEmulatedVersion(record);
          break;
        case VER_PLATFORM_WIN32s:
          record.emulatedPlatform = PlatformWin9x;
          record.underlyingMajor = 3;
          record.underlyingMinor = 10;
          record.underlyingBuild = 0;
          record.underlyingPlatform = PlatformWin16;
          record.underlyingServicePackText[0] = '\0';
          break;
        default:
          CopyEmulatedVersion(record);
          break;
      }
    } else {
      return false;
    }
  } else {
    const DWORD version = GetVersion();
    record.emulatedPlatform = PlatformNt;
    record.underlyingPlatform = PlatformNt;
    record.emulatedMajor = version & 0xFF;
    record.underlyingMajor = version & 0xFF;
    record.emulatedMinor = (version >> 8) & 0xFF;
    record.underlyingMinor = (version >> 8) & 0xFF;
    record.emulatedBuild = 0;
    record.underlyingBuild = 0;
    CopyText(record.underlyingServicePackText, record.emulatedServicePackText);
    record.emulatedServicePackMajor = ServicePackFromRegistry();
    record.underlyingServicePackMajor = record.emulatedServicePackMajor;
  }

  SYSTEM_INFO seen = {};
  SYSTEM_INFO native = {};
  GetNativeSystemInfoProc getNativeSystemInfo =
      AsProc<GetNativeSystemInfoProc>(GetProcAddress(kernel, "GetNativeSystemInfo"));
  if (getNativeSystemInfo != NULL) {
    getNativeSystemInfo(&native);
    GetSystemInfo(&seen);
  } else {
    GetSystemInfo(&seen);
    native = seen;
  }
  record.nativeProcessor = ProcessorCode(native.wProcessorArchitecture);
  record.emulatedProcessor = ProcessorCode(seen.wProcessorArchitecture);
  return true;
}

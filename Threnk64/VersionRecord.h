#pragma once
// What the tool learns about the running Windows. The emulated half is the
// version as reported to this 32-bit process; the underlying half the system
// beneath it (they differ only on Win32s).
#include <windows.h>

// Platform of a record half.
enum PlatformCode : DWORD {
  PlatformNotDetermined = 0,
  PlatformWin16 = 1,  // 16-bit Windows beneath Win32s
  PlatformWin9x = 2,  // Windows 95/98/Me
  PlatformNt = 3,
  PlatformCe = 4,
};

// Processor codes; they do not follow the architecture numbers.
enum : DWORD {
  ProcessorNone = 0,
  ProcessorX86 = 1,
  ProcessorMips = 2,
  ProcessorAlpha = 3,
  ProcessorPowerPc = 4,
  ProcessorItanium = 5,
  ProcessorX64 = 6,
  ProcessorAlpha64 = 7,
  ProcessorMsil = 8,
  ProcessorArm = 9,
  ProcessorSuperH = 10,
};

// The ProcessorCode of a SYSTEM_INFO wProcessorArchitecture value.
DWORD ProcessorCode(WORD wProcessorArchitecture);

// suiteFlags bits.
enum : DWORD {
  SuiteSmallBusiness = 0x0001,
  SuiteEnterprise = 0x0002,
  SuiteLanmanNt = 0x0004,
  SuiteLansecNt = 0x0008,
  SuiteTerminal = 0x0010,
  SuiteDatacenter = 0x0020,
  SuitePersonal = 0x0040,
  SuiteBlade = 0x0080,
  SuiteEmbedded = 0x0100,
  SuiteSingleUserTerminal = 0x0200,
  SuiteUniprocessorFree = 0x0400,
  SuiteUniprocessorChecked = 0x0800,
  SuiteMultiprocessorFree = 0x1000,
  SuiteMultiprocessorChecked = 0x2000,
  SuiteMediaCenter = 0x4000,
};

// productType values.
enum : DWORD {
  ProductWorkstation = 0,
  ProductServer = 1,
  ProductDomainController = 2,
};

struct VersionRecord {
  DWORD emulatedMajor;
  DWORD emulatedMinor;
  DWORD emulatedBuild;      // low 16 bits of the reported build
  DWORD emulatedPlatform;   // a PlatformCode
  DWORD emulatedProcessor;  // a ProcessorCode
  CHAR emulatedServicePackText[128];
  WORD emulatedServicePackMajor;
  WORD emulatedServicePackMinor;
  DWORD underlyingMajor;
  DWORD underlyingMinor;
  DWORD underlyingBuild;
  DWORD underlyingPlatform;  // a PlatformCode
  CHAR underlyingServicePackText[128];
  WORD underlyingServicePackMajor;
  WORD underlyingServicePackMinor;
  DWORD suiteFlags;
  DWORD productType;
  DWORD nativeProcessor;  // a ProcessorCode
};

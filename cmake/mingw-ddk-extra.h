// Used only by the Windows cross-build of the driver, force-included before
// anything else: mends what mingw-w64's ddk headers get wrong in C++ and declares
// what they lack.
#pragma once

// wdm.h defines these two itself; mingw's intrin.h would define them a second
// time with another linkage.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset

// Type check of a direct registry query (Windows 8 and later): the value's type
// in the top byte of DefaultType; a value of another type is refused.
#define RTL_QUERY_REGISTRY_TYPECHECK 0x00000100
#define RTL_QUERY_REGISTRY_TYPECHECK_SHIFT 24

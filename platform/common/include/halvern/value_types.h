#pragma once
// The registry's value types, with their Windows numbers: the kernel's and the
// user-mode layer's registry headers and the registry store all read and write
// the one store, so they take the numbers from here.
//
// Macros only, including nothing and declaring nothing, so that kernel code can
// take it.

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_QWORD 11

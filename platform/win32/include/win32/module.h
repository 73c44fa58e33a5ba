#pragma once
// Loaded modules. An HMODULE is a handle of the dynamic loader. The names
// "kernel32.dll", "advapi32.dll", "user32.dll" and "shell32.dll" (any case, with
// or without ".dll") are this layer itself; any other "name.dll" is the shared
// library "libname.so", looked for beside the program first, then where the
// dynamic loader looks.
#include "win32/types.h"

// Loads a module, or adds a reference to a loaded one. NULL and
// ERROR_MOD_NOT_FOUND when it cannot be loaded.
HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName);

// Drops a reference that LoadLibraryA gave.
BOOL WINAPI FreeLibrary(HMODULE hLibModule);

// The handle of a module already loaded into the process, without a reference;
// NULL asks for the program itself. NULL and ERROR_MOD_NOT_FOUND when the module
// is not loaded.
HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName);

// A routine of a module by name. On this layer the routines are its Win32
// functions by their Windows names, less those listed in the registry value
// MissingExports (see win32/version.h). NULL and ERROR_PROC_NOT_FOUND when there
// is no such routine; ordinals are not supported.
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);

#pragma once
// Processes, their standard devices, and anonymous pipes.
#include "win32/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// The standard devices of the process.
#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)

HANDLE WINAPI GetStdHandle(DWORD nStdHandle);

// STARTUPINFOA.dwFlags
#define STARTF_USESHOWWINDOW 0x00000001
#define STARTF_USESIZE 0x00000002
#define STARTF_USEPOSITION 0x00000004
#define STARTF_USECOUNTCHARS 0x00000008
#define STARTF_USEFILLATTRIBUTE 0x00000010
#define STARTF_FORCEONFEEDBACK 0x00000040
#define STARTF_FORCEOFFFEEDBACK 0x00000080
#define STARTF_USESTDHANDLES 0x00000100

// Creation flags. Priority and console flags are accepted and have no effect
// here; debugging and a suspended start (0x1, 0x2, 0x4) are refused with
// ERROR_INVALID_PARAMETER.
#define DETACHED_PROCESS 0x00000008
#define CREATE_NEW_CONSOLE 0x00000010
#define NORMAL_PRIORITY_CLASS 0x00000020
#define IDLE_PRIORITY_CLASS 0x00000040
#define HIGH_PRIORITY_CLASS 0x00000080
#define CREATE_NEW_PROCESS_GROUP 0x00000200
#define CREATE_NO_WINDOW 0x08000000

// GetExitCodeProcess's answer while the process runs (STATUS_PENDING).
#define STILL_ACTIVE 259

// 68 bytes on 32-bit Windows, 104 on 64-bit.
typedef struct _STARTUPINFOA {
  DWORD cb;
  LPSTR lpReserved;
  LPSTR lpDesktop;
  LPSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
} STARTUPINFOA, *LPSTARTUPINFOA;

typedef struct _PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// An anonymous pipe: bytes written to *hWritePipe are read from *hReadPipe. The
// ends are inheritable when lpPipeAttributes says so. nSize is the buffer the
// caller wants at least (0: the default); the pipe holds at least that much
// before a writer waits. ReadFile on the read end fails with ERROR_BROKEN_PIPE
// once every write end (in every process) is closed and nothing is left;
// WriteFile with no read end left fails with ERROR_NO_DATA.
BOOL WINAPI CreatePipe(PHANDLE hReadPipe, PHANDLE hWritePipe,
                       LPSECURITY_ATTRIBUTES lpPipeAttributes, DWORD nSize);

// Starts a program. Without lpApplicationName the first word of lpCommandLine
// names the program (quoted when it holds blanks); a name without a slash or
// backslash is looked for first in the directory of the calling program, then
// in the directories of PATH, each time as given and with ".exe" added or
// taken away. The whole line reaches the program through GetCommandLineA, where
// only its own user can read it; a program entered through the layer
// (halvern/program_entry.h) gets the rest of the line as its arguments, split
// by the Windows rules (blanks and tabs separate; double quotes group; 2n
// backslashes before a quote are n backslashes and the quote groups, 2n + 1 are
// n backslashes and a literal quote; other backslashes are literal). The
// process's own argv, which every user can read, holds the program word alone.
// With STARTF_USESTDHANDLES and bInheritHandles the child's standard input,
// output and error are the given inheritable handles (a NULL or
// non-inheritable one is the null device); without the flag it shares the
// caller's. The child gets no other handle or descriptor of the caller.
// The process handle is waited on with WaitForSingleObject; both handles of
// lpProcessInformation are closed with CloseHandle. ERROR_FILE_NOT_FOUND when
// the program is not found, ERROR_ACCESS_DENIED when it may not be run,
// ERROR_BAD_EXE_FORMAT when it is not a program.
BOOL WINAPI CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine,
                           LPSECURITY_ATTRIBUTES lpProcessAttributes,
                           LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                           DWORD dwCreationFlags, LPVOID lpEnvironment, LPCSTR lpCurrentDirectory,
                           LPSTARTUPINFOA lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation);

// STILL_ACTIVE while the process runs, then its exit code (a process ended by a
// signal gives 128 + the signal number, as a shell reports it).
BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);

// The command line of this process: the one its creator passed to
// CreateProcessA, or the arguments quoted by the Windows rules when it was
// started otherwise.
LPSTR WINAPI GetCommandLineA(void);

#ifdef __cplusplus
}
#endif

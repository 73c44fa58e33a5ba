#pragma once
// Global atoms: one table for all processes of the same user, kept until the
// user deletes them (not released when a process ends). Names are compared
// without regard to ASCII case and hold 1 to 255 characters; string atoms are
// numbered from 0xC000 to 0xFFFF. "#n" with n below 0xC000, or MAKEINTATOM(n),
// is the integer atom n, which is not stored.
#include "win32/types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MAXINTATOM 0xC000
#define MAKEINTATOM(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))

// Adds the name, or a reference to it when it is in the table already. 0 and an
// error when it cannot (ERROR_INVALID_PARAMETER for a name longer than 255
// characters or empty, ERROR_NOT_ENOUGH_MEMORY for a full table).
ATOM WINAPI GlobalAddAtomA(LPCSTR lpString);

// Copies the atom's name, cut to nSize - 1 characters, and a NUL; answers the
// number of characters copied without the NUL. 0 and ERROR_INVALID_HANDLE for
// an atom not in the table.
UINT WINAPI GlobalGetAtomNameA(ATOM nAtom, LPSTR lpBuffer, int nSize);

// Drops one reference; the atom goes with its last one. Answers 0 on success,
// the atom itself (and ERROR_INVALID_HANDLE) when there is no such atom.
ATOM WINAPI GlobalDeleteAtom(ATOM nAtom);

#ifdef __cplusplus
}
#endif

#pragma once
// Volume services.
#include "win32/types.h"

// Sets (or, with a NULL or empty name, removes) the label of the volume whose
// root is given as "X:\" or "X:". Other roots fail with ERROR_INVALID_NAME.
BOOL WINAPI SetVolumeLabelW(LPCWSTR lpRootPathName, LPCWSTR lpVolumeName);

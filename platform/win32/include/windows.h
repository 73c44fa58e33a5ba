#pragma once
// The Win32 API as far as this system uses it, implemented on Linux by
// libhalvern-win32 (the kernel32/advapi32/user32/shell32 of this machine).
// Declarations are written from the Windows documentation; nothing is copied.
#include "win32/types.h"
#include <winerror.h>
#include "win32/errors.h"
#include "win32/string.h"
#include "win32/heap.h"
#include "win32/files.h"
#include "win32/directory.h"
#include "win32/eventlog.h"
#include "win32/registry.h"
#include "win32/version.h"
#include "win32/module.h"
#include "win32/process.h"
#include "win32/sync.h"
#include "win32/timing.h"
#include "win32/atom.h"
#include "win32/message.h"
#include "win32/window.h"
#include "win32/volume.h"
#include "win32/shell.h"

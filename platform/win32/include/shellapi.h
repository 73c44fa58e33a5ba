#pragma once
// On Windows the shell's functions (ShellExecuteA, Shell_NotifyIconA) are
// declared here; this layer declares them with the rest of <windows.h>.
#include <windows.h>

#pragma once
// Win32 error codes the system meets, with their Windows numbers, which
// halvern/code_table.h holds. Each is a constant of type long, as Windows' 5L is.
#ifndef __cplusplus
#error "winerror.h declares its codes as C++ constants"
#endif

#include <halvern/code_table.h>

#define HALVERN_WINDOWS_ERROR(windowsName, layerName, value) \
  inline constexpr long windowsName = value;
HALVERN_WIN32_ERRORS(HALVERN_WINDOWS_ERROR)
#undef HALVERN_WINDOWS_ERROR

inline constexpr long NO_ERROR = ERROR_SUCCESS;

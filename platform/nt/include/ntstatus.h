#pragma once
// NTSTATUS values, with their Windows numbers, which halvern/code_table.h holds.
// Each is a constant of type NTSTATUS.
#ifndef __cplusplus
#error "ntstatus.h declares its values as C++ constants"
#endif

#include <halvern/code_table.h>

#ifndef NTSTATUS_FROM_UINT
#define NTSTATUS_FROM_UINT(v) ((NTSTATUS)(__UINT32_TYPE__)(v))
#endif

#define HALVERN_WINDOWS_STATUS(windowsName, layerName, value, dosError) \
  inline constexpr NTSTATUS windowsName = NTSTATUS_FROM_UINT(value);
HALVERN_NT_STATUSES(HALVERN_WINDOWS_STATUS)
#undef HALVERN_WINDOWS_STATUS

inline constexpr NTSTATUS STATUS_WAIT_0 = STATUS_SUCCESS;

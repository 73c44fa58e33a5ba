#pragma once
// Win32 error numbers and NT status values under the layer's own names
// (kErrorAccessDenied, kStatusAccessDenied, ...), for the layer's and the host's
// code that does not include the Windows-style headers. Code written against
// those headers uses their names (ERROR_*, STATUS_*); both take their numbers
// from halvern/code_table.h.
#include <cstdint>

#include "halvern/code_table.h"

namespace halvern {

#define HALVERN_LAYER_CODE(windowsName, layerName, value, ...) \
  inline constexpr uint32_t layerName = value;
HALVERN_WIN32_ERRORS(HALVERN_LAYER_CODE)
HALVERN_NT_STATUSES(HALVERN_LAYER_CODE)
#undef HALVERN_LAYER_CODE

}  // namespace halvern

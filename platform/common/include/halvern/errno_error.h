#pragma once
// The Win32 error Windows reports for the failure a Linux call reports as an
// errno value: the one table the user-mode layer and the registry store share.
#include <cstdint>

namespace halvern {

// ERROR_SUCCESS for 0, ERROR_GEN_FAILURE for an errno the table does not hold.
uint32_t Win32ErrorFromErrno(int error);

}  // namespace halvern

// DriverEntry called with its own parameter types: the layer takes the entry
// point as a routine of plain pointers, and calling the driver's routine
// through that type would be a call through the wrong function type.
#include "ImageDevice.h"
#include "fuzz_support.h"

namespace halvern_fuzz {

halvern::nt::Status DriverEntryRoutine(void* driverObject, void* registryPath) {
  return DriverEntry(static_cast<PDRIVER_OBJECT>(driverObject),
                     static_cast<PUNICODE_STRING>(registryPath));
}

}  // namespace halvern_fuzz

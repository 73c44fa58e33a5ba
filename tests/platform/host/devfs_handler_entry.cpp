// DriverEntry called with its own parameter types, for the in-process driver of
// the device-file handler test.
#include "ImageDevice.h"
#include "halvern/nt_host.h"

halvern::nt::Status DevfsTestDriverEntry(void* driverObject, void* registryPath) {
  return DriverEntry(static_cast<PDRIVER_OBJECT>(driverObject),
                     static_cast<PUNICODE_STRING>(registryPath));
}

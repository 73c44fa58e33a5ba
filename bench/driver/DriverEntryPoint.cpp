/*
 * Adapts the driver's DriverEntry to the host's untyped entry signature and exposes the cipher
 * pool's size.
 */
#include "DriverEntryPoint.h"

#include "ImageDevice.h"

halvern::nt::Status BenchDriverEntry(void* driverObject, void* registryPath) {
  return DriverEntry(static_cast<PDRIVER_OBJECT>(driverObject),
                     static_cast<PUNICODE_STRING>(registryPath));
}

unsigned BenchCipherPoolSize() { return CipherPoolSize(); }

#pragma once
// What the driver tests see of the loaded driver beyond the host's requests:
// its entry point, and a look into its devices' queues. Kept apart from the
// kernel declarations, which only DriverAccess.cpp includes.
#include <cstddef>
#include <vector>

#include "halvern/nt_host.h"

namespace drivertest {

// DriverEntry, noting the driver object that the layer passes in.
halvern::nt::Status CapturingDriverEntry(void* driverObject, void* registryPath);
// Forgets the noted driver object (after unload).
void ForgetDriverObject();
// What the I/O manager and the file systems see of a device object.
struct DeviceFacts {
  bool cdrom;         // FILE_DEVICE_CD_ROM, else FILE_DEVICE_DISK
  bool removable;     // FILE_REMOVABLE_MEDIA
  bool readOnly;      // FILE_READ_ONLY_DEVICE
  bool directIo;      // DO_DIRECT_IO
};
std::vector<DeviceFacts> Devices();

// Requests waiting in the queues of all devices of the loaded driver.
size_t QueuedRequests();

}  // namespace drivertest

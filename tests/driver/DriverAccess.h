#pragma once
// What the driver tests see of the loaded driver beyond the host's requests:
// its entry point, and a look into its devices' queues. Kept apart from the
// kernel declarations, which only DriverAccess.cpp includes.
#include <cstddef>

#include "halvern/nt_host.h"

namespace drivertest {

// DriverEntry, noting the driver object that the layer passes in.
halvern::nt::Status CapturingDriverEntry(void* driverObject, void* registryPath);
// Forgets the noted driver object (after unload).
void ForgetDriverObject();
// Requests waiting in the queues of all devices of the loaded driver.
size_t QueuedRequests();

}  // namespace drivertest

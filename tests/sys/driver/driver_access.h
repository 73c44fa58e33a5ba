#pragma once
// What the driver tests see of the loaded driver beyond the host's requests:
// its entry point, and a look into its devices' queues. Kept apart from the
// kernel declarations, which only driver_access.cpp includes.
#include <cstddef>
#include <string>
#include <vector>

#include "halvern/nt_host.h"

namespace drivertest {

// DriverEntry, noting the driver object that the layer passes in.
halvern::nt::Status CapturingDriverEntry(void* driverObject, void* registryPath);
// Forgets the noted driver object (after unload).
void ForgetDriverObject();
// What the I/O manager and the file systems see of a device object.
struct DeviceFacts {
  bool cdrom;      // FILE_DEVICE_CD_ROM, else FILE_DEVICE_DISK
  bool removable;  // FILE_REMOVABLE_MEDIA
  bool readOnly;   // FILE_READ_ONLY_DEVICE
  bool directIo;   // DO_DIRECT_IO
};
std::vector<DeviceFacts> Devices();

// Requests waiting in the queues of all devices of the loaded driver.
size_t QueuedRequests();

// One device of the loaded driver, by kind and number ("Halvern<n>" or
// "HalvernCd<n>"), and what the driver keeps in it.
struct DeviceRecord {
  bool found = false;
  unsigned long alignmentRequirement = 0;  // the device object's AlignmentRequirement
  bool readOnly = false;                   // FILE_READ_ONLY_DEVICE
  long workerPriority = 0;                 // KeQueryPriorityThread of its worker
  std::vector<unsigned char> key;          // the key the image is ciphered with
  bool hasIdentityBlock = false;           // the captured client context
  bool identityBlockZero = false;          // every byte of it zero
};
DeviceRecord Record(bool cdrom, unsigned number);

// The flag that tells the device's worker to end; it stays readable while a
// handle to the device is open.
const unsigned char* WorkerStopFlag(bool cdrom, unsigned number);

// The alignment that unbuffered transfers of a file need (FileAlignmentInformation),
// asked of the kernel layer directly; ~0ul when the file cannot be opened.
unsigned long FileAlignment(const std::string& ntPath);

}  // namespace drivertest

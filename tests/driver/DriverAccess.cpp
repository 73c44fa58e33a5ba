#include "DriverAccess.h"

#include "ImageDevice.h"

namespace drivertest {
namespace {
PDRIVER_OBJECT driverObject;
}

halvern::nt::Status CapturingDriverEntry(void* object, void* registryPath) {
  driverObject = static_cast<PDRIVER_OBJECT>(object);
  return DriverEntry(driverObject, static_cast<PUNICODE_STRING>(registryPath));
}

void ForgetDriverObject() { driverObject = nullptr; }

std::vector<DeviceFacts> Devices() {
  std::vector<DeviceFacts> facts;
  if (driverObject == nullptr) return facts;
  for (PDEVICE_OBJECT device = driverObject->DeviceObject; device != nullptr;
       device = device->NextDevice) {
    facts.push_back({device->DeviceType == FILE_DEVICE_CD_ROM,
                     (device->Characteristics & FILE_REMOVABLE_MEDIA) != 0,
                     (device->Characteristics & FILE_READ_ONLY_DEVICE) != 0,
                     (device->Flags & DO_DIRECT_IO) != 0});
  }
  return facts;
}

size_t QueuedRequests() {
  size_t count = 0;
  if (driverObject == nullptr) return 0;
  for (PDEVICE_OBJECT device = driverObject->DeviceObject; device != nullptr;
       device = device->NextDevice) {
    auto* extension = static_cast<ImageDeviceExtension*>(device->DeviceExtension);
    KIRQL irql;
    KeAcquireSpinLock(&extension->queueLock, &irql);
    for (PLIST_ENTRY entry = extension->queue.Flink; entry != &extension->queue;
         entry = entry->Flink) {
      ++count;
    }
    KeReleaseSpinLock(&extension->queueLock, irql);
  }
  return count;
}

}  // namespace drivertest

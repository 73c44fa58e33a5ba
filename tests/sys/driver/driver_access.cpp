/*
 * Lets the tests look inside the driver they loaded. CapturingDriverEntry notes the driver object
 * that the kernel layer passes to DriverEntry. Devices, QueuedRequests, Record and WorkerStopFlag
 * all walk that object's device list, and Record and WorkerStopFlag find their one device through
 * FindDevice. After ForgetDriverObject they return empty, zero or null. FileAlignment stands
 * apart: it opens a host file through the layer's own calls and asks for its alignment.
 */
#include "driver_access.h"

#include "ImageDevice.h"

namespace drivertest {
namespace {
// Null before a load and after ForgetDriverObject, and every query checks it before it walks the
// device list.
PDRIVER_OBJECT driverObject;
}

halvern::nt::Status CapturingDriverEntry(void* object, void* registryPath) {
  // Noted before DriverEntry runs, so it stays set whatever status DriverEntry returns.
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
    // Each queue is counted under its own device's queueLock. The list is circular: an empty
    // queue's Flink points back at its head, so it adds zero.
    KeAcquireSpinLock(&extension->queueLock, &irql);
    for (PLIST_ENTRY entry = extension->queue.Flink; entry != &extension->queue;
         entry = entry->Flink) {
      ++count;
    }
    KeReleaseSpinLock(&extension->queueLock, irql);
  }
  return count;
}

namespace {

// Devices are listed newest first and created disks first, each kind in number order.
PDEVICE_OBJECT FindDevice(bool cdrom, unsigned number) {
  if (driverObject == nullptr) return nullptr;
  std::vector<PDEVICE_OBJECT> kind;
  for (PDEVICE_OBJECT device = driverObject->DeviceObject; device != nullptr;
       device = device->NextDevice) {
    // Inserting at the front turns the newest-first list back into creation order. For example,
    // with one disk and one CD-ROM device the list reads HalvernCd0, Halvern0, and a disk lookup
    // builds [Halvern0].
    if ((device->DeviceType == FILE_DEVICE_CD_ROM) == cdrom) kind.insert(kind.begin(), device);
  }
  // A number past the devices of that kind gives null, and Record then returns found false.
  return number < kind.size() ? kind[number] : nullptr;
}

}  // namespace

DeviceRecord Record(bool cdrom, unsigned number) {
  DeviceRecord record;
  PDEVICE_OBJECT device = FindDevice(cdrom, number);
  if (device == nullptr) return record;
  auto* extension = static_cast<ImageDeviceExtension*>(device->DeviceExtension);
  record.found = true;
  record.alignmentRequirement = device->AlignmentRequirement;
  record.readOnly = (device->Characteristics & FILE_READ_ONLY_DEVICE) != 0;
  record.workerPriority = KeQueryPriorityThread(static_cast<PKTHREAD>(extension->thread));
  record.key.assign(extension->key, extension->key + sizeof(extension->key));
  record.hasIdentityBlock = extension->securityContext != nullptr;
  // identityBlockZero is only worked out when a block exists; with no block it stays false.
  if (record.hasIdentityBlock) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(extension->securityContext);
    record.identityBlockZero = true;
    // Every byte of a SECURITY_CLIENT_CONTEXT is checked, so a single nonzero byte clears the
    // flag.
    for (size_t i = 0; i < sizeof(SECURITY_CLIENT_CONTEXT); ++i) {
      if (bytes[i] != 0) record.identityBlockZero = false;
    }
  }
  return record;
}

const unsigned char* WorkerStopFlag(bool cdrom, unsigned number) {
  PDEVICE_OBJECT device = FindDevice(cdrom, number);
  if (device == nullptr) return nullptr;
  // The flag's address inside the device extension, which callers read with an atomic load while
  // the worker runs.
  return &static_cast<ImageDeviceExtension*>(device->DeviceExtension)->terminate;
}

unsigned long FileAlignment(const std::string& ntPath) {
  ANSI_STRING ansi;
  RtlInitAnsiString(&ansi, ntPath.c_str());
  UNICODE_STRING path;
  // TRUE makes the conversion allocate the wide buffer, which is freed once ZwCreateFile has used
  // it, whether or not the open succeeded.
  if (!NT_SUCCESS(RtlAnsiStringToUnicodeString(&path, &ansi, TRUE))) return ~0ul;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE, NULL, NULL);
  IO_STATUS_BLOCK ioStatus;
  HANDLE handle;
  // The file is opened without intermediate buffering, the mode whose transfers the reported
  // alignment governs.
  NTSTATUS status = ZwCreateFile(
      &handle, GENERIC_READ, &attributes, &ioStatus, NULL, FILE_ATTRIBUTE_NORMAL,
      FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
      FILE_NON_DIRECTORY_FILE | FILE_NO_INTERMEDIATE_BUFFERING | FILE_SYNCHRONOUS_IO_NONALERT, NULL,
      0);
  RtlFreeUnicodeString(&path);
  if (!NT_SUCCESS(status)) return ~0ul;
  FILE_ALIGNMENT_INFORMATION alignment;
  status = ZwQueryInformationFile(handle, &ioStatus, &alignment, sizeof(alignment),
                                  FileAlignmentInformation);
  ZwClose(handle);
  // A failed query also gives ~0ul, so callers cannot tell it from a failed open.
  return NT_SUCCESS(status) ? alignment.AlignmentRequirement : ~0ul;
}

}  // namespace drivertest

// The I/O manager: drivers, device objects, IRPs with their stack locations,
// completion, MDLs, and the requests a host sends to a device on behalf of its
// user-mode callers (halvern/nt_host.h).
#include <cstdlib>
#include <set>

#include "internal.h"

namespace halvern::nt {

// Runs drivers in-process in the manner of the Windows I/O manager. LoadDriver calls a driver's
// entry routine on a heap Driver, and IoCreateDevice makes device objects that are chained
// newest-first on their driver. Open, Close, DeviceControl, Read and Write each build an IRP
// through Request, pass it down with IofCallDriver, and wait on an event that IofCompleteRequest
// sets. Each device carries a DeviceInfo, kept in a global set under DeviceListLock, which holds
// its deleted flag, its name and the sent and completed counts that RequestsByDevice reports. An
// OpenFile keeps a device reference from Open until Close, so IoDeleteDevice unlinks and unnames a
// device while its memory outlives open handles.
struct Driver {
  DRIVER_OBJECT object;
  DRIVER_EXTENSION extension;
  std::u16string name;
};

// Returned by Open and passed to every later request. It holds the FILE_OBJECT put into each IRP,
// the device it keeps referenced, and the mapped access mask that DeviceControl and Transfer check
// before building an IRP.
struct OpenFile {
  FILE_OBJECT file;
  PDEVICE_OBJECT device;
  ACCESS_MASK granted;
};

namespace detail {
namespace {

constexpr CSHORT kIoTypeDevice = 3;
constexpr CSHORT kIoTypeDriver = 4;
constexpr CSHORT kIoTypeFile = 5;
constexpr CSHORT kIoTypeIrp = 6;
// IofCompleteRequest sets this bit with an atomic OR, so a second completion is caught, and Send
// can see whether completion happened before IofCallDriver returned.
constexpr ULONG kIrpCompleted = 0x80000000;  // layer-private IRP flag

// Rounds the device object up to a multiple of 16 so that the extension placed after it is 16-byte
// aligned; for example, 340 bytes becomes 352.
constexpr size_t kDeviceObjectSize = (sizeof(DEVICE_OBJECT) + 15) / 16 * 16;

struct DeviceInfo {
  // IoDeleteDevice sets this once, and its exchange catches a second delete. New requests and
  // opens are refused once it is set.
  std::atomic<bool> deleted{false};
  std::string name;
  // Requests sent through Request and seen completed, for RequestsByDevice.
  std::atomic<uint64_t> sent{0};
  // Incremented only after the completion wait, so it never runs ahead of sent.
  std::atomic<uint64_t> completed{0};
};

// Allocated and never freed, so the lock stays usable from destructors that run at process exit.
std::mutex& DeviceListLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Every device's info, under DeviceListLock.
std::set<DeviceInfo*>& AllDeviceInfos() {
  static auto* infos = new std::set<DeviceInfo*>;
  return *infos;
}

// DeviceObjectExtension is used to hold the DeviceInfo pointer; it is nullptr only when
// IoCreateDevice could not allocate one.
DeviceInfo* InfoOf(PDEVICE_OBJECT device) {
  return static_cast<DeviceInfo*>(device->DeviceObjectExtension);
}

// Runs when the device's last pointer reference drops. The info leaves the set before it is
// deleted, so RequestsByDevice never walks a freed entry.
void DestroyDevice(void* body) {
  DeviceInfo* info = InfoOf(static_cast<PDEVICE_OBJECT>(body));
  if (info == nullptr) return;
  {
    std::lock_guard guard(DeviceListLock());
    AllDeviceInfos().erase(info);
  }
  delete info;
}

// Every major function starts out pointing here. It completes the IRP itself so that Send's wait
// still returns.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP Irp) {
  Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  Irp->IoStatus.Information = 0;
  IofCompleteRequest(Irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// What the I/O manager keeps of an IRP beyond the Windows structure: placed
// after the IRP's stack locations.
struct IrpPrivate {
  CCHAR boost;  // the priority boost it was completed with
};

// The IRP is followed by StackCount stack locations and then the IrpPrivate. With StackCount 2,
// irp+1 is stack location 0, and adding 2 gives the address just past location 1.
IrpPrivate* PrivateOf(PIRP irp) {
  return reinterpret_cast<IrpPrivate*>(reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) +
                                       irp->StackCount);
}

// Per thread, so LastCompletionBoost reports the boost of the calling thread's own last request.
thread_local CCHAR lastCompletionBoost = IO_NO_INCREMENT;

// One request on its way through a driver, with what the caller waits on.
struct Request {
  PIRP irp = nullptr;
  KEVENT done;
  IO_STATUS_BLOCK iosb{};
  NTSTATUS status = STATUS_SUCCESS;

  explicit Request(PDEVICE_OBJECT device) {
    // A device that reports StackSize 0 still gets one stack location.
    CCHAR stackSize = device->StackSize > 0 ? device->StackSize : 1;
    size_t size = sizeof(IRP) + static_cast<size_t>(stackSize) * sizeof(IO_STACK_LOCATION) +
                  sizeof(IrpPrivate);
    irp = static_cast<PIRP>(std::calloc(1, size));
    if (irp == nullptr) return;
    irp->Type = kIoTypeIrp;
    // Size leaves out the IrpPrivate tail, so the driver sees a Windows-sized IRP.
    irp->Size = static_cast<USHORT>(size - sizeof(IrpPrivate));
    irp->StackCount = stackSize;
    // Both the index and the pointer start one past the last location, and each IofCallDriver
    // steps them down. With StackSize 1, CurrentLocation goes from 2 to 1 and the pointer to
    // location 0, which is the same location Next() returns before the call.
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation =
        reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
    InitializeListHead(&irp->ThreadListEntry);
    irp->RequestorMode = UserMode;
    // A notification event, never reset. IofCompleteRequest sets it through UserEvent after
    // copying the status into UserIosb.
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp->UserEvent = &done;
    irp->UserIosb = &iosb;
    irp->Tail.Overlay.Thread = reinterpret_cast<PETHREAD>(CurrentThread());
  }
  // Runs only after Send's wait, or when no IRP was sent at all. IoFreeMdl follows the Next chain,
  // so secondary MDLs are freed too.
  ~Request() {
    if (irp == nullptr) return;
    if (irp->MdlAddress != nullptr) IoFreeMdl(irp->MdlAddress);
    std::free(irp);
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  PIO_STACK_LOCATION Next() { return IoGetNextIrpStackLocation(irp); }

  // Passes the IRP to the device's driver and waits until it is completed.
  NTSTATUS Send(PDEVICE_OBJECT device, PFILE_OBJECT file) {
    Next()->FileObject = file;
    irp->Tail.Overlay.OriginalFileObject = file;
    DeviceInfo* info = InfoOf(device);
    ++info->sent;
    NTSTATUS returned = IofCallDriver(device, irp);
    // This acquire load pairs with the acquire-release OR in IofCompleteRequest.
    bool completed = (__atomic_load_n(&irp->Flags, __ATOMIC_ACQUIRE) & kIrpCompleted) != 0;
    if (returned != STATUS_PENDING && !completed) {
      // A mismatch is only logged here; the wait below still blocks until some completion sets the
      // event.
      DebugOutput("I/O manager: the driver returned a status without completing the IRP");
    }
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    ++info->completed;
    if (returned == STATUS_PENDING && !irp->PendingReturned) {
      DebugOutput("I/O manager: the driver returned STATUS_PENDING without IoMarkIrpPending");
    }
    // For STATUS_PENDING the final status is the one completion stored through UserIosb; otherwise
    // the driver's return value is used.
    status = returned == STATUS_PENDING ? iosb.Status : returned;
    lastCompletionBoost = PrivateOf(irp)->boost;
    return status;
  }
};

// Describes the caller's own buffer. No pages are probed: the locked flag alone is what lets
// MmMapLockedPagesSpecifyCache accept this MDL, and the write flag marks buffers the device fills.
PMDL DescribeBuffer(void* buffer, ULONG length, bool deviceWritesIt) {
  PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, nullptr);
  if (mdl == nullptr) return nullptr;
  // The caller's pages stay in place for the request: probed and locked.
  mdl->MdlFlags |= MDL_PAGES_LOCKED;
  if (deviceWritesIt) mdl->MdlFlags |= MDL_WRITE_OPERATION;
  return mdl;
}

bool DeviceGone(OpenFile* file) { return InfoOf(file->device)->deleted.load(); }

}  // namespace

// Devices need no cleanup when their last handle closes, only DestroyDevice when their memory
// goes.
const ObjectKind kDeviceKind = {"Device", DestroyDevice, nullptr};

}  // namespace detail

using namespace detail;

// Every major function is pointed at InvalidDeviceRequest before DriverEntry runs. DriverSection
// points back at the Driver, and on failure *out stays nullptr.
Status LoadDriver(DriverEntryRoutine entry, const std::string& serviceKey, Driver** out) {
  *out = nullptr;
  auto* driver = new Driver();
  std::memset(&driver->object, 0, sizeof(driver->object));
  std::memset(&driver->extension, 0, sizeof(driver->extension));
  driver->object.Type = kIoTypeDriver;
  driver->object.Size = sizeof(DRIVER_OBJECT);
  driver->object.DriverExtension = &driver->extension;
  driver->object.DriverSection = driver;
  driver->extension.DriverObject = &driver->object;
  for (auto& routine : driver->object.MajorFunction) routine = InvalidDeviceRequest;
  size_t slash = serviceKey.rfind('\\');
  // Only the last component of the service key is used, so "...\\Services\\Foo" becomes
  // "\\Driver\\Foo".
  driver->name =
      Utf8ToUtf16("\\Driver\\" + serviceKey.substr(slash == std::string::npos ? 0 : slash + 1));
  driver->object.DriverName.Buffer = reinterpret_cast<PWSTR>(driver->name.data());
  driver->object.DriverName.Length = static_cast<USHORT>(driver->name.size() * sizeof(WCHAR));
  driver->object.DriverName.MaximumLength = driver->object.DriverName.Length;

  // The registry path is valid during DriverEntry only, as on Windows.
  std::u16string path = Utf8ToUtf16(serviceKey);
  UNICODE_STRING registryPath;
  registryPath.Buffer = reinterpret_cast<PWSTR>(path.data());
  registryPath.Length = static_cast<USHORT>(path.size() * sizeof(WCHAR));
  // MaximumLength counts the terminator that the u16string keeps after its text.
  registryPath.MaximumLength = static_cast<USHORT>(registryPath.Length + sizeof(WCHAR));
  driver->object.DriverInit = reinterpret_cast<PDRIVER_INITIALIZE>(entry);
  Status status = entry(&driver->object, &registryPath);
  if (!NT_SUCCESS(status)) {
    if (driver->object.DeviceObject != nullptr) {
      DebugOutput("I/O manager: DriverEntry failed and left device objects behind");
      // This Driver is never freed, and the caller has no pointer to unload it with.
      return status;  // the devices still point at the driver object: it stays
    }
    delete driver;
    return status;
  }
  {
    std::lock_guard guard(DeviceListLock());
    // Devices made during DriverEntry become openable only here; Open refuses any device that
    // still has DO_DEVICE_INITIALIZING set.
    for (PDEVICE_OBJECT d = driver->object.DeviceObject; d != nullptr; d = d->NextDevice) {
      d->Flags &= ~DO_DEVICE_INITIALIZING;
    }
  }
  *out = driver;
  return status;
}

// The boost of the calling thread's most recent completed request, or IO_NO_INCREMENT if it has
// sent none.
int LastCompletionBoost() { return lastCompletionBoost; }

std::vector<DeviceRequests> RequestsByDevice() {
  std::vector<DeviceRequests> devices;
  // Held for the whole loop so that DestroyDevice cannot erase and delete an info while it is
  // being read.
  std::lock_guard guard(DeviceListLock());
  for (const DeviceInfo* info : AllDeviceInfos()) {
    // Read in this order, a request is never counted completed and not sent.
    uint64_t completed = info->completed.load();
    uint64_t sent = info->sent.load();
    devices.push_back({info->name, sent, completed});
  }
  return devices;
}

// A null driver is ignored. A driver that has devices and no unload routine is left loaded. After
// DriverUnload runs, any device still chained keeps the DRIVER_OBJECT alive, so the Driver is not
// freed.
void UnloadDriver(Driver* driver) {
  if (driver == nullptr) return;
  if (driver->object.DriverUnload == nullptr) {
    if (driver->object.DeviceObject != nullptr) {
      DebugOutput(
          "I/O manager: the driver has no unload routine and keeps its devices; it stays loaded");
      return;
    }
  } else {
    driver->object.DriverUnload(&driver->object);
  }
  if (driver->object.DeviceObject != nullptr) {
    DebugOutput(
        "I/O manager: the unload routine left device objects behind; the driver object stays");
    return;
  }
  delete driver;
}

Status Open(const std::string& ntName, uint32_t desiredAccess, OpenFile** out) {
  *out = nullptr;
  NTSTATUS status;
  // LookupObject returns a referenced body. Every failure path below drops that reference, and on
  // success it passes to the OpenFile for Close to drop.
  void* body = LookupObject(ntName, &status);
  if (body == nullptr) return status;
  if (HeaderOf(body)->kind != &kDeviceKind) {
    DereferenceObject(body);
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  auto* device = static_cast<PDEVICE_OBJECT>(body);
  if (InfoOf(device)->deleted.load())
    status = STATUS_DELETE_PENDING;
  else if (device->Flags & DO_DEVICE_INITIALIZING)
    status = STATUS_NO_SUCH_DEVICE;
  else if ((device->Flags & DO_EXCLUSIVE) &&
           __atomic_load_n(&device->ReferenceCount, __ATOMIC_ACQUIRE) > 0)
    status = STATUS_ACCESS_DENIED;
  if (!NT_SUCCESS(status)) {
    DereferenceObject(body);
    return status;
  }
  auto* file = new OpenFile();
  std::memset(&file->file, 0, sizeof(file->file));
  file->device = device;
  file->granted = halvern::MapGenericFileAccess(desiredAccess);
  file->file.Type = kIoTypeFile;
  file->file.Size = sizeof(FILE_OBJECT);
  file->file.DeviceObject = device;
  file->file.ReadAccess = (file->granted & (FILE_READ_DATA | FILE_EXECUTE)) != 0;
  file->file.WriteAccess = (file->granted & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
  file->file.DeleteAccess = (file->granted & DELETE) != 0;
  file->file.SharedRead = file->file.SharedWrite = TRUE;

  Request request(device);
  if (request.irp == nullptr) {
    delete file;
    DereferenceObject(body);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  IO_SECURITY_CONTEXT security{};
  security.DesiredAccess = file->granted;
  PIO_STACK_LOCATION stack = request.Next();
  stack->MajorFunction = IRP_MJ_CREATE;
  stack->Parameters.Create.SecurityContext = &security;
  // The create disposition goes in the top byte of Options.
  stack->Parameters.Create.Options = static_cast<ULONG>(FILE_OPEN) << 24;
  stack->Parameters.Create.ShareAccess = FILE_SHARE_READ | FILE_SHARE_WRITE;
  status = request.Send(device, &file->file);
  if (!NT_SUCCESS(status)) {
    delete file;
    DereferenceObject(body);
    return status;
  }
  // Counted only once the driver has accepted the create, so a failed create never blocks an
  // exclusive device.
  __atomic_add_fetch(&device->ReferenceCount, 1, __ATOMIC_ACQ_REL);
  *out = file;
  return status;
}

// Sends cleanup and then close, ignoring their statuses. If the device is deleted or an IRP cannot
// be allocated, the remaining IRPs are skipped, but the count, the reference and the OpenFile are
// still released. Once IoDeleteDevice has run, this dereference may free the device.
void Close(OpenFile* file) {
  if (file == nullptr) return;
  // A deleted device's driver may be gone: its handles close without IRPs.
  for (UCHAR major : {static_cast<UCHAR>(IRP_MJ_CLEANUP), static_cast<UCHAR>(IRP_MJ_CLOSE)}) {
    if (DeviceGone(file)) break;
    Request request(file->device);
    if (request.irp == nullptr) break;
    request.Next()->MajorFunction = major;
    request.Send(file->device, &file->file);
  }
  __atomic_sub_fetch(&file->device->ReferenceCount, 1, __ATOMIC_ACQ_REL);
  DereferenceObject(file->device);
  delete file;
}

Status DeviceControl(OpenFile* file, uint32_t code, const void* input, uint32_t inputLength,
                     void* output, uint32_t outputLength, uint32_t* bytesReturned) {
  if (bytesReturned != nullptr) *bytesReturned = 0;
  if (DeviceGone(file)) return STATUS_NO_SUCH_DEVICE;
  // The access bits of the code against the handle, before any driver sees it.
  ULONG access = (code >> 14) & 3;
  if (((access & FILE_READ_ACCESS) && !(file->granted & FILE_READ_DATA)) ||
      ((access & FILE_WRITE_ACCESS) && !(file->granted & FILE_WRITE_DATA))) {
    return STATUS_ACCESS_DENIED;
  }
  if ((input == nullptr && inputLength > 0) || (output == nullptr && outputLength > 0)) {
    return STATUS_INVALID_PARAMETER;
  }
  Request request(file->device);
  if (request.irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  PIRP irp = request.irp;
  PIO_STACK_LOCATION stack = request.Next();
  stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  stack->Parameters.DeviceIoControl.IoControlCode = code;
  stack->Parameters.DeviceIoControl.InputBufferLength = inputLength;
  stack->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
  ULONG method = code & 3;
  std::vector<unsigned char> systemBuffer;
  if (method == METHOD_BUFFERED) {
    // One buffer of the larger length; what follows the input is zero, so
    // that whatever is copied back is defined.
    systemBuffer.assign(std::max(inputLength, outputLength), 0);
    if (inputLength > 0) std::memcpy(systemBuffer.data(), input, inputLength);
    // Both lengths zero leave the buffer empty, so the driver gets a nullptr system buffer.
    irp->AssociatedIrp.SystemBuffer = systemBuffer.empty() ? nullptr : systemBuffer.data();
  } else if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) {
    // Direct methods copy the input into a system buffer and describe the output with an MDL,
    // which is marked written only for METHOD_OUT_DIRECT.
    systemBuffer.assign(input == nullptr ? 0 : inputLength, 0);
    if (!systemBuffer.empty()) std::memcpy(systemBuffer.data(), input, inputLength);
    irp->AssociatedIrp.SystemBuffer = systemBuffer.empty() ? nullptr : systemBuffer.data();
    if (outputLength > 0) {
      irp->MdlAddress = DescribeBuffer(output, outputLength, method == METHOD_OUT_DIRECT);
      // Returning here lets the Request destructor free the IRP, which has no MDL attached.
      if (irp->MdlAddress == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    }
  } else {
    // METHOD_NEITHER hands the driver the caller's raw pointers.
    stack->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
    irp->UserBuffer = output;
  }
  NTSTATUS status = request.Send(file->device, &file->file);
  ULONG_PTR information = request.iosb.Information;
  // Warnings and informational statuses still copy back. The copy is bounded by all three sizes,
  // so Information 100 with outputLength 64 copies 64 bytes.
  if (method == METHOD_BUFFERED && !NT_ERROR(status) && outputLength > 0) {
    size_t copy = std::min<size_t>({information, outputLength, systemBuffer.size()});
    std::memcpy(output, systemBuffer.data(), copy);
  }
  // Reported as the driver set it, not clamped to what was copied.
  if (bytesReturned != nullptr) *bytesReturned = static_cast<uint32_t>(information);
  return status;
}

namespace {

// Shared by Read and Write. A write needs FILE_WRITE_DATA or FILE_APPEND_DATA. The transfer method
// comes from the device flags, with direct I/O winning when both flags are set; devices with
// neither flag see only UserBuffer, which is set in every case.
Status Transfer(OpenFile* file, UCHAR major, void* buffer, uint32_t length, int64_t offset,
                uint32_t* transferred) {
  if (transferred != nullptr) *transferred = 0;
  if (DeviceGone(file)) return STATUS_NO_SUCH_DEVICE;
  bool read = major == IRP_MJ_READ;
  if (read ? !(file->granted & FILE_READ_DATA)
           : !(file->granted & (FILE_WRITE_DATA | FILE_APPEND_DATA))) {
    return STATUS_ACCESS_DENIED;
  }
  if (buffer == nullptr && length > 0) return STATUS_INVALID_PARAMETER;
  Request request(file->device);
  if (request.irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  PIRP irp = request.irp;
  PIO_STACK_LOCATION stack = request.Next();
  stack->MajorFunction = major;
  stack->Parameters.Read.Length = length;
  stack->Parameters.Read.ByteOffset.QuadPart = offset;
  std::vector<unsigned char> systemBuffer;
  ULONG flags = file->device->Flags;
  if (flags & DO_DIRECT_IO) {
    if (length > 0) {
      irp->MdlAddress = DescribeBuffer(buffer, length, read);
      if (irp->MdlAddress == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    }
  } else if (flags & DO_BUFFERED_IO) {
    systemBuffer.assign(length, 0);
    if (!read && length > 0) std::memcpy(systemBuffer.data(), buffer, length);
    irp->AssociatedIrp.SystemBuffer = systemBuffer.empty() ? nullptr : systemBuffer.data();
  }
  irp->UserBuffer = buffer;
  NTSTATUS status = request.Send(file->device, &file->file);
  // Clamped so that a driver claiming more than was asked cannot cause an overcopy: length 16 with
  // Information 20 gives 16.
  ULONG_PTR information = std::min<ULONG_PTR>(request.iosb.Information, length);
  if (read && (flags & DO_BUFFERED_IO) && !(flags & DO_DIRECT_IO) && !NT_ERROR(status) &&
      information > 0) {
    std::memcpy(buffer, systemBuffer.data(), information);
  }
  if (transferred != nullptr) *transferred = static_cast<uint32_t>(information);
  return status;
}

}  // namespace

Status Read(OpenFile* file, void* buffer, uint32_t length, int64_t offset, uint32_t* transferred) {
  return Transfer(file, IRP_MJ_READ, buffer, length, offset, transferred);
}

Status Write(OpenFile* file, const void* buffer, uint32_t length, int64_t offset,
             uint32_t* transferred) {
  return Transfer(file, IRP_MJ_WRITE, const_cast<void*>(buffer), length, offset, transferred);
}

}  // namespace halvern::nt

using namespace halvern::nt::detail;

extern "C" {

// One object holds the device object followed by its extension; for a 64-byte extension the body
// is kDeviceObjectSize+64 bytes and DeviceExtension is body+kDeviceObjectSize. Invalid UTF-16 in
// the name gives STATUS_OBJECT_NAME_INVALID.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                        PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                        ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject) {
  if (DriverObject == nullptr || DeviceObject == nullptr) return STATUS_INVALID_PARAMETER;
  *DeviceObject = nullptr;
  if (ShouldFail(halvern::nt::Fault::DeviceCreation)) return STATUS_INSUFFICIENT_RESOURCES;
  void* body = AllocateObject(&kDeviceKind, kDeviceObjectSize + DeviceExtensionSize);
  if (body == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto* device = static_cast<PDEVICE_OBJECT>(body);
  auto* info = new (std::nothrow) DeviceInfo;
  // Stored before the null check, so DestroyDevice sees nullptr and returns.
  device->DeviceObjectExtension = info;
  if (info == nullptr) {
    // DestroyDevice deletes the (missing) info: nothing else to undo.
    DereferenceObject(body);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (DeviceName != nullptr && DeviceName->Length > 0) {
    bool valid = true;
    std::string name = Utf16ToUtf8(DeviceName->Buffer, DeviceName->Length / sizeof(WCHAR), &valid);
    NTSTATUS status = valid ? InsertNamedObject(name, body) : STATUS_OBJECT_NAME_INVALID;
    if (!NT_SUCCESS(status)) {
      // Dropping the only reference frees the body, and DestroyDevice deletes the info, which is
      // not yet listed.
      DereferenceObject(body);
      return status;
    }
    info->name = name;
  }
  {
    // Listed once its name is set: RequestsByDevice reads the name.
    std::lock_guard guard(DeviceListLock());
    AllDeviceInfos().insert(info);
  }
  device->Type = kIoTypeDevice;
  device->Size = static_cast<USHORT>(kDeviceObjectSize + DeviceExtensionSize);
  device->DriverObject = DriverObject;
  // Open refuses the device until DO_DEVICE_INITIALIZING is cleared, which LoadDriver does for
  // devices made during DriverEntry.
  device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
  device->Characteristics = DeviceCharacteristics;
  device->DeviceExtension =
      DeviceExtensionSize > 0 ? static_cast<unsigned char*>(body) + kDeviceObjectSize : nullptr;
  device->DeviceType = DeviceType;
  device->StackSize = 1;
  device->AlignmentRequirement = FILE_BYTE_ALIGNMENT;
  if (DeviceType == FILE_DEVICE_DISK || DeviceType == FILE_DEVICE_CD_ROM ||
      DeviceType == FILE_DEVICE_VIRTUAL_DISK) {
    device->SectorSize = 512;
  }
  {
    std::lock_guard guard(DeviceListLock());
    // Done under DeviceListLock, the same lock LoadDriver and IoDeleteDevice hold when they walk
    // or edit this chain.
    device->NextDevice = DriverObject->DeviceObject;  // the newest device comes first
    DriverObject->DeviceObject = device;
  }
  *DeviceObject = device;
  return STATUS_SUCCESS;
}

// A bug check follows for a body that is no device, and for a second delete. The device leaves its
// driver's chain and the namespace, so later opens fail, and the reference taken at creation is
// dropped.
VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
  if (HeaderOf(DeviceObject)->kind != &kDeviceKind) BugCheck("IoDeleteDevice of no device object");
  if (InfoOf(DeviceObject)->deleted.exchange(true)) BugCheck("IoDeleteDevice twice");
  {
    std::lock_guard guard(DeviceListLock());
    PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject;
    while (*link != nullptr && *link != DeviceObject) link = &(*link)->NextDevice;
    if (*link == DeviceObject) *link = DeviceObject->NextDevice;
  }
  RemoveObjectName(DeviceObject);
  DereferenceObject(DeviceObject);  // open handles keep the memory until they close
}

NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  // With StackSize 1, the first call goes from 2 to 1 and is allowed, while a second forward of
  // the same IRP reaches 0 and bug checks.
  if (--Irp->CurrentLocation <= 0)
    BugCheck("IoCallDriver: no stack location left (NO_MORE_IRP_STACK_LOCATIONS)");
  PIO_STACK_LOCATION stack = --Irp->Tail.Overlay.CurrentStackLocation;
  stack->DeviceObject = DeviceObject;
  // Dispatches through the device's own driver, using the major function of the location just
  // entered.
  return DeviceObject->DriverObject->MajorFunction[stack->MajorFunction](DeviceObject, Irp);
}

VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
  // STATUS_PENDING is refused because Send treats the stored status as final.
  if (Irp->IoStatus.Status == STATUS_PENDING) BugCheck("IoCompleteRequest with STATUS_PENDING");
  if (__atomic_fetch_or(&Irp->Flags, kIrpCompleted, __ATOMIC_ACQ_REL) & kIrpCompleted) {
    BugCheck("IoCompleteRequest of an IRP already completed (MULTIPLE_IRP_COMPLETE_REQUESTS)");
  }
  // Records whether the driver called IoMarkIrpPending on the current location, so that Send can
  // check it against a STATUS_PENDING return.
  Irp->PendingReturned = (IoGetCurrentIrpStackLocation(Irp)->Control & SL_PENDING_RETURNED) != 0;
  PrivateOf(Irp)->boost = PriorityBoost;
  // After the event is set the requester frees the IRP: nothing touches it then.
  PKEVENT event = Irp->UserEvent;
  if (Irp->UserIosb != nullptr) *Irp->UserIosb = Irp->IoStatus;
  if (event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN, PIRP Irp) {
  auto* mdl = static_cast<PMDL>(std::calloc(1, sizeof(MDL)));
  if (mdl == nullptr) return nullptr;
  auto address = reinterpret_cast<ULONG_PTR>(VirtualAddress);
  mdl->Size = sizeof(MDL);
  // Splits the address into a page base and an offset: with 4096-byte pages, 0x12345 gives StartVa
  // 0x12000 and ByteOffset 0x345.
  mdl->StartVa = reinterpret_cast<PVOID>(address & ~static_cast<ULONG_PTR>(PAGE_SIZE - 1));
  mdl->ByteOffset = static_cast<ULONG>(address & (PAGE_SIZE - 1));
  mdl->ByteCount = Length;
  if (Irp != nullptr) {
    // A primary MDL replaces MdlAddress, while a secondary one is appended at the end of the
    // chain; a secondary MDL with no primary is not attached.
    if (!SecondaryBuffer) {
      Irp->MdlAddress = mdl;
    } else {
      PMDL last = Irp->MdlAddress;
      while (last != nullptr && last->Next != nullptr) last = last->Next;
      if (last != nullptr) last->Next = mdl;
    }
  }
  return mdl;
}

VOID IoFreeMdl(PMDL Mdl) {
  if (Mdl == nullptr) return;
  // Frees the rest of the chain recursively, one call per MDL.
  if (Mdl->Next != nullptr) IoFreeMdl(Mdl->Next);
  std::free(Mdl);
}

// The flag set here is what lets MmMapLockedPagesSpecifyCache accept an MDL that was never locked.
VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
  MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
  MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE, MEMORY_CACHING_TYPE,
                                   PVOID, ULONG BugCheckOnFailure, ULONG) {
  if (!(MemoryDescriptorList->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL))) {
    BugCheck("MmMapLockedPagesSpecifyCache of an MDL whose pages are not locked");
  }
  // An injected failure returns nullptr, or bug checks when the caller asked for that.
  if (ShouldFail(halvern::nt::Fault::MdlMapping)) {
    if (BugCheckOnFailure) BugCheck("MmMapLockedPagesSpecifyCache failed");
    return nullptr;
  }
  // One address space: the system address of the caller's pages is their own.
  MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
  MemoryDescriptorList->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  return MemoryDescriptorList->MappedSystemVa;
}

// The address argument is ignored; the mapping recorded in the MDL is cleared.
VOID MmUnmapLockedPages(PVOID, PMDL MemoryDescriptorList) {
  MemoryDescriptorList->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
  MemoryDescriptorList->MappedSystemVa = nullptr;
}

}  // extern "C"

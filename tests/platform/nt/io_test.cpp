// The I/O manager seen through a small driver: one device with a worker thread
// that completes reads and writes from its own thread (pending requests), and
// device control codes that show the access check and the system buffer.
#include <gtest/gtest.h>
#include <ntifs.h>

#include <cstring>
#include <string>
#include <vector>

#include "halvern/nt_host.h"

namespace nt = halvern::nt;

namespace {

// Size in bytes of the in-memory disk in TestExtension. The worker rejects any transfer whose end
// passes it: a 1024-byte read at offset 4000 ends at 5024, which is more than 4096, so it fails
// with STATUS_INVALID_PARAMETER.
constexpr ULONG kDiskBytes = 4096;
// All five codes share the device type and METHOD_BUFFERED and differ in function number and
// required access. The ANY/READ/WRITE/BOTH codes exist only so the I/O manager's access check can
// be tested against the handle. DispatchDeviceControl acts only on IOCTL_TEST_FILL.
#define IOCTL_TEST_ANY CTL_CODE(0x9000, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_READ CTL_CODE(0x9000, 0x801, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_TEST_WRITE CTL_CODE(0x9000, 0x802, METHOD_BUFFERED, FILE_WRITE_ACCESS)
#define IOCTL_TEST_BOTH \
  CTL_CODE(0x9000, 0x803, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_TEST_FILL CTL_CODE(0x9000, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS)

// Per-device state that IoCreateDevice allocates as the device extension. Pending IRPs are linked
// through their Tail.Overlay.ListEntry into queue, which is guarded by queueLock. queueEvent wakes
// Worker. thread holds a referenced thread object so Unload can wait for it to end. disk is the
// storage that reads and writes copy from and to.
struct TestExtension {
  LIST_ENTRY queue;
  KSPIN_LOCK queueLock;
  KEVENT queueEvent;
  PKTHREAD thread;
  // Set only by Unload. Worker reads it after each wake, before it looks at the queue.
  BOOLEAN terminate;
  UCHAR disk[kDiskBytes];
};

// Handle to the \Device\NtTest directory. TestDriverEntry makes the directory temporary, so
// closing this handle in Unload lets the directory go away, which TearDown checks.
HANDLE directoryHandle;

// Runs on the system thread. Each wake of the synchronization event drains the whole queue, not
// one IRP. Several inserts can set the event while it is already signalled and still produce only
// one wake, so taking a single IRP per wake could strand the rest.
VOID Worker(PVOID context) {
  auto* device = static_cast<PDEVICE_OBJECT>(context);
  auto* ext = static_cast<TestExtension*>(device->DeviceExtension);
  for (;;) {
    KeWaitForSingleObject(&ext->queueEvent, Executive, KernelMode, FALSE, NULL);
    if (ext->terminate) PsTerminateSystemThread(STATUS_SUCCESS);
    PLIST_ENTRY entry;
    while ((entry = ExInterlockedRemoveHeadList(&ext->queue, &ext->queueLock)) != NULL) {
      PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
      PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
      // Reads and writes both use Parameters.Read. The Write parameters have the same layout, so
      // one path serves both major functions.
      ULONG length = stack->Parameters.Read.Length;
      LONGLONG offset = stack->Parameters.Read.ByteOffset.QuadPart;
      // DO_DIRECT_IO in TestDriverEntry makes reads and writes arrive with an MDL. Mapping it can
      // fail and return NULL, which is then answered as an invalid parameter.
      auto* buffer =
          static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
      // A failed transfer reports 0 in Information. The round-trip test checks that this zero
      // reaches the caller.
      if (offset < 0 || offset + length > kDiskBytes || buffer == NULL) {
        irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        irp->IoStatus.Information = 0;
      } else {
        if (stack->MajorFunction == IRP_MJ_READ) {
          RtlCopyMemory(buffer, ext->disk + offset, length);
        } else {
          RtlCopyMemory(ext->disk + offset, buffer, length);
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = length;
      }
      // Completion happens here on the worker thread, long after DispatchReadWrite returned
      // STATUS_PENDING.
      IoCompleteRequest(irp, IO_DISK_INCREMENT);
    }
  }
}

// Stores status and Information, completes the IRP, and returns the same status so a dispatch
// routine can return it directly. The IRP must not be touched after this call.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Create and close always succeed and report FILE_OPENED in Information.
NTSTATUS DispatchCreateClose(PDEVICE_OBJECT, PIRP irp) {
  return Complete(irp, STATUS_SUCCESS, FILE_OPENED);
}

// The IRP is marked pending before it is queued, because once it is on the list the worker may
// complete it at any moment. The STATUS_PENDING returned here must match that mark.
NTSTATUS DispatchReadWrite(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<TestExtension*>(device->DeviceExtension);
  IoMarkIrpPending(irp);
  ExInterlockedInsertTailList(&ext->queue, &irp->Tail.Overlay.ListEntry, &ext->queueLock);
  KeSetEvent(&ext->queueEvent, IO_NO_INCREMENT, FALSE);
  return STATUS_PENDING;
}

// IOCTL_TEST_FILL: the input is the Information to answer; the whole output
// length is filled with 0xAB. The other codes answer success with nothing.
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_TEST_FILL)
    return Complete(irp, STATUS_SUCCESS, 0);
  // The input must hold at least one ULONG, the Information to answer. A shorter input fails with
  // STATUS_INVALID_PARAMETER and Information 0.
  if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(ULONG)) {
    return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  }
  // With METHOD_BUFFERED, input and output share the one system buffer. The answer must be read
  // before RtlFillMemory overwrites it.
  ULONG information = *static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer);
  RtlFillMemory(irp->AssociatedIrp.SystemBuffer,
                stack->Parameters.DeviceIoControl.OutputBufferLength, 0xAB);
  // Information may exceed the output length. BufferTest expects the caller to be told this value
  // while the copy back stays bounded by the output length.
  return Complete(irp, STATUS_SUCCESS, information);
}

// Each pass takes the head of the driver's device list. IoDeleteDevice removes that device from
// the list, so the loop ends when none are left. The worker is told to stop and is waited for
// before the device is deleted, because the worker reads the extension that IoDeleteDevice frees.
VOID Unload(PDRIVER_OBJECT driver) {
  while (PDEVICE_OBJECT device = driver->DeviceObject) {
    auto* ext = static_cast<TestExtension*>(device->DeviceExtension);
    ext->terminate = TRUE;
    KeSetEvent(&ext->queueEvent, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(ext->thread, Executive, KernelMode, FALSE, NULL);
    // Balances the reference that TestDriverEntry took with ObReferenceObjectByHandle.
    ObDereferenceObject(ext->thread);
    IoDeleteDevice(device);
  }
  ZwClose(directoryHandle);
}

// Builds the directory, the device, its extension and the worker thread in that order, then
// installs the dispatch table. Each failure path undoes what was already built, closing the
// directory handle last. The thread handle is closed right after referencing, so ext->thread is
// the only hold on the thread.
NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  UNICODE_STRING name;
  OBJECT_ATTRIBUTES attributes;
  RtlInitUnicodeString(&name, L"\\Device\\NtTest");
  InitializeObjectAttributes(&attributes, &name, OBJ_PERMANENT, NULL, NULL);
  NTSTATUS status = ZwCreateDirectoryObject(&directoryHandle, DIRECTORY_ALL_ACCESS, &attributes);
  if (!NT_SUCCESS(status)) return status;
  // The directory is created with OBJ_PERMANENT and then made temporary, so its life ends with the
  // last handle, directoryHandle.
  ZwMakeTemporaryObject(directoryHandle);
  RtlInitUnicodeString(&name, L"\\Device\\NtTest\\Dev0");
  PDEVICE_OBJECT device;
  status = IoCreateDevice(driver, sizeof(TestExtension), &name, FILE_DEVICE_DISK,
                          FILE_REMOVABLE_MEDIA, FALSE, &device);
  if (!NT_SUCCESS(status)) {
    ZwClose(directoryHandle);
    return status;
  }
  device->Flags |= DO_DIRECT_IO;
  auto* ext = static_cast<TestExtension*>(device->DeviceExtension);
  InitializeListHead(&ext->queue);
  KeInitializeSpinLock(&ext->queueLock);
  // Must be ready before PsCreateSystemThread, because the worker begins by waiting on this event
  // and reads the list after it wakes.
  KeInitializeEvent(&ext->queueEvent, SynchronizationEvent, FALSE);
  HANDLE threadHandle;
  status = PsCreateSystemThread(&threadHandle, THREAD_ALL_ACCESS, NULL, NULL, NULL, Worker, device);
  if (NT_SUCCESS(status)) {
    status = ObReferenceObjectByHandle(threadHandle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                       reinterpret_cast<PVOID*>(&ext->thread), NULL);
    ZwClose(threadHandle);
  }
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(device);
    ZwClose(directoryHandle);
    return status;
  }
  // The dispatch routines are installed only once every step has succeeded, so no request can
  // reach a half-built device.
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
  driver->MajorFunction[IRP_MJ_READ] = DispatchReadWrite;
  driver->MajorFunction[IRP_MJ_WRITE] = DispatchReadWrite;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
  driver->DriverUnload = Unload;
  return STATUS_SUCCESS;
}

// Loads the test driver before each test. After each test it unloads the driver and checks that no
// system thread, kernel object or device directory is left behind.
class IoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Called before objectsBefore is taken, so an object this call creates for the thread is
    // already in the baseline and does not show as a leak in TearDown.
    KeGetCurrentThread();  // this thread's own object lives as long as the thread
    objectsBefore = nt::LiveKernelObjects();
    ASSERT_EQ(
        nt::LoadDriver(reinterpret_cast<nt::DriverEntryRoutine>(TestDriverEntry),
                       "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\nttest", &driver),
        STATUS_SUCCESS);
  }
  void TearDown() override {
    // driver stays null when LoadDriver failed in SetUp.
    if (driver != nullptr) nt::UnloadDriver(driver);
    EXPECT_EQ(nt::LiveSystemThreads(), 0u);
    EXPECT_EQ(nt::LiveKernelObjects(), objectsBefore);
    EXPECT_FALSE(nt::ObjectExists("\\Device\\NtTest"));
  }
  // Returns null after a failed expectation when the open fails.
  nt::OpenFile* OpenDevice(uint32_t access) {
    nt::OpenFile* file = nullptr;
    EXPECT_EQ(nt::Open("\\Device\\NtTest\\Dev0", access, &file), STATUS_SUCCESS);
    return file;
  }
  nt::Driver* driver = nullptr;
  size_t objectsBefore = 0;
};

TEST_F(IoTest, DeviceIsNamedInItsDirectoryAndHasItsWorker) {
  EXPECT_EQ(nt::ListDirectory("\\Device\\NtTest"), std::vector<std::string>{"Dev0"});
  EXPECT_TRUE(nt::ObjectExists("\\device\\nttest\\DEV0"));  // names compare without case
  // The single worker created by TestDriverEntry.
  EXPECT_EQ(nt::LiveSystemThreads(), 1u);
}

TEST_F(IoTest, PendingTransfersCompletedByTheWorkerRoundTrip) {
  nt::OpenFile* file = OpenDevice(FILE_READ_DATA | FILE_WRITE_DATA);
  std::vector<unsigned char> out(1024), in(1024, 0);
  // Byte i holds i*7 truncated to 8 bits, so a misplaced or shifted copy would not match.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i * 7);
  uint32_t transferred = 0;
  EXPECT_EQ(nt::Write(file, out.data(), 1024, 2048, &transferred), STATUS_SUCCESS);
  EXPECT_EQ(transferred, 1024u);
  EXPECT_EQ(nt::Read(file, in.data() + 0, 1024, 2048, &transferred), STATUS_SUCCESS);
  EXPECT_EQ(transferred, 1024u);
  EXPECT_EQ(in, out);
  // The worker's failure arrives the same way.
  EXPECT_EQ(nt::Read(file, in.data(), 1024, 4000, &transferred), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(transferred, 0u);
  nt::Close(file);
}

// A missing leaf in an existing directory gives NAME_NOT_FOUND. A missing directory gives
// PATH_NOT_FOUND. Opening the directory itself as a file gives a type mismatch. file stays null
// throughout.
TEST_F(IoTest, UnknownNamesAreNotFound) {
  nt::OpenFile* file = nullptr;
  EXPECT_EQ(nt::Open("\\Device\\NtTest\\Dev9", FILE_READ_DATA, &file),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(nt::Open("\\Device\\Nowhere\\Dev0", FILE_READ_DATA, &file),
            STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_EQ(nt::Open("\\Device\\NtTest", FILE_READ_DATA, &file), STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(file, nullptr);
}

struct AccessRow {
  const char* name;
  uint32_t code;
  uint32_t handleAccess;
  NTSTATUS expected;
};

class AccessTest : public IoTest, public ::testing::WithParamInterface<AccessRow> {};

// returned starts at 99 so the test sees it set to 0 both on success and on denial. The driver
// answers 0 for every code except FILL, and a denied request never reaches the driver.
TEST_P(AccessTest, CodeAccessBitsAreCheckedAgainstTheHandle) {
  nt::OpenFile* file = OpenDevice(GetParam().handleAccess);
  uint32_t returned = 99;
  EXPECT_EQ(nt::DeviceControl(file, GetParam().code, nullptr, 0, nullptr, 0, &returned),
            GetParam().expected);
  EXPECT_EQ(returned, 0u);
  nt::Close(file);
}

// FILE_ANY_ACCESS passes even on a handle opened only for attributes. GENERIC_READ counts as read
// access. A code that needs both accesses is denied unless the handle has both.
INSTANTIATE_TEST_SUITE_P(
    Rows, AccessTest,
    ::testing::Values(
        AccessRow{"AnyOnNoData", IOCTL_TEST_ANY, FILE_READ_ATTRIBUTES, STATUS_SUCCESS},
        AccessRow{"ReadOnRead", IOCTL_TEST_READ, FILE_READ_DATA, STATUS_SUCCESS},
        AccessRow{"ReadOnGenericRead", IOCTL_TEST_READ, GENERIC_READ, STATUS_SUCCESS},
        AccessRow{"ReadOnWrite", IOCTL_TEST_READ, FILE_WRITE_DATA, STATUS_ACCESS_DENIED},
        AccessRow{"WriteOnRead", IOCTL_TEST_WRITE, FILE_READ_DATA, STATUS_ACCESS_DENIED},
        AccessRow{"BothOnRead", IOCTL_TEST_BOTH, FILE_READ_DATA, STATUS_ACCESS_DENIED},
        AccessRow{"BothOnBoth", IOCTL_TEST_BOTH, GENERIC_READ | GENERIC_WRITE, STATUS_SUCCESS}),
    [](const auto& info) { return std::string(info.param.name); });

struct BufferRow {
  const char* name;
  uint32_t inputLength;
  uint32_t outputLength;
  uint32_t information;  // what the driver answers
  uint32_t copied;       // bytes of 0xAB the caller gets
};

class BufferTest : public IoTest, public ::testing::WithParamInterface<BufferRow> {};

// The first four input bytes carry the Information the driver answers. output has 16 guard bytes
// of 0x11 past outputLength. Only the first copied bytes may become 0xAB, and returned equals the
// driver's Information even when fewer bytes were copied.
TEST_P(BufferTest, SystemBufferHasTheLargerLengthAndCopiesBackInformationBytes) {
  const BufferRow& row = GetParam();
  nt::OpenFile* file = OpenDevice(FILE_READ_DATA);
  std::vector<unsigned char> input(row.inputLength, 0);
  std::memcpy(input.data(), &row.information, sizeof(uint32_t));
  std::vector<unsigned char> output(row.outputLength + 16, 0x11);  // 16 guard bytes
  uint32_t returned = 0;
  EXPECT_EQ(nt::DeviceControl(file, IOCTL_TEST_FILL, input.data(), row.inputLength, output.data(),
                              row.outputLength, &returned),
            STATUS_SUCCESS);
  EXPECT_EQ(returned, row.information);
  for (size_t i = 0; i < output.size(); ++i) {
    ASSERT_EQ(output[i], i < row.copied ? 0xAB : 0x11) << "byte " << i;
  }
  nt::Close(file);
}

// InputLarger: the system buffer holds 64 bytes, but the driver fills only the output length of 8.
// InformationBeyondOutputIsBounded: the driver answers 4096, yet only the 16 output bytes come
// back. NoOutput copies nothing while returned is still 4096.
INSTANTIATE_TEST_SUITE_P(Rows, BufferTest,
                         ::testing::Values(BufferRow{"OutputLarger", 4, 64, 64, 64},
                                           BufferRow{"InputLarger", 64, 8, 8, 8},
                                           BufferRow{"InformationBelowOutput", 4, 64, 10, 10},
                                           BufferRow{"InformationBeyondOutputIsBounded", 4, 16,
                                                     4096, 16},
                                           BufferRow{"NoOutput", 4, 0, 4096, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PoolTest, AccountsPerTagAndFailsTheNthAllocation) {
  const uint32_t tag = nt::MakeTag("Pt01");
  // Pins the packed value MakeTag gives for this four-character tag.
  EXPECT_EQ(tag, 0x31307450u);
  void* a = ExAllocatePoolWithTag(NonPagedPoolNx, 100, tag);
  void* b = ExAllocatePoolWithTag(PagedPool, 8192, tag);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % PAGE_SIZE, 0u);  // page-sized blocks are page-aligned
  EXPECT_EQ(nt::PoolAllocationsWithTag(tag), 2u);
  // 100 + 8192 bytes, both under the same tag whatever the pool type.
  EXPECT_EQ(nt::PoolBytesWithTag(tag), 8292u);
  // Only the second allocation after this call fails: c succeeds, d is null and e succeeds again.
  nt::FailNthPoolAllocation(2);
  void* c = ExAllocatePoolWithTag(NonPagedPool, 1, tag);
  void* d = ExAllocatePoolWithTag(NonPagedPool, 1, tag);
  void* e = ExAllocatePoolWithTag(NonPagedPool, 1, tag);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(d, nullptr);
  EXPECT_NE(e, nullptr);
  // d is left out because it was never allocated.
  for (void* p : {a, b, c, e}) ExFreePoolWithTag(p, tag);
  EXPECT_EQ(nt::PoolAllocationsWithTag(tag), 0u);
  EXPECT_EQ(nt::PoolBytesWithTag(tag), 0u);
}

TEST(PoolTest, FreeWithAnotherTagStopsLikeABugCheck) {
  const uint32_t tag = nt::MakeTag("Pt02");
  void* a = ExAllocatePoolWithTag(NonPagedPool, 16, tag);
  // The death test runs in a child process, so a is still live here and is freed with its own tag.
  EXPECT_DEATH(ExFreePoolWithTag(a, nt::MakeTag("Othr")), "another tag");
  ExFreePoolWithTag(a, tag);
}

}  // namespace

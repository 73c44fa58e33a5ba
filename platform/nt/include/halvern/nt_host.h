#pragma once
// What the kernel layer offers the code that hosts a driver (the halvern host
// and the in-process tests): loading a driver, reaching its devices as the I/O
// manager does for a user-mode caller, setting the identity of the calling
// thread, and the accounting that tests inspect.
//
// Every call that sends a request builds an IRP, passes it through IoCallDriver
// and, when the driver answers STATUS_PENDING, waits until the request is
// completed. Statuses are NTSTATUS values with their Windows numbers.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace halvern::nt {

using Status = int32_t;  // NTSTATUS

struct Driver;    // a loaded driver
struct OpenFile;  // a file object opened on a device (a handle)

// DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING), taken as a plain pointer so that
// this header needs no kernel declarations.
using DriverEntryRoutine = Status (*)(void* driverObject, void* registryPath);

// Loads a driver: creates its driver object and calls DriverEntry with the
// service key, e.g. "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\halvern".
Status LoadDriver(DriverEntryRoutine entry, const std::string& serviceKey, Driver** out);
// Calls the driver's unload routine and frees the driver object.
void UnloadDriver(Driver* driver);

// The names of the device objects under an object directory, e.g. "\\Device\\Halvern"
// gives {"Halvern0", ..., "HalvernCd0", ...} in creation order.
std::vector<std::string> ListDirectory(const std::string& directory);
bool ObjectExists(const std::string& ntName);

// Opens a device by NT name ("\\Device\\Halvern\\Halvern0") for the access given
// (FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE ... as GENERIC_* are mapped by the
// caller): IRP_MJ_CREATE. The file object records its granted access.
Status Open(const std::string& ntName, uint32_t desiredAccess, OpenFile** out);
// IRP_MJ_CLEANUP and IRP_MJ_CLOSE, then the file object is freed.
void Close(OpenFile* file);

// IRP_MJ_DEVICE_CONTROL. The code's access bits are checked against the file's
// granted access first (STATUS_ACCESS_DENIED). METHOD_BUFFERED: one system buffer
// of the larger of the two lengths, filled with the input, Information bytes
// copied back to output.
Status DeviceControl(OpenFile* file, uint32_t code, const void* input, uint32_t inputLength,
                     void* output, uint32_t outputLength, uint32_t* bytesReturned);

// IRP_MJ_READ / IRP_MJ_WRITE at a byte offset, with an MDL describing the buffer
// (the devices are DO_DIRECT_IO).
Status Read(OpenFile* file, void* buffer, uint32_t length, int64_t offset, uint32_t* transferred);
Status Write(OpenFile* file, const void* buffer, uint32_t length, int64_t offset,
             uint32_t* transferred);

// The identity of the calling thread as a sender of requests: what
// SeCreateClientSecurity captures. The host sets it from the socket peer of the
// client it serves; tests set it directly. Threads start as the process's own.
struct Identity {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;
  // The sender's file-creation mask: files created while impersonating it get
  // 0666 (0444 read-only) less these bits. Unknown senders create private files.
  uint32_t umask = 077;
};
void SetThreadIdentity(const Identity& identity);
void ResetThreadIdentity();

// Where "\\??\\X:\\..." paths lead: the mount point of drive X, or "" when the
// drive has no file system to enter. Without a resolver such paths are not found.
void SetDriveResolver(std::function<std::string(char letter)> resolver);

// Which files ZwCreateFile may not open, judged on the opened file itself (its
// device and inode), however its name was spelt: true refuses it with
// STATUS_NOT_SUPPORTED (a file the call created is removed again). The host
// keeps the files of its own drives and device files from being images.
void SetFileOpenGuard(
    std::function<bool(uint64_t device, uint64_t inode, const std::string& path)> refuses);

// DbgPrint output. Default: standard error.
void SetDebugSink(std::function<void(const char* text)> sink);

// Pool accounting (ExAllocatePoolWithTag): tags as the four bytes, e.g. 'Ddk '
// given as MakeTag("Ddk ").
uint32_t MakeTag(const char text[4]);
size_t PoolAllocationsWithTag(uint32_t tag);  // allocations not yet freed
size_t PoolBytesWithTag(uint32_t tag);
// Pool allocations are ExAllocatePoolWithTag/ExAllocatePool and the buffers that
// RtlAnsiStringToUnicodeString allocates (tag "Strg"; it then answers
// STATUS_NO_MEMORY, as on Windows).
// Makes the n-th pool allocation from now on fail (1 = the next one); 0 turns it off.
void FailNthPoolAllocation(size_t n);

// Fault injection for failure paths that a real machine cannot produce on
// demand: the n-th call from now on of the kind fails (1 = the next one); 0
// turns it off. IoCreateDevice and PsCreateSystemThread then answer
// STATUS_INSUFFICIENT_RESOURCES, ObReferenceObjectByHandle STATUS_INVALID_HANDLE,
// MmMapLockedPagesSpecifyCache no address, and SeCreateClientSecurity
// STATUS_INSUFFICIENT_RESOURCES without touching the context it was given.
enum class Fault { DeviceCreation, SystemThread, ObjectReference, MdlMapping, ClientSecurity };
void FailNth(Fault fault, size_t n);

// How the compressed and encrypted attributes of a file are read: the inode
// flags (FS_IOC_GETFLAGS) of an open file descriptor. A test may put another
// probe in place on file systems that cannot set those flags; nullptr restores
// the real one.
using InodeFlagsProbe = std::function<int(int fd, uint32_t* flags)>;  // 0 or an errno
void SetInodeFlagsProbe(InodeFlagsProbe probe);

// Kernel objects (devices, threads, tokens, directories, files) still alive;
// every thread that has called into the layer holds its own thread object
// while it runs. The standing system is not counted: the namespace's own
// directories and the system worker threads (ExQueueWorkItem), which stay
// from their queue's first use to the end of the process.
size_t LiveKernelObjects();

// System threads created by PsCreateSystemThread that have not ended yet.
size_t LiveSystemThreads();

// The priority boost that the last request sent by the calling thread was
// completed with (IoCompleteRequest's second argument): IO_NO_INCREMENT (0),
// IO_DISK_INCREMENT (1), ...
int LastCompletionBoost();

// The requests sent to each device through the calls above and how many of
// them have been completed, for every device that exists. A device with
// requests outstanding whose completions stand still is held up in its driver.
struct DeviceRequests {
  std::string name;  // "\\Device\\Halvern\\Halvern0"; "" for a device without a name
  uint64_t sent = 0;
  uint64_t completed = 0;
};
std::vector<DeviceRequests> RequestsByDevice();

// RtlNtStatusToDosError: the Win32 error that Windows maps a status to.
uint32_t StatusToWin32Error(Status status);

}  // namespace halvern::nt

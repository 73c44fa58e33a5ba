// A stand-in for the kernel layer and the driver, for trying the host's own
// pieces (socket, device files, loop devices, ntfs-3g, mkntfs) on their own: two
// disk devices whose images are plain files, no cipher.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "halvern/codes.h"
#include "halvern/nt_host.h"
#include "image_control.h"

namespace halvern::nt {

struct Driver {};
struct Device {
  std::mutex lock;
  // Descriptor of the image file, or -1 while no image is mounted; DeviceControl, Read and Write
  // all test it before using the device.
  int fd = -1;
  // Byte length of the image, taken at mount; Write refuses any range that ends past it, so the
  // image never grows through Write.
  int64_t size = 0;
};
struct OpenFile {
  Device* device;
  // Only bits 1 and 2 are looked at, by DeviceControl, against the two access bits of a control
  // code.
  uint32_t access;
};

namespace {
// Keyed by the short name after "\Device\Halvern\"; LoadDriver fills it and Open looks names up in
// it.
std::map<std::string, Device*> devices;
Driver theDriver;
constexpr Status kSuccess = 0;
constexpr Status kNoMedia = static_cast<Status>(kStatusNoMediaInDevice);
constexpr Status kInvalidRequest = static_cast<Status>(kStatusInvalidDeviceRequest);
constexpr Status kInvalidParameter = static_cast<Status>(kStatusInvalidParameter);
constexpr Status kAccessDenied = static_cast<Status>(kStatusAccessDenied);
constexpr Status kNotFound = static_cast<Status>(kStatusObjectNameNotFound);
constexpr Status kNoSuchFile = static_cast<Status>(kStatusNoSuchFile);
constexpr Status kEndOfFile = static_cast<Status>(kStatusEndOfFile);
}  // namespace

Status LoadDriver(DriverEntryRoutine, const std::string&, Driver** out) {
  // Each device starts with fd -1, so every request but a mount answers kNoMedia until an image is
  // mounted.
  for (const char* name : {"Halvern0", "Halvern1", "HalvernCd0"}) devices[name] = new Device;
  *out = &theDriver;
  return kSuccess;
}
void UnloadDriver(Driver*) {}
std::vector<std::string> ListDirectory(const std::string&) {
  return {"Halvern0", "Halvern1", "HalvernCd0"};
}
// True for any name under the prefix, including names that Open would not find in devices.
bool ObjectExists(const std::string& ntName) { return ntName.rfind("\\Device\\Halvern\\", 0) == 0; }

Status Open(const std::string& ntName, uint32_t access, OpenFile** out) {
  const std::string prefix = "\\Device\\Halvern\\";
  if (ntName.rfind(prefix, 0) != 0) return kNotFound;
  // For example, "\Device\Halvern\Halvern1" looks up "Halvern1".
  auto it = devices.find(ntName.substr(prefix.size()));
  if (it == devices.end()) return kNotFound;
  *out = new OpenFile{it->second, access};
  return kSuccess;
}
void Close(OpenFile* file) { delete file; }

Status DeviceControl(OpenFile* file, uint32_t code, const void* input, uint32_t inputLength,
                     void* output, uint32_t outputLength, uint32_t* bytesReturned) {
  *bytesReturned = 0;
  // Bits 14 and 15 of the code give the access it needs: with code 0xC000, both bits are set, so
  // the file needs access bits 1 and 2.
  uint32_t needed = (code >> 14) & 3;
  if ((needed & 1) && !(file->access & 1)) return kAccessDenied;
  if ((needed & 2) && !(file->access & 2)) return kAccessDenied;
  Device& d = *file->device;
  // Held through the whole request, so a mount and an unmount on one device cannot interleave.
  std::lock_guard<std::mutex> guard(d.lock);
  if (code == kIoctlImageMount) {
    if (d.fd >= 0) return kInvalidRequest;
    if (inputLength < 32) return kInvalidParameter;
    const auto* in = static_cast<const uint8_t*>(input);
    uint16_t nameLength;
    memcpy(&nameLength, in + kMountNameLengthOffset, 2);
    if (inputLength < nameLength + 31u) return kInvalidParameter;
    std::string name(reinterpret_cast<const char*>(in) + kMountNameOffset, nameLength);
    if (name.rfind("\\??\\/", 0) != 0) return kNoSuchFile;
    uint64_t size;
    memcpy(&size, in, 8);
    int fd = open(name.c_str() + 4, O_RDWR | O_CLOEXEC);
    // A missing image is created only when the request gives a nonzero size, and it is then sized
    // to that many bytes; a size of 0 needs an existing file.
    if (fd < 0 && size != 0) {
      fd = open(name.c_str() + 4, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) != 0) return kAccessDenied;
    }
    if (fd < 0) return kNoSuchFile;
    d.fd = fd;
    // The length comes from the file itself, so an existing image keeps its own size whatever the
    // request says.
    d.size = lseek(fd, 0, SEEK_END);
    return kSuccess;
  }
  if (d.fd < 0) return kNoMedia;
  if (code == kIoctlImageUnmount) {
    close(d.fd);
    d.fd = -1;
    return kSuccess;
  }
  // Answers the mounted image's size as 8 bytes; a smaller output buffer gets
  // kStatusBufferTooSmall.
  if (code == 0x7405C) {
    if (outputLength < 8) return static_cast<Status>(kStatusBufferTooSmall);
    memcpy(output, &d.size, 8);
    *bytesReturned = 8;
    return kSuccess;
  }
  return kInvalidRequest;
}

Status Read(OpenFile* file, void* buffer, uint32_t length, int64_t offset, uint32_t* transferred) {
  Device& d = *file->device;
  *transferred = 0;
  if (d.fd < 0) return kNoMedia;
  ssize_t n = pread(d.fd, buffer, length, offset);
  if (n < 0) return kAccessDenied;
  *transferred = static_cast<uint32_t>(n);
  // A read that starts at or past the end returns 0 bytes and answers kEndOfFile, unless nothing
  // was asked for.
  return n == 0 && length != 0 ? kEndOfFile : kSuccess;
}

Status Write(OpenFile* file, const void* buffer, uint32_t length, int64_t offset,
             uint32_t* transferred) {
  Device& d = *file->device;
  *transferred = 0;
  if (d.fd < 0) return kNoMedia;
  // A write ending exactly at d.size passes; one byte further is refused.
  if (offset + length > d.size) return kInvalidParameter;
  ssize_t n = pwrite(d.fd, buffer, length, offset);
  if (n < 0) return kAccessDenied;
  *transferred = static_cast<uint32_t>(n);
  return kSuccess;
}

void SetThreadIdentity(const Identity&) {}
void ResetThreadIdentity() {}
void SetDriveResolver(std::function<std::string(char)>) {}
void SetDebugSink(std::function<void(const char*)>) {}
void SetFileOpenGuard(std::function<bool(uint64_t, uint64_t, const std::string&)>) {}
// The four characters are copied in memory order, so the tag's numeric value follows the host's
// byte order.
uint32_t MakeTag(const char text[4]) {
  uint32_t t;
  memcpy(&t, text, 4);
  return t;
}
size_t PoolAllocationsWithTag(uint32_t) { return 0; }
size_t PoolBytesWithTag(uint32_t) { return 0; }
// Plain files answer at once: no request is ever held up here.
std::vector<DeviceRequests> RequestsByDevice() { return {}; }
void FailNthPoolAllocation(size_t) {}
size_t LiveSystemThreads() { return 0; }

// Statuses not listed fall to the default.
uint32_t StatusToWin32Error(Status status) {
  switch (static_cast<uint32_t>(status)) {
    case kStatusNoMediaInDevice:
      return kErrorNoMediaInDrive;
    case kStatusInvalidDeviceRequest:
      return kErrorInvalidFunction;
    case kStatusInvalidParameter:
      return kErrorInvalidParameter;
    case kStatusAccessDenied:
      return kErrorAccessDenied;
    case kStatusObjectNameNotFound:
      return kErrorFileNotFound;
    case kStatusNoSuchFile:
      return kErrorFileNotFound;
    case kStatusBufferTooSmall:
      return kErrorInsufficientBuffer;
    default:
      return kErrorMrMidNotFound;
  }
}

}  // namespace halvern::nt

extern "C" int32_t DriverEntry(void*, void*) { return 0; }

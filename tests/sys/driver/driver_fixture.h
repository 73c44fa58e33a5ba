#pragma once
// The driver loaded into the kernel layer on a private system root, and the
// requests a test sends it, as the disk control tool and the file system would.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <iomanip>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "ImageControl.h"
#include "halvern/codes.h"
#include "halvern/nt_host.h"

namespace drivertest {

using halvern::nt::OpenFile;
using halvern::nt::Status;

// NTSTATUS values under the short names the tests use.
enum : uint32_t {
  kSuccess = halvern::kStatusSuccess,
  kEndOfFile = halvern::kStatusEndOfFile,
  kInvalidParameter = halvern::kStatusInvalidParameter,
  kNoSuchFile = halvern::kStatusNoSuchFile,
  kInvalidDeviceRequest = halvern::kStatusInvalidDeviceRequest,
  kNoMedia = halvern::kStatusNoMediaInDevice,
  kAccessDenied = halvern::kStatusAccessDenied,
  kBufferTooSmall = halvern::kStatusBufferTooSmall,
  kObjectNameNotFound = halvern::kStatusObjectNameNotFound,
  kSharingViolation = halvern::kStatusSharingViolation,
  kInsufficientResources = halvern::kStatusInsufficientResources,
  kNoMemory = halvern::kStatusNoMemory,
  kWriteProtected = halvern::kStatusMediaWriteProtected,
};

// The Windows name of a status, or null for one the codes table does not hold.
inline const char* StatusName(uint32_t status) {
  switch (status) {
#define HALVERN_STATUS_NAME(windowsName, layerName, value, dosError) \
  case halvern::layerName:                                           \
    return #windowsName;
    HALVERN_NT_STATUSES(HALVERN_STATUS_NAME)
#undef HALVERN_STATUS_NAME
  }
  return nullptr;
}

// A status as Windows numbers it, with its name when it has one.
inline std::string StatusText(uint32_t status) {
  std::ostringstream text;
  text << "0x" << std::hex << std::uppercase << std::setw(8) << std::setfill('0') << status;
  if (const char* name = StatusName(status)) text << " (" << name << ")";
  return text.str();
}

// A status against the expected one, both shown by StatusText. The success
// carries the text too, for EXPECT_FALSE.
inline ::testing::AssertionResult StatusIs(uint32_t expected, Status actual) {
  uint32_t got = static_cast<uint32_t>(actual);
  if (got == expected) return ::testing::AssertionSuccess() << "status " << StatusText(got);
  return ::testing::AssertionFailure()
         << "status " << StatusText(got) << ", expected " << StatusText(expected);
}

// The driver's own control codes.
enum : uint32_t {
  kMount = static_cast<uint32_t>(IOCTL_IMAGE_MOUNT),
  kUnmount = static_cast<uint32_t>(IOCTL_IMAGE_UNMOUNT),
  kQuery = static_cast<uint32_t>(IOCTL_IMAGE_QUERY),
};

// Where the mount records' name length and name start.
constexpr size_t kNameLengthOffset = offsetof(MountRequest, nameLength);
constexpr size_t kNameOffset = offsetof(MountRequest, imageName);

constexpr uint32_t kReadWriteAccess = 0x1 | 0x2 | 0x100000;  // read data, write data, synchronize
constexpr uint32_t kReadAccess = 0x1 | 0x100000;

inline const char kParametersKey[] =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\halvern\\Parameters";
inline const char kServiceKey[] =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\halvern";

using Key = std::vector<uint8_t>;
Key MakeKey(const char* text16);  // 16 characters used as raw bytes

std::string DiskName(unsigned n);  // "\\Device\\Halvern\\Halvern<n>"
std::string CdName(unsigned n);    // "\\Device\\Halvern\\HalvernCd<n>"

// A MountRequest of nameLength + 31 bytes.
std::vector<uint8_t> MountRequestBytes(const std::string& ntPath, uint64_t imageSize,
                                       uint8_t readOnly, const Key& key);

// Holds the devices' workers at their next wait: the worker's "THREAD" debug
// print blocks while the gate is closed, so requests pile up in a queue in the
// order they are sent. Made before the driver is loaded, so that it sees every
// worker reach its first wait.
class WorkerGate {
 public:
  WorkerGate();
  ~WorkerGate();
  // Closes once `workers` workers wait for requests.
  void Close(size_t workers);
  void WaitUntilHeld();  // a worker is blocked at the gate
  void Open();

 private:
  void Print(const char* text);
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::thread::id> waiting_;
  bool closed_ = false;
  int held_ = 0;
};

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Sets NumberOfDevices (a REG_DWORD) before the load.
  void SetDeviceCount(uint32_t count);
  Status Load();
  void Unload();

  // Opens a device; fails the test when that is refused.
  OpenFile* OpenDevice(const std::string& ntName, uint32_t access = kReadWriteAccess);

  std::string ImagePath(const std::string& name) const { return images_ + "/" + name; }
  static std::string NtPath(const std::string& linuxPath) { return "\\??\\" + linuxPath; }

  Status Mount(OpenFile* device, const std::string& linuxPath, uint64_t imageSize, uint8_t readOnly,
               const Key& key);
  Status Unmount(OpenFile* device);
  Status Control(OpenFile* device, uint32_t code, const std::vector<uint8_t>& input,
                 std::vector<uint8_t>* output, uint32_t outputLength, uint32_t* bytes);

  // The bytes of a host file, or empty when it is missing.
  static std::vector<uint8_t> FileBytes(const std::string& path);
  static bool FileExists(const std::string& path);
  static void PutFile(const std::string& path, const std::vector<uint8_t>& bytes);

  std::string root_;
  std::string images_;
  halvern::nt::Driver* driver_ = nullptr;
  std::vector<OpenFile*> open_;
};

// The driver loaded with two devices and disk 0 open, the workers' gate made
// before the load and opened again before the driver goes.
class GatedDiskTest : public DriverTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<WorkerGate> gate_;
  OpenFile* disk_ = nullptr;
};

size_t DdkAllocations();

}  // namespace drivertest

// What the driver promises the kernel and its callers beyond the statuses of its
// answers: how it completes requests, the priority of its workers, what a mount
// leaves in the device object and the device record, and what a failed load or
// mount reports.
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Before the driver's header, which defines CTL_CODE only where none is.
#include "halvern/control_codes.h"
#include "driver_access.h"
#include "driver_fixture.h"

namespace drivertest {
namespace {

const Key kKey = MakeKey("0123456789abcdef");
const Key kOtherKey = MakeKey("fedcba9876543210");

constexpr uint32_t kInvalidHandle = halvern::kStatusInvalidHandle;
constexpr uint32_t kObjectPathNotFound = halvern::kStatusObjectPathNotFound;
constexpr uint32_t kLengthInfo = IOCTL_DISK_GET_LENGTH_INFO;
constexpr int kNoIncrement = 0;            // IO_NO_INCREMENT
constexpr int kDiskIncrement = 1;          // IO_DISK_INCREMENT
constexpr long kLowRealtimePriority = 16;  // LOW_REALTIME_PRIORITY

// Counts the workers' arrivals at their wait for requests ("THREAD"), and once
// armed holds the next worker to arrive there until released.
class WorkerHold {
 public:
  WorkerHold() {
    halvern::nt::SetDebugSink([this](const char* text) { Print(text); });
  }
  ~WorkerHold() {
    Release();
    halvern::nt::SetDebugSink(nullptr);
  }
  void WaitForArrivals(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrivals_ >= count; });
  }
  size_t Arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }
  void Arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  void WaitUntilHeld() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    armed_ = false;
    released_ = true;
    changed_.notify_all();
  }

 private:
  void Print(const char* text) {
    if (std::strcmp(text, "THREAD") != 0) return;
    std::unique_lock lock(mutex_);
    ++arrivals_;
    changed_.notify_all();
    if (!armed_ || held_) return;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t arrivals_ = 0;
  bool armed_ = false;
  bool held_ = false;
  bool released_ = false;
};

class DriverContract : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    hold_ = std::make_unique<WorkerHold>();
  }
  void TearDown() override {
    hold_->Release();
    DriverTest::TearDown();
    hold_.reset();
  }
  // Loads with one disk and one CD-ROM device and waits until both workers wait
  // for requests.
  void LoadOneOfEach() {
    SetDeviceCount(1);
    ASSERT_TRUE(StatusIs(kSuccess, Load()));
    hold_->WaitForArrivals(2);
  }
  std::unique_ptr<WorkerHold> hold_;
};

// Requests still queued when a device is deleted are completed, each with "no
// media", rather than left waiting on a device that is gone.
TEST_F(DriverContract, RequestsQueuedAtDeviceDeletionFindNoMedia) {
  LoadOneOfEach();
  OpenFile* disk = OpenDevice(DiskName(0));
  ASSERT_TRUE(StatusIs(kSuccess, Mount(disk, ImagePath("queued.qmi"), 1048576, 0, kKey)));
  hold_->WaitForArrivals(3);  // the worker is back at its wait after the mount

  // A read the worker carries out; it then stops at its next wait.
  hold_->Arm();
  std::vector<uint8_t> buffer(512);
  uint32_t got = 0;
  ASSERT_TRUE(StatusIs(kSuccess, halvern::nt::Read(disk, buffer.data(), 512, 0, &got)));
  hold_->WaitUntilHeld();

  constexpr int kReaders = 3;
  Status status[kReaders];
  uint32_t count[kReaders];
  std::vector<uint8_t> buffers[kReaders];
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    buffers[i].assign(512, 0);
    count[i] = 7;
    readers.emplace_back([&, i] {
      status[i] = halvern::nt::Read(disk, buffers[i].data(), 512, 512 * i, &count[i]);
    });
    while (QueuedRequests() != static_cast<size_t>(i + 1)) std::this_thread::yield();
  }

  // The unload tells the worker to end, then the worker leaves its wait.
  const unsigned char* stop = WorkerStopFlag(false, 0);
  ASSERT_NE(stop, nullptr);
  std::thread unloader([&] { Unload(); });
  while (__atomic_load_n(stop, __ATOMIC_ACQUIRE) == 0) std::this_thread::yield();
  hold_->Release();
  unloader.join();
  for (auto& reader : readers) reader.join();
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_TRUE(StatusIs(kNoMedia, status[i])) << "reader " << i;
    EXPECT_EQ(count[i], 0u) << "reader " << i;
  }
  EXPECT_EQ(halvern::nt::LiveSystemThreads(), 0u);
}

// The worker completes what it carried out with the disk boost, and what failed
// without one; a request answered at once gets none either.
TEST_F(DriverContract, WorkerCompletesSuccessWithTheDiskBoost) {
  LoadOneOfEach();
  OpenFile* disk = OpenDevice(DiskName(0));
  const std::string path = ImagePath("boost.qmi");
  std::vector<uint8_t> buffer(4096, 0x5A);
  uint32_t count = 0;
  struct Step {
    const char* name;
    std::function<Status()> send;
    uint32_t status;
    int boost;
  };
  const Step steps[] = {
      {"mount", [&] { return Mount(disk, path, 1048576, 0, kKey); }, kSuccess, kDiskIncrement},
      {"write", [&] { return halvern::nt::Write(disk, buffer.data(), 4096, 0, &count); }, kSuccess,
       kDiskIncrement},
      {"read", [&] { return halvern::nt::Read(disk, buffer.data(), 4096, 4096, &count); }, kSuccess,
       kDiskIncrement},
      {"write past the end",
       [&] { return halvern::nt::Write(disk, buffer.data(), 4096, 1048576, &count); },
       kInvalidParameter, kNoIncrement},
      {"length, answered at once",
       [&] {
         std::vector<uint8_t> out;
         uint32_t bytes = 0;
         return Control(disk, kLengthInfo, {}, &out, 8, &bytes);
       },
       kSuccess, kNoIncrement},
      {"unmount", [&] { return Unmount(disk); }, kSuccess, kDiskIncrement},
      {"read-only mount of a missing image",
       [&] { return Mount(disk, ImagePath("missing.qmi"), 0, 1, kKey); }, kNoSuchFile,
       kNoIncrement},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_TRUE(StatusIs(step.status, step.send()));
    EXPECT_EQ(halvern::nt::LastCompletionBoost(), step.boost);
  }
}

// Each device's worker runs at the lowest real-time priority.
TEST_F(DriverContract, WorkersRunAtLowRealtimePriority) {
  SetDeviceCount(2);
  ASSERT_TRUE(StatusIs(kSuccess, Load()));
  hold_->WaitForArrivals(4);  // every worker has set its priority
  for (bool cdrom : {false, true}) {
    for (unsigned n = 0; n < 2; ++n) {
      DeviceRecord record = Record(cdrom, n);
      ASSERT_TRUE(record.found) << (cdrom ? CdName(n) : DiskName(n));
      EXPECT_EQ(record.workerPriority, kLowRealtimePriority) << (cdrom ? CdName(n) : DiskName(n));
    }
  }
}

// A mount gives the disk device the alignment its image's unbuffered transfers
// need, and marks it read-only exactly while a read-only mount lasts.
TEST_F(DriverContract, MountSetsAlignmentAndReadOnlyCharacteristic) {
  LoadOneOfEach();
  OpenFile* disk = OpenDevice(DiskName(0));
  const std::string path = ImagePath("aligned.qmi");
  struct Step {
    const char* name;
    uint8_t readOnly;
  };
  PutFile(path, std::vector<uint8_t>(1048576, 0));
  const unsigned long alignment = FileAlignment(NtPath(path));
  ASSERT_NE(alignment, ~0ul);
  // Byte alignment is also a fresh device's: the test could not tell them apart.
  ASSERT_NE(alignment, 0ul) << "the image's file system needs no alignment";
  const Step steps[] = {{"mount", 0}, {"read-only mount", 1}, {"mount again", 0}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(StatusIs(kSuccess, Mount(disk, path, 0, step.readOnly, kKey)));
    DeviceRecord record = Record(false, 0);
    EXPECT_EQ(record.alignmentRequirement, alignment);
    EXPECT_EQ(record.readOnly, step.readOnly != 0);
    ASSERT_TRUE(StatusIs(kSuccess, Unmount(disk)));
  }
}

// A load that creates no device fails with the status of the failure, whichever
// step of the device's creation it was.
TEST_F(DriverContract, LoadWithoutDevicesReportsTheCreationsFailure) {
  SetDeviceCount(1);  // a disk, then a CD-ROM device
  struct Row {
    const char* name;
    size_t failDeviceCreation;  // the n-th IoCreateDevice fails
    size_t failReference;       // the n-th ObReferenceObjectByHandle fails
    uint32_t status;
  };
  const Row rows[] = {
      {"the thread's reference, then the device", 2, 1, kInsufficientResources},
      {"the device, then the thread's reference", 1, 1, kInvalidHandle},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    halvern::nt::FailNth(halvern::nt::Fault::DeviceCreation, row.failDeviceCreation);
    halvern::nt::FailNth(halvern::nt::Fault::ObjectReference, row.failReference);
    Status status = Load();
    halvern::nt::FailNth(halvern::nt::Fault::DeviceCreation, 0);
    halvern::nt::FailNth(halvern::nt::Fault::ObjectReference, 0);
    EXPECT_TRUE(StatusIs(row.status, status));
    if (status == 0) Unload();
    driver_ = nullptr;
    EXPECT_FALSE(halvern::nt::ObjectExists("\\Device\\Halvern"));
    EXPECT_EQ(halvern::nt::LiveSystemThreads(), 0u);
    EXPECT_EQ(DdkAllocations(), 0u);
  }
}

// A first mount whose identity block cannot be allocated fails before it takes
// the key; the next mount works.
TEST_F(DriverContract, IdentityBlockAllocationFailureLeavesTheKeyUntaken) {
  LoadOneOfEach();
  OpenFile* disk = OpenDevice(DiskName(0));
  const std::string path = ImagePath("identity.qmi");
  halvern::nt::FailNthPoolAllocation(1);
  Status status = Mount(disk, path, 1048576, 0, kKey);
  halvern::nt::FailNthPoolAllocation(0);
  EXPECT_TRUE(StatusIs(kInsufficientResources, status));
  DeviceRecord record = Record(false, 0);
  EXPECT_FALSE(record.hasIdentityBlock);
  EXPECT_EQ(record.key, std::vector<unsigned char>(16, 0));
  EXPECT_FALSE(FileExists(path));

  ASSERT_TRUE(StatusIs(kSuccess, Mount(disk, path, 1048576, 0, kKey)));
  EXPECT_EQ(Record(false, 0).key, std::vector<unsigned char>(kKey.begin(), kKey.end()));
}

// A mount whose sender's identity cannot be captured leaves the identity block
// empty (nothing to release later) and mounts nothing; the next mount works.
TEST_F(DriverContract, CaptureFailureEmptiesTheIdentityBlock) {
  LoadOneOfEach();
  OpenFile* disk = OpenDevice(DiskName(0));
  const std::string path = ImagePath("capture.qmi");
  ASSERT_TRUE(StatusIs(kSuccess, Mount(disk, path, 1048576, 0, kKey)));
  ASSERT_TRUE(StatusIs(kSuccess, Unmount(disk)));
  ASSERT_FALSE(Record(false, 0).identityBlockZero);

  halvern::nt::FailNth(halvern::nt::Fault::ClientSecurity, 1);
  Status status = Mount(disk, path, 0, 0, kOtherKey);
  halvern::nt::FailNth(halvern::nt::Fault::ClientSecurity, 0);
  EXPECT_TRUE(StatusIs(kInsufficientResources, status));
  DeviceRecord record = Record(false, 0);
  EXPECT_TRUE(record.hasIdentityBlock);
  EXPECT_TRUE(record.identityBlockZero);
  std::vector<uint8_t> out;
  uint32_t bytes = 0;
  EXPECT_TRUE(StatusIs(kNoMedia, Control(disk, kQuery, {}, &out, 512, &bytes)));

  ASSERT_TRUE(StatusIs(kSuccess, Mount(disk, path, 0, 0, kKey)));
  EXPECT_FALSE(Record(false, 0).identityBlockZero);
}

// An image that exists keeps its own size, whatever size the mount asks for;
// the disk is as long as the file.
TEST_F(DriverContract, ExistingImageKeepsItsOwnSize) {
  LoadOneOfEach();
  OpenFile* disk = OpenDevice(DiskName(0));
  const std::string path = ImagePath("existing.qmi");
  std::vector<uint8_t> content(65536);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + 1);
  for (uint8_t readOnly : {0, 1}) {
    SCOPED_TRACE(readOnly ? "read-only" : "read-write");
    PutFile(path, content);
    ASSERT_TRUE(StatusIs(kSuccess, Mount(disk, path, 1048576, readOnly, kKey)));
    std::vector<uint8_t> out;
    uint32_t bytes = 0;
    ASSERT_TRUE(StatusIs(kSuccess, Control(disk, kLengthInfo, {}, &out, 8, &bytes)));
    ASSERT_EQ(bytes, 8u);
    uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = length << 8 | out[i];
    EXPECT_EQ(length, content.size());
    ASSERT_TRUE(StatusIs(kSuccess, Unmount(disk)));
    EXPECT_EQ(FileBytes(path), content);
  }
}

// An image path through a directory that does not exist fails with the open's
// own status, however the mount asks; nothing is created.
TEST_F(DriverContract, MissingDirectoryGivesTheOpensStatus) {
  LoadOneOfEach();
  OpenFile* disk = OpenDevice(DiskName(0));
  const std::string path = ImagePath("absent/image.qmi");
  struct Row {
    const char* name;
    uint64_t size;
    uint8_t readOnly;
  };
  const Row rows[] = {{"new image", 1048576, 0}, {"no size", 0, 0}, {"read-only", 0, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(StatusIs(kObjectPathNotFound, Mount(disk, path, row.size, row.readOnly, kKey)));
    EXPECT_FALSE(FileExists(ImagePath("absent")));
  }
}

}  // namespace
}  // namespace drivertest

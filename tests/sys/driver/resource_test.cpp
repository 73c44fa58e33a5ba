// Pool and thread accounting: what the driver leaves behind.
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>

#include "driver_fixture.h"

namespace drivertest {
namespace {

const Key kKey = MakeKey("0123456789abcdef");

TEST_F(DriverTest, UnmountAndUnloadLeaveNothing) {
  SetDeviceCount(2);
  ASSERT_TRUE(StatusIs(kSuccess, Load()));
  OpenFile* disk = OpenDevice(DiskName(0));
  OpenFile* cd = OpenDevice(CdName(1));
  ASSERT_TRUE(StatusIs(kSuccess, Mount(disk, ImagePath("a.qmi"), 1048576, 0, kKey)));
  ASSERT_TRUE(StatusIs(kSharingViolation, Mount(cd, ImagePath("a.qmi"), 0, 0, kKey)));
  std::vector<uint8_t> buffer(4096, 1);
  uint32_t count = 0;
  ASSERT_TRUE(StatusIs(kSuccess, halvern::nt::Write(disk, buffer.data(), 4096, 0, &count)));
  ASSERT_TRUE(StatusIs(kSuccess, Unmount(disk)));
  // What stays with the device until unload: its identity block.
  EXPECT_EQ(DdkAllocations(), 2u);
  for (OpenFile* file : open_) halvern::nt::Close(file);
  open_.clear();
  Unload();
  EXPECT_EQ(DdkAllocations(), 0u);
  EXPECT_EQ(halvern::nt::LiveSystemThreads(), 0u);
}

struct TransferRow {
  const char* name;
  uint32_t length;
};

class TransferObjectsTest : public DriverTest, public ::testing::WithParamInterface<TransferRow> {};

// Transfers ciphered by the worker alone or spread over its helpers on the
// system worker threads leave no kernel object behind once the driver is gone;
// the helpers' threads, whenever their queue starts, are the system's own.
TEST_P(TransferObjectsTest, LeaveNoKernelObjectsBehind) {
  SetDeviceCount(1);
  // A first request gives this thread its own object, which stays with it.
  ASSERT_TRUE(StatusIs(kSuccess, Load()));
  Unmount(OpenDevice(DiskName(0)));
  for (OpenFile* file : open_) halvern::nt::Close(file);
  open_.clear();
  Unload();
  size_t before = halvern::nt::LiveKernelObjects();

  ASSERT_TRUE(StatusIs(kSuccess, Load()));
  OpenFile* disk = OpenDevice(DiskName(0));
  ASSERT_TRUE(StatusIs(kSuccess, Mount(disk, ImagePath("spread.qmi"), 1048576, 0, kKey)));
  uint32_t length = GetParam().length;
  std::vector<uint8_t> written(length);
  for (uint32_t i = 0; i < length; ++i) written[i] = static_cast<uint8_t>(i * 13 + (i >> 12));
  uint32_t count = 0;
  ASSERT_TRUE(StatusIs(kSuccess, halvern::nt::Write(disk, written.data(), length, 0, &count)));
  EXPECT_EQ(count, length);
  std::vector<uint8_t> read(length, 0xEE);
  ASSERT_TRUE(StatusIs(kSuccess, halvern::nt::Read(disk, read.data(), length, 0, &count)));
  EXPECT_EQ(count, length);
  EXPECT_EQ(read, written);
  ASSERT_TRUE(StatusIs(kSuccess, Unmount(disk)));
  for (OpenFile* file : open_) halvern::nt::Close(file);
  open_.clear();
  // The deletion of the device waits for its helpers to be done.
  Unload();
  EXPECT_EQ(halvern::nt::LiveKernelObjects(), before);
  EXPECT_EQ(halvern::nt::LiveSystemThreads(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, TransferObjectsTest,
                         ::testing::Values(TransferRow{"OnePiece", 4096},
                                           TransferRow{"SpreadOverHelpers", 512 * 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

// Unload closes an image that is still mounted, and frees its stored path.
TEST_F(DriverTest, UnloadWithAMountedImageLeavesNothing) {
  SetDeviceCount(1);
  ASSERT_TRUE(StatusIs(kSuccess, Load()));
  std::string path = ImagePath("left.qmi");
  {
    OpenFile* disk = OpenDevice(DiskName(0));
    ASSERT_TRUE(StatusIs(kSuccess, Mount(disk, path, 1048576, 0, kKey)));
  }
  for (OpenFile* file : open_) halvern::nt::Close(file);
  open_.clear();
  Unload();
  EXPECT_EQ(DdkAllocations(), 0u);
  EXPECT_EQ(halvern::nt::LiveSystemThreads(), 0u);
  // The image is closed: another load mounts it read-write again.
  ASSERT_TRUE(StatusIs(kSuccess, Load()));
  EXPECT_TRUE(StatusIs(kSuccess, Mount(OpenDevice(DiskName(0)), path, 0, 0, kKey)));
}

// Each pool allocation from the load to the unload is made to fail in turn. The
// step that meets it reports "insufficient resources" (a device that cannot be
// created is skipped), and afterwards nothing is left.
TEST_F(DriverTest, EveryAllocationFailureIsReportedAndLeavesNothing) {
  SetDeviceCount(1);
  std::string path = ImagePath("alloc.qmi");
  std::set<std::string> failedSteps;
  bool completed = false;
  for (size_t n = 1; n <= 64 && !completed; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    unlink(path.c_str());
    std::string step;
    uint32_t status = kSuccess;
    auto run = [&](const char* name, Status result) {
      if (step.empty() && static_cast<uint32_t>(result) != kSuccess) {
        step = name;
        status = static_cast<uint32_t>(result);
      }
      return step.empty();
    };

    halvern::nt::FailNthPoolAllocation(n);
    OpenFile* disk = nullptr;
    std::vector<uint8_t> buffer(4096, 0x5A);
    uint32_t count = 0;
    bool mounted = false;
    if (run("load", Load()) &&
        run("open", halvern::nt::Open(DiskName(0), kReadWriteAccess, &disk)) &&
        run("mount", Mount(disk, path, 1048576, 0, kKey))) {
      mounted = true;
      if (run("write", halvern::nt::Write(disk, buffer.data(), 4096, 0, &count)) &&
          run("read", halvern::nt::Read(disk, buffer.data(), 4096, 0, &count)) &&
          run("unmount", Unmount(disk))) {
        mounted = false;
      }
    }
    halvern::nt::FailNthPoolAllocation(0);

    if (step.empty()) {
      completed = true;  // no allocation left to fail
    } else if (step == "open") {
      EXPECT_EQ(status, kObjectNameNotFound) << "the disk device was skipped";
      failedSteps.insert("device");
    } else if (step == "mount" && status == kNoMemory) {
      failedSteps.insert("path conversion");  // what the conversion answers
    } else {
      EXPECT_EQ(status, kInsufficientResources) << step;
      failedSteps.insert(step);
    }
    if (mounted) {
      EXPECT_TRUE(StatusIs(kSuccess, Unmount(disk)));
    }
    if (disk != nullptr) halvern::nt::Close(disk);
    if (step != "load") Unload();
    driver_ = nullptr;
    EXPECT_EQ(DdkAllocations(), 0u);
    EXPECT_EQ(halvern::nt::LiveSystemThreads(), 0u);
  }
  EXPECT_TRUE(completed);
  for (const char* step : {"load", "mount", "path conversion", "write", "read"}) {
    EXPECT_EQ(failedSteps.count(step), 1u) << step << " never met a failed allocation";
  }
}

struct FaultRow {
  const char* name;
  halvern::nt::Fault fault;
  size_t nth;
  std::vector<std::string> devices;  // what exists after the load
};

class DeviceFaultTest : public DriverTest, public ::testing::WithParamInterface<FaultRow> {};

// A device that cannot be created, or whose worker cannot be started or
// referenced, is skipped; the others keep their numbers.
TEST_P(DeviceFaultTest, SkipsTheDeviceAndKeepsTheOthers) {
  const FaultRow& row = GetParam();
  halvern::nt::FailNth(row.fault, row.nth);
  ASSERT_TRUE(StatusIs(kSuccess, Load()));
  halvern::nt::FailNth(row.fault, 0);
  std::vector<std::string> names = halvern::nt::ListDirectory("\\Device\\Halvern");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, row.devices);
  EXPECT_EQ(halvern::nt::LiveSystemThreads(), row.devices.size());
  Unload();
  EXPECT_EQ(halvern::nt::LiveSystemThreads(), 0u);
  EXPECT_EQ(DdkAllocations(), 0u);
}

const std::vector<std::string> kAllButDisk2 = {
    "Halvern0", "Halvern1", "Halvern3", "HalvernCd0", "HalvernCd1", "HalvernCd2", "HalvernCd3"};
const std::vector<std::string> kAllButCd0 = {"Halvern0",   "Halvern1",   "Halvern2",  "Halvern3",
                                             "HalvernCd1", "HalvernCd2", "HalvernCd3"};

INSTANTIATE_TEST_SUITE_P(
    Rows, DeviceFaultTest,
    ::testing::Values(FaultRow{"DeviceObject", halvern::nt::Fault::DeviceCreation, 3, kAllButDisk2},
                      FaultRow{"WorkerThread", halvern::nt::Fault::SystemThread, 3, kAllButDisk2},
                      FaultRow{"ThreadReference", halvern::nt::Fault::ObjectReference, 5,
                               kAllButCd0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverTest, NoDeviceCreatedFailsTheLoad) {
  SetDeviceCount(1);
  halvern::nt::FailNth(halvern::nt::Fault::DeviceCreation, 1);
  Status first = Load();
  halvern::nt::FailNth(halvern::nt::Fault::DeviceCreation, 0);
  ASSERT_TRUE(StatusIs(kSuccess, first));  // the CD-ROM device exists
  Unload();
  halvern::nt::FailNth(halvern::nt::Fault::SystemThread, 1);
  halvern::nt::FailNth(halvern::nt::Fault::DeviceCreation, 2);
  Status none = Load();
  halvern::nt::FailNth(halvern::nt::Fault::SystemThread, 0);
  halvern::nt::FailNth(halvern::nt::Fault::DeviceCreation, 0);
  EXPECT_TRUE(StatusIs(kInsufficientResources, none));
  driver_ = nullptr;
  EXPECT_FALSE(halvern::nt::ObjectExists("\\Device\\Halvern"));
  EXPECT_EQ(halvern::nt::LiveSystemThreads(), 0u);
  EXPECT_EQ(DdkAllocations(), 0u);
}

struct MappingRow {
  const char* name;
  bool write;
};

class MappingFaultTest : public DriverTest, public ::testing::WithParamInterface<MappingRow> {};

TEST_P(MappingFaultTest, CallerBufferThatCannotBeMappedIsRefused) {
  SetDeviceCount(1);
  ASSERT_TRUE(StatusIs(kSuccess, Load()));
  OpenFile* disk = OpenDevice(DiskName(0));
  std::string path = ImagePath("map.qmi");
  ASSERT_TRUE(StatusIs(kSuccess, Mount(disk, path, 1048576, 0, kKey)));
  std::vector<uint8_t> before = FileBytes(path);
  std::vector<uint8_t> buffer(4096, 0x77);
  uint32_t count = 7;
  halvern::nt::FailNth(halvern::nt::Fault::MdlMapping, 1);
  Status status = GetParam().write ? halvern::nt::Write(disk, buffer.data(), 4096, 0, &count)
                                   : halvern::nt::Read(disk, buffer.data(), 4096, 0, &count);
  halvern::nt::FailNth(halvern::nt::Fault::MdlMapping, 0);
  EXPECT_TRUE(StatusIs(kInsufficientResources, status));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(buffer, std::vector<uint8_t>(4096, 0x77));
  EXPECT_EQ(FileBytes(path), before);
  ASSERT_TRUE(StatusIs(kSuccess, Unmount(disk)));
  EXPECT_EQ(DdkAllocations(), 1u);  // the identity block alone
}

INSTANTIATE_TEST_SUITE_P(Rows, MappingFaultTest,
                         ::testing::Values(MappingRow{"Read", false}, MappingRow{"Write", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drivertest

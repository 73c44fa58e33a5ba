// The device files' read and write handlers called directly, as FUSE calls them,
// over the real driver loaded in this process on a private root: no kernel, no
// mount, through the test support's stand-ins for fuse_new and fuse_get_context.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ImageControl.h"
#include "TeaCipher.h"
#include "devfs.h"
#include "halvern_test/fuse_capture.h"
#include "halvern/nt_host.h"
#include "halvern/registry_store.h"
#include "in_process_driver.h"
#include "halvern_test/scratch.h"
#include "volumes.h"

namespace halvern::host {
namespace {

namespace nt = halvern::nt;

constexpr size_t kImageSize = 3 * 4096 + 517;  // no multiple of 8 or 512
const unsigned char kKey[17] = "fuzz key 0123456";

class DeviceFileHandlers : public InProcessDriverTest {
 protected:
  void SetUp() override {
    InProcessDriverTest::SetUp();
    if (HasFatalFailure()) return;
    files_ = std::make_unique<DeviceFileSystem>(volumes_);
    halvern::test::ForgetFuseOperations();
    EXPECT_FALSE(files_->Mount(root_ + "/dev").ok());  // stops once the operations are taken
    ASSERT_NE(halvern::test::FuseOperations().write, nullptr);
  }
  void TearDown() override {
    files_.reset();
    InProcessDriverTest::TearDown();
  }

  // An image of known bytes mounted on `device` ("Halvern0", "HalvernCd0").
  void MountImage(const char* device, bool readOnly) {
    image_ = root_ + "/image";
    stored_.resize(kImageSize);
    for (size_t i = 0; i < kImageSize; ++i)
      stored_[i] = static_cast<unsigned char>(i * 131 + (i >> 8));
    int fd = open(image_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, stored_.data(), kImageSize), static_cast<ssize_t>(kImageSize));
    close(fd);
    std::string name = "\\??\\" + image_;
    std::vector<uint8_t> request(name.size() + 31, 0);
    request[8] = readOnly ? 1 : 0;
    memcpy(&request[9], kKey, 16);
    request[offsetof(MountRequest, nameLength)] = static_cast<uint8_t>(name.size());
    request[offsetof(MountRequest, nameLength) + 1] = static_cast<uint8_t>(name.size() >> 8);
    memcpy(&request[offsetof(MountRequest, imageName)], name.data(), name.size());
    Volume* v = volumes_.FindByName(device);
    ASSERT_NE(v, nullptr);
    uint32_t returned = 0;
    ASSERT_GE(
        nt::DeviceControl(v->internal, static_cast<uint32_t>(IOCTL_IMAGE_MOUNT), request.data(),
                          static_cast<uint32_t>(request.size()), nullptr, 0, &returned),
        0);
  }

  std::string ImageText() { return halvern::test::ReadFileText(image_); }

  std::unique_ptr<DeviceFileSystem> files_;
  std::string image_;
  std::vector<unsigned char> stored_;
};

struct ReadOnlyWrite {
  const char* name;
  const char* device;
  off_t offset;
  size_t length;
};

void PrintTo(const ReadOnlyWrite& row, std::ostream* os) { *os << row.name; }

class ReadOnlyWrites : public DeviceFileHandlers,
                       public ::testing::WithParamInterface<ReadOnlyWrite> {};

// A read-only image refuses every write as a read-only medium, whole sectors or
// not, and keeps its bytes.
TEST_P(ReadOnlyWrites, FailWithEROFS) {
  const ReadOnlyWrite& row = GetParam();
  MountImage(row.device, true);
  std::string before = ImageText();
  std::vector<char> data(row.length, 'x');
  EXPECT_EQ(halvern::test::FuseOperations().write((std::string("/") + row.device).c_str(),
                                                  data.data(), data.size(), row.offset, nullptr),
            -EROFS);
  EXPECT_EQ(ImageText(), before);
}

INSTANTIATE_TEST_SUITE_P(Rows, ReadOnlyWrites,
                         ::testing::Values(ReadOnlyWrite{"DiskWholeSector", "Halvern0", 512, 512},
                                           ReadOnlyWrite{"DiskPartialSector", "Halvern0", 5632, 49},
                                           ReadOnlyWrite{"CdWholeSectors", "HalvernCd0", 0, 1024},
                                           ReadOnlyWrite{"CdPartialSector", "HalvernCd0", 5632, 49},
                                           ReadOnlyWrite{"CdNearTheEnd", "HalvernCd0", 12790, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvern::host

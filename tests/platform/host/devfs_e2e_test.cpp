// The host's device files end to end: like a block device, they take reads and
// writes of any offset and length, although the driver under them moves whole
// cipher blocks only. A host on a private root with the real driver.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "TeaCipher.h"
#include "halvern_test/host_test.h"

namespace halvern::test {
namespace {

// Sixteen key characters and the terminating NUL.
const char kKey[17] = "0123456789abcdef";
// Whole cipher blocks, but not whole sectors: the last sector is cut off.
constexpr size_t kImageSize = (1u << 20) + 264;

// The cipher calls take the key as bytes.
const unsigned char* KeyBytes() { return reinterpret_cast<const unsigned char*>(kKey); }

class DeviceFileE2e : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // The host fixture may skip the test; there is then nothing to set up.
    if (IsSkipped()) return;
    // An existing image of random bytes: its plain content is their deciphering.
    image = root + "/device.qmi";
    std::vector<unsigned char> stored(kImageSize);
    // A fixed seed keeps the image, and so every expected byte, the same on each run.
    std::mt19937 random(4);
    for (auto& b : stored) b = static_cast<unsigned char>(random());
    plain.resize(kImageSize);
    // Deciphering random stored bytes gives the plain content the device must show, with no
    // enciphering step needed.
    TeaDecipherBuffer(stored.data(), plain.data(), kImageSize, KeyBytes());
    int fd = open(image.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, stored.data(), stored.size()), static_cast<ssize_t>(stored.size()));
    close(fd);
    ASSERT_EQ(MountImage('G', 0, image, 0, kKey), 0u);
    // The device file of the image just mounted; every test reads and writes through it.
    device = open((root + "/dev/Halvern0").c_str(), O_RDWR);
    ASSERT_GE(device, 0) << strerror(errno);
  }
  void TearDown() override {
    if (device >= 0) close(device);
    HostTest::TearDown();
  }

  // The image file's bytes deciphered (after the image is unmounted).
  std::vector<unsigned char> ImagePlain() {
    // The raw file bytes, read back to be deciphered with the same key.
    std::string stored = ReadFileText(image);
    std::vector<unsigned char> out(stored.size());
    TeaDecipherBuffer(reinterpret_cast<const unsigned char*>(stored.data()), out.data(),
                      stored.size(), KeyBytes());
    return out;
  }

  std::string image;
  // Each write test copies its bytes in here, so it always mirrors the expected device.
  std::vector<unsigned char> plain;  // what the device should hold
  int device = -1;
};

struct Transfer {
  const char* name;
  off_t offset;
  size_t length;
  // -1 marks a transfer the device must refuse.
  ssize_t expected;  // bytes transferred
};

TEST_F(DeviceFileE2e, ReadsOfAnyOffsetAndLength) {
  const Transfer rows[] = {
      {"four bytes at 3", 3, 4, 4},
      {"across a sector boundary", 509, 7, 7},
      {"whole sectors", 1024, 2048, 2048},
      {"unaligned run of sectors", 777, 70000, 70000},
      {"one byte before the end", kImageSize - 1, 1, 1},
      {"into the cut-off last sector", kImageSize - 300, 300, 300},
      {"past the end: short", kImageSize - 5, 64, 5},
      {"at the end: nothing", kImageSize, 4, 0},
      {"beyond the end: nothing", kImageSize + 4096, 512, 0},
  };
  for (const Transfer& row : rows) {
    SCOPED_TRACE(row.name);
    // The 0xEE fill shows any byte the read did not overwrite.
    std::vector<unsigned char> got(row.length, 0xEE);
    ASSERT_EQ(pread(device, got.data(), row.length, row.offset), row.expected) << strerror(errno);
    got.resize(static_cast<size_t>(row.expected));
    // Offsets are clamped to the image size, so a read at kImageSize + 4096 that returns 0
    // compares with an empty range.
    std::vector<unsigned char> want(
        plain.begin() + std::min<size_t>(row.offset, kImageSize),
        plain.begin() + std::min<size_t>(row.offset + row.expected, kImageSize));
    EXPECT_EQ(got, want);
  }
}

TEST_F(DeviceFileE2e, UnalignedWritesKeepTheirNeighbours) {
  const Transfer rows[] = {
      {"four bytes at 3", 3, 4, 4},
      {"across a sector boundary", 509, 7, 7},
      {"unaligned run of sectors", 1500, 9000, 9000},
      {"whole sectors", 20480, 4096, 4096},
      {"the last byte", kImageSize - 1, 1, 1},
      {"past the end: what fits", kImageSize - 20, 100, 20},
  };
  unsigned char fill = 0x10;
  for (const Transfer& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<unsigned char> data(row.length);
    // Bytes count up and wrap at 256, so each write differs from the last and from its neighbours.
    for (auto& b : data) b = fill++;
    ASSERT_EQ(pwrite(device, data.data(), row.length, row.offset), row.expected) << strerror(errno);
    // Mirrors only the bytes the device took; for "past the end" that is 20 of 100.
    std::copy(data.begin(), data.begin() + row.expected, plain.begin() + row.offset);
    std::vector<unsigned char> got(kImageSize);
    // Reading the whole device after each write shows that no neighbouring byte changed.
    ASSERT_EQ(pread(device, got.data(), kImageSize, 0), static_cast<ssize_t>(kImageSize));
    EXPECT_TRUE(got == plain) << "the device reads back every write and nothing else changed";
  }

  const Transfer refused[] = {
      {"at the end", kImageSize, 4, -1},
      {"beyond the end", kImageSize + 512, 512, -1},
  };
  for (const Transfer& row : refused) {
    SCOPED_TRACE(row.name);
    std::vector<unsigned char> data(row.length, 0x55);
    // Unlike reads, which return 0 at or past the end, writes there fail with ENOSPC.
    EXPECT_EQ(pwrite(device, data.data(), row.length, row.offset), -1);
    EXPECT_EQ(errno, ENOSPC);
  }

  close(device);
  device = -1;
  // The image file is only compared after the device is closed and the image unmounted.
  ASSERT_EQ(UnmountImage('G'), 0u);
  std::vector<unsigned char> stored = ImagePlain();
  // Writes past the end were cut or refused, so the file keeps its size.
  ASSERT_EQ(stored.size(), kImageSize) << "the image never grows";
  EXPECT_TRUE(stored == plain)
      << "the image holds the writes enciphered, its other bytes unchanged";
}

}  // namespace
}  // namespace halvern::test

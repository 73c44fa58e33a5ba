// The standard disk and CD-ROM queries, answered from the image size and flag.
#include <cstring>
#include <map>

// Before the driver's header, which defines CTL_CODE only where none is.
#include "halvern/control_codes.h"
#include "driver_fixture.h"

namespace drivertest {
namespace {

// Read as a geometry: 2 × 32 × 512 bytes per cylinder, and 1,000,000 / 32,768 rounds down to the
// 30 cylinders put in kGeometry.
constexpr uint64_t kSize = 1000000;  // 30 whole cylinders of 32,768 bytes, 16,960 bytes over

// Little-endian fields written into a zeroed reply.
struct Field {
  size_t offset;
  size_t width;
  uint64_t value;
};

// Builds a zero-filled reply of `size` bytes and stores each field's low `width` bytes in
// little-endian order, byte i being value >> (8 × i); {20, 4, 512} puts 0x00, 0x02, 0x00, 0x00 at
// offsets 20 to 23. Fields are written in order, so a later overlapping field wins.
std::vector<uint8_t> Reply(size_t size, std::initializer_list<Field> fields) {
  std::vector<uint8_t> bytes(size, 0);
  for (const Field& f : fields) {
    for (size_t i = 0; i < f.width; ++i)
      bytes[f.offset + i] = static_cast<uint8_t>(f.value >> (8 * i));
  }
  return bytes;
}

// The 8-byte value 30 at offset 0, then the 4-byte values 12, 2, 32 and 512 at offsets 8, 12, 16
// and 20.
const std::vector<uint8_t> kGeometry =
    Reply(24, {{0, 8, 30}, {8, 4, 12}, {12, 4, 2}, {16, 4, 32}, {20, 4, 512}});
// 804 zero bytes apart from bytes 2 and 3, which hold 1, and byte 5, which holds 4.
const std::vector<uint8_t> kToc = Reply(804, {{2, 1, 1}, {3, 1, 1}, {5, 1, 4}});
// The image size sits at offset 8 here but at offset 16 in the 144-byte reply below, each followed
// by a 4-byte 1.
const std::vector<uint8_t> kPartition = Reply(32, {{8, 8, kSize}, {16, 4, 1}});
const std::vector<uint8_t> kPartitionEx = Reply(144, {{16, 8, kSize}, {36, 4, 1}});
const std::vector<uint8_t> kLength = Reply(8, {{0, 8, kSize}});

enum Device { kDiskReadWrite, kDiskReadOnly, kCdRom };

// One control request with the status and byte count it must produce; `information` is compared
// with the count Control reports.
struct QueryRow {
  const char* name;
  Device device;
  uint32_t code;
  std::vector<uint8_t> input;
  uint32_t outputLength;
  uint32_t status;
  uint32_t information;
  std::vector<uint8_t> reply;  // expected first `information` bytes, when given
};

// A 16-byte input holding 4096 at offset 0 and `length` at offset 8; a smaller `inputLength` cuts
// the tail, so 15 drops the top byte of `length`.
std::vector<uint8_t> Verify(uint32_t length, uint32_t inputLength = 16) {
  std::vector<uint8_t> input = Reply(16, {{0, 8, 4096}, {8, 4, length}});
  input.resize(inputLength);
  return input;
}

class QueryTest : public DriverTest, public ::testing::WithParamInterface<QueryRow> {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    SetDeviceCount(1);
    ASSERT_TRUE(StatusIs(kSuccess, Load()));
  }
};

TEST_P(QueryTest, Answers) {
  const QueryRow& row = GetParam();
  std::string path = ImagePath("query.qmi");
  PutFile(path, std::vector<uint8_t>(kSize, 0));
  OpenFile* device = OpenDevice(row.device == kCdRom ? CdName(0) : DiskName(0));
  ASSERT_TRUE(StatusIs(kSuccess, Mount(device, path, 0, row.device == kDiskReadOnly ? 1 : 0,
                                       MakeKey("0123456789abcdef"))));

  std::vector<uint8_t> out;
  // Starting at 0xFFFF, a count the driver never set could not match a row's expected 0.
  uint32_t bytes = 0xFFFF;
  EXPECT_TRUE(
      StatusIs(row.status, Control(device, row.code, row.input, &out, row.outputLength, &bytes)));
  EXPECT_EQ(bytes, row.information);
  if (!row.reply.empty()) {
    ASSERT_GE(out.size(), row.reply.size());
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + row.reply.size()), row.reply);
  }
  // A request that reports no bytes must leave the whole output buffer as the 0xEE fill, not just
  // its expected prefix.
  if (bytes == 0 && row.outputLength != 0) {
    EXPECT_EQ(out, std::vector<uint8_t>(row.outputLength, 0xEE)) << "nothing is written";
  }
  // Every query, answered or refused, must leave the zeroed image file unchanged.
  EXPECT_EQ(FileBytes(path), std::vector<uint8_t>(kSize, 0));
}

// The Verify rows show the count is the requested length when there is no output, and otherwise
// the smaller of that length and the output size: 4096 with output 100 gives 100, 40 with output
// 100 gives 40.
std::vector<QueryRow> Answered() {
  return {
      {"DiskGeometry", kDiskReadWrite, 0x70000, {}, 24, kSuccess, 24, kGeometry},
      {"CdGeometry", kDiskReadWrite, 0x2404C, {}, 100, kSuccess, 24, kGeometry},
      {"GeometryOnCdRom", kCdRom, 0x70000, {}, 24, kSuccess, 24, kGeometry},
      {"ReadToc", kDiskReadWrite, 0x24000, {}, 804, kSuccess, 804, kToc},
      {"PartitionInfo", kDiskReadWrite, 0x74004, {}, 32, kSuccess, 32, kPartition},
      {"PartitionInfoEx", kDiskReadWrite, 0x70048, {}, 144, kSuccess, 144, kPartitionEx},
      {"LengthInfo", kDiskReadWrite, IOCTL_DISK_GET_LENGTH_INFO, {}, 8, kSuccess, 8, kLength},
      {"WritableDisk", kDiskReadWrite, 0x70024, {}, 0, kSuccess, 0, {}},
      {"VerifyWithoutOutput", kDiskReadWrite, 0x70014, Verify(4096), 0, kSuccess, 4096, {}},
      {"VerifyBoundedByOutput", kDiskReadWrite, 0x70014, Verify(4096), 100, kSuccess, 100,
       std::vector<uint8_t>(100, 0)},
      {"VerifyShorterThanOutput", kDiskReadWrite, 0x70014, Verify(40), 100, kSuccess, 40,
       std::vector<uint8_t>(40, 0)},
      {"SetPartitionOneByte", kDiskReadWrite, 0x7C008, {0x07}, 0, kSuccess, 0, {}},
      {"DiskCheckVerify", kDiskReadWrite, 0x74800, {}, 0, kSuccess, 0, {}},
      {"CdCheckVerify", kCdRom, 0x24800, {}, 0, kSuccess, 0, {}},
      {"StorageCheckVerify", kDiskReadWrite, 0x2D4800, {}, 0, kSuccess, 0, {}},
      {"StorageCheckVerify2", kDiskReadWrite, 0x2D0800, {}, 0, kSuccess, 0, {}},
      {"DiskMediaRemoval", kDiskReadWrite, 0x74804, {}, 0, kSuccess, 0, {}},
      {"StorageMediaRemoval", kDiskReadWrite, 0x2D4804, {}, 0, kSuccess, 0, {}},
  };
}

// Each size row is one byte below its answered row's size and must report 0 bytes. Write-type
// requests on the read-only disk and the CD-ROM device are write-protected.
std::vector<QueryRow> Refused() {
  return {
      {"GeometryOneByteShort", kDiskReadWrite, 0x70000, {}, 23, kBufferTooSmall, 0, {}},
      {"CdGeometryOneByteShort", kDiskReadWrite, 0x2404C, {}, 23, kBufferTooSmall, 0, {}},
      {"TocOneByteShort", kDiskReadWrite, 0x24000, {}, 803, kBufferTooSmall, 0, {}},
      {"PartitionOneByteShort", kDiskReadWrite, 0x74004, {}, 31, kBufferTooSmall, 0, {}},
      {"PartitionExOneByteShort", kDiskReadWrite, 0x70048, {}, 143, kBufferTooSmall, 0, {}},
      {"LengthOneByteShort",
       kDiskReadWrite,
       IOCTL_DISK_GET_LENGTH_INFO,
       {},
       7,
       kBufferTooSmall,
       0,
       {}},
      {"VerifyInputOneByteShort",
       kDiskReadWrite,
       0x70014,
       Verify(4096, 15),
       0,
       kInvalidParameter,
       0,
       {}},
      {"SetPartitionEmptyInput", kDiskReadWrite, 0x7C008, {}, 0, kInvalidParameter, 0, {}},
      {"SetPartitionReadOnly", kDiskReadOnly, 0x7C008, {}, 0, kWriteProtected, 0, {}},
      {"SetPartitionCdRom", kCdRom, 0x7C008, {0x07}, 0, kWriteProtected, 0, {}},
      {"ReadOnlyDiskNotWritable", kDiskReadOnly, 0x70024, {}, 0, kWriteProtected, 0, {}},
      {"CdRomNotWritable", kCdRom, 0x70024, {}, 0, kWriteProtected, 0, {}},
      {"UnknownCode", kDiskReadWrite, 0x22FFFC, {}, 64, kInvalidDeviceRequest, 0, {}},
  };
}

// Each row's name becomes its test's suffix, so names must be unique within a list and usable as
// test names.
auto RowName = [](const auto& info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(AnsweredCodes, QueryTest, ::testing::ValuesIn(Answered()), RowName);
INSTANTIATE_TEST_SUITE_P(RefusedCodes, QueryTest, ::testing::ValuesIn(Refused()), RowName);

}  // namespace
}  // namespace drivertest

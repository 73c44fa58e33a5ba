/*
 * Tests the mount-record code: CheckMountRequest against request buffers of chosen sizes and name
 * lengths, BuildMountStatus against prefilled reply buffers with guard bytes, and the byte offsets
 * of MountRequest fields. Request buffers hold exactly the claimed length, so a read past the end
 * can be caught. Reply buffers are filled with a known byte first, so every byte the builder
 * writes, or leaves alone, shows in the result.
 */
#include "ImageControl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A mount request buffer of `length` bytes whose nameLength field says `nameLength`.
std::vector<unsigned char> Request(unsigned int length, unsigned int nameLength) {
  // Starts with at least 28 bytes so that bytes 26 and 27 exist to take the name length, low byte
  // first; the nonzero fill keeps the rest of the record from reading as zeros.
  std::vector<unsigned char> bytes(length < 28 ? 28 : length, 0x5A);
  bytes[26] = static_cast<unsigned char>(nameLength);
  bytes[27] = static_cast<unsigned char>(nameLength >> 8);
  // Shrinking afterwards cuts off the name-length bytes when length is below 28, so the buffer is
  // exactly length bytes long.
  bytes.resize(length);
  return bytes;
}

struct CheckRow {
  const char* name;
  unsigned int length;
  unsigned int nameLength;
};

// Makes gtest print a row by its name in failure messages rather than as raw bytes.
void PrintTo(const CheckRow& row, std::ostream* os) { *os << row.name; }

class MountRequestAccepted : public testing::TestWithParam<CheckRow> {};
class MountRequestRefused : public testing::TestWithParam<CheckRow> {};

TEST_P(MountRequestAccepted, PassesTheCheck) {
  const std::vector<unsigned char> input = Request(GetParam().length, GetParam().nameLength);
  EXPECT_TRUE(CheckMountRequest(input.data(), GetParam().length));
}

TEST_P(MountRequestRefused, FailsTheCheck) {
  // The buffer holds exactly `length` bytes: the sanitizer build catches a read past it.
  const std::vector<unsigned char> input = Request(GetParam().length, GetParam().nameLength);
  EXPECT_FALSE(CheckMountRequest(input.data(), GetParam().length));
}

// Each row's name becomes the test-name suffix, so names must be unique within a suite and use
// only letters, digits and underscores.
std::string RowName(const testing::TestParamInfo<CheckRow>& info) { return info.param.name; }

// Accepted rows satisfy length >= 32 and length >= 31 + nameLength: a 40-byte name needs 71 bytes
// and a 256-byte name needs 287. Each refused row sits one byte below one of these limits, for
// example 70 for a 40-byte name.
INSTANTIATE_TEST_SUITE_P(Records, MountRequestAccepted,
                         testing::Values(CheckRow{"minimum_32_name_0", 32, 0},
                                         CheckRow{"minimum_32_name_1", 32, 1},
                                         CheckRow{"exact_71_name_40", 71, 40},
                                         CheckRow{"longer_100_name_40", 100, 40},
                                         CheckRow{"name_256_exact", 287, 256},
                                         CheckRow{"name_65535_exact", 65535 + 31, 65535}),
                         RowName);

// A name length read big-endian would turn 256 into 1 and accept 286 bytes.
INSTANTIATE_TEST_SUITE_P(Records, MountRequestRefused,
                         testing::Values(CheckRow{"short_31_name_0", 31, 0},
                                         CheckRow{"short_28_name_0", 28, 0},
                                         CheckRow{"short_70_name_40", 70, 40},
                                         CheckRow{"short_286_name_256", 286, 256},
                                         CheckRow{"short_65565_name_65535", 65535 + 30, 65535}),
                         RowName);

// A null buffer must be refused whatever length is claimed, including zero.
TEST(MountRequestCheck, RefusesNoBuffer) {
  EXPECT_FALSE(CheckMountRequest(nullptr, 0));
  EXPECT_FALSE(CheckMountRequest(nullptr, 64));
}

constexpr unsigned char Fill = 0xAA;

struct Reply {
  std::vector<unsigned char> bytes;
  // Marker value that a refused build must leave as it is.
  unsigned int returned = 0xDEADBEEF;
  bool built = false;
};

// Reports whether the build succeeded and what it returned. The name length is cut to 16 bits,
// which the 300-byte name still fits.
Reply Build(unsigned int capacity, const std::string& name, unsigned long long imageSize = 0,
            unsigned char readOnly = 0) {
  Reply reply;
  reply.bytes.assign(capacity + 8, Fill);  // 8 guard bytes past the capacity
  reply.built = BuildMountStatus(reply.bytes.data(), capacity, imageSize, readOnly,
                                 reinterpret_cast<const unsigned char*>(name.data()),
                                 static_cast<unsigned short>(name.size()), &reply.returned);
  return reply;
}

TEST(MountStatusReply, ExactCapacityGivesTheWholeRecord) {
  const std::string name = "\\??\\C:\\Images\\disk.img";
  const unsigned int length = static_cast<unsigned int>(name.size()) + MountRecordOverhead;
  const Reply reply = Build(length, name, 0x0102030405060708ull, 7);
  ASSERT_TRUE(reply.built);
  EXPECT_EQ(reply.returned, length);
  const std::vector<unsigned char>& b = reply.bytes;
  // imageSize is expected least significant byte first.
  const unsigned char size[8] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(b[i], size[i]) << "imageSize byte " << i;
  EXPECT_EQ(b[8], 7);
  // The reserved bytes between the read-only flag and the name length must be written as zero, not
  // left as Fill.
  for (int i = 9; i <= 25; ++i) EXPECT_EQ(b[i], 0) << "reserved byte " << i;
  EXPECT_EQ(b[26], name.size());
  EXPECT_EQ(b[27], 0);
  EXPECT_EQ(std::string(b.begin() + 28, b.begin() + 28 + name.size()), name);
  // Any space between the end of the name and the record length is also zeroed, so the builder
  // clears the whole record.
  for (unsigned int i = 28 + name.size(); i < length; ++i) EXPECT_EQ(b[i], 0) << "slack byte " << i;
  for (unsigned int i = length; i < b.size(); ++i) EXPECT_EQ(b[i], Fill) << "past the reply " << i;
}

TEST(MountStatusReply, OneByteShortWritesNothing) {
  const std::string name = "\\??\\C:\\disk.img";
  const Reply reply =
      Build(static_cast<unsigned int>(name.size()) + MountRecordOverhead - 1, name, 1, 1);
  EXPECT_FALSE(reply.built);
  // A refused build must leave the returned length and every byte untouched, guard bytes included.
  EXPECT_EQ(reply.returned, 0xDEADBEEFu);
  for (unsigned char byte : reply.bytes) ASSERT_EQ(byte, Fill);
}

TEST(MountStatusReply, NameLengthAboveOneByteIsLittleEndian) {
  const std::string name(300, 'x');
  const Reply reply = Build(400, name);
  ASSERT_TRUE(reply.built);
  // 300 + 31 = 331: the reported length is the record's own length, not the 400-byte capacity.
  EXPECT_EQ(reply.returned, 331u);
  EXPECT_EQ(reply.bytes[26], 300 & 0xFF);
  EXPECT_EQ(reply.bytes[27], 300 >> 8);
}

// The disk control tool offers 292 bytes: paths of up to 261 bytes fit.
TEST(MountStatusReply, ToolBufferFitsPathsUpTo261Bytes) {
  struct Row {
    unsigned int nameLength;
    bool fits;
  };
  // 292 - 31 = 261, so a 261-byte path fills the buffer exactly, while a 262-byte path would need
  // 293 bytes.
  for (const Row& row : {Row{0, true}, Row{1, true}, Row{260, true}, Row{261, true},
                         Row{262, false}, Row{300, false}}) {
    const Reply reply = Build(292, std::string(row.nameLength, 'p'));
    EXPECT_EQ(reply.built, row.fits) << "path of " << row.nameLength << " bytes";
    if (row.fits) {
      EXPECT_EQ(reply.returned, row.nameLength + 31);
    }
  }
}

TEST(ControlRecords, MountRequestFieldsLandAtTheirOffsets) {
  unsigned char bytes[64] = {};
  // Writes go through the struct, so the expected bytes assume a little-endian host. key spans
  // bytes 9 to 24, and byte 25 must stay zero.
  MountRequest* request = reinterpret_cast<MountRequest*>(bytes);
  request->imageSize = 0x1122334455667788ull;
  request->readOnly = 1;
  request->key[0] = 'k';
  request->key[15] = 'z';
  request->nameLength = 0x0203;
  request->imageName[0] = '\\';
  unsigned char expected[29] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 1, 'k'};
  expected[24] = 'z';
  expected[26] = 0x03;
  expected[27] = 0x02;
  expected[28] = '\\';
  for (int i = 0; i < 29; ++i) EXPECT_EQ(bytes[i], expected[i]) << "byte " << i;
}

}  // namespace

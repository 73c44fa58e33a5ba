// The mount request as the tool builds it: the NT name of the image path, the
// head fields, the sent length and the buffer size.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "ImageControl.h"
#include "MountRequest.h"

namespace {

const char kKeyText[] = "0123456789abcdefFEDCBA9876543210";

struct Built {
  BYTE* buffer = nullptr;
  DWORD requestBytes = 0;
  SIZE_T bufferBytes = 0;
  ~Built() { std::free(buffer); }
};

unsigned short NameLengthOf(const BYTE* request) {
  return static_cast<unsigned short>(request[26] | (request[27] << 8));
}

unsigned long long ImageSizeOf(const BYTE* request) {
  unsigned long long value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | request[i];
  return value;
}

struct NameCase {
  const char* name;
  std::string path;
  std::string ntName;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class NtNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(NtNameTest, FillsTheRecordAroundTheNtName) {
  const NameCase& c = GetParam();
  Built built;
  built.buffer = BuildMountRequest(c.path.c_str(), static_cast<LONG>(c.path.size()), 3, kKeyText,
                                   &built.requestBytes, &built.bufferBytes);
  ASSERT_NE(built.buffer, nullptr);
  const BYTE* r = built.buffer;

  EXPECT_EQ(ImageSizeOf(r), 3ull * 1048576ull);
  EXPECT_EQ(r[8], 0) << "readOnly";
  EXPECT_EQ(std::memcmp(r + 9, kKeyText, 16), 0) << "the first 16 key characters, as bytes";
  EXPECT_EQ(r[25], 0) << "reserved byte behind the key";
  ASSERT_EQ(NameLengthOf(r), c.ntName.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 28), c.ntName.size()), c.ntName);
  EXPECT_EQ(built.requestBytes, c.ntName.size() + 31);
  EXPECT_EQ(built.bufferBytes, c.path.size() + 39);
  // Everything behind the name, the three sent slack bytes included, is zero.
  for (SIZE_T i = 28 + c.ntName.size(); i < built.bufferBytes; ++i) ASSERT_EQ(r[i], 0) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Varnock, NtNameTest,
    ::testing::Values(NameCase{"DrivePath", "C:\\Images\\Image.qmi", "\\??\\C:\\Images\\Image.qmi"},
                      NameCase{"LinuxPath", "/home/u/Image.qmi", "\\??\\/home/u/Image.qmi"},
                      NameCase{"UncPath", "\\\\server\\share\\Image.qmi",
                               "\\??\\UNC\\server\\share\\Image.qmi"},
                      NameCase{"ThreeBackslashesAreUnc", "\\\\\\x.qmi", "\\??\\UNC\\\\x.qmi"},
                      NameCase{"SingleBackslashIsAnNtPath", "\\??\\/tmp/x.qmi", "\\??\\/tmp/x.qmi"},
                      NameCase{"RelativePathIsNotResolved", "Image.qmi", "\\??\\Image.qmi"},
                      NameCase{"SlashesAndCaseKept", "c:/Some/Path.QMI", "\\??\\c:/Some/Path.QMI"},
                      NameCase{"EmptyPath", "", "\\??\\"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SizeCase {
  const char* name;
  LONG pathLength;  // as the caller counts the path
  LONGLONG sizeInMiB;
  SIZE_T bufferBytes;  // for the 17-byte path below
  unsigned long long imageSize;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class RequestSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(RequestSizeTest, SizesBufferAndImage) {
  const SizeCase& c = GetParam();
  const std::string path = "/home/u/Image.qmi";
  Built built;
  built.buffer = BuildMountRequest(path.c_str(), c.pathLength, c.sizeInMiB, kKeyText,
                                   &built.requestBytes, &built.bufferBytes);
  ASSERT_NE(built.buffer, nullptr);
  EXPECT_EQ(built.bufferBytes, c.bufferBytes);
  EXPECT_EQ(ImageSizeOf(built.buffer), c.imageSize);
  // The sent length follows the name alone, whatever the caller's count.
  EXPECT_EQ(built.requestBytes, path.size() + 4 + 31);
  EXPECT_EQ(NameLengthOf(built.buffer), path.size() + 4);
}

INSTANTIATE_TEST_SUITE_P(
    Varnock, RequestSizeTest,
    ::testing::Values(SizeCase{"SizeZeroAsksForAnExistingImage", 17, 0, 56, 0},
                      SizeCase{"Size100", 17, 100, 56, 104857600ull},
                      SizeCase{"LargestSizeThatFits", 17, 8796093022207ll, 56,
                               8796093022207ull * 1048576ull},
                      SizeCase{"ShortPathLengthStillHoldsTheName", 1, 1, 56, 1048576},
                      SizeCase{"LongPathLengthOnlyAddsZeros", 1000, 1, 1039, 1048576},
                      SizeCase{"NegativePathLength", -5, 1, 56, 1048576}),
    [](const auto& info) { return std::string(info.param.name); });

// The name's length is a 16-bit field: a name that does not fit it is refused
// rather than cut to a shorter one that names another file.
TEST(MountRequestLimitTest, LongestNameFitsAndOneByteMoreIsRefused) {
  Built fits;
  const std::string longest = "/" + std::string(65530, 'a');  // 65535 with "\??\"
  fits.buffer =
      BuildMountRequest(longest.c_str(), 0, 1, kKeyText, &fits.requestBytes, &fits.bufferBytes);
  ASSERT_NE(fits.buffer, nullptr);
  EXPECT_EQ(NameLengthOf(fits.buffer), 65535);
  EXPECT_EQ(fits.requestBytes, 65535u + 31u);

  const std::string tooLong = longest + "a";
  DWORD requestBytes = 0;
  SIZE_T bufferBytes = 0;
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(BuildMountRequest(tooLong.c_str(), 0, 1, kKeyText, &requestBytes, &bufferBytes),
            nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
}

// Sizes whose byte count does not fit 63 bits: refused, never wrapped into
// another size (17592186044417 MiB is 2^64 + 1 MiB bytes).
class RefusedSizeTest : public ::testing::TestWithParam<LONGLONG> {};

TEST_P(RefusedSizeTest, IsAnInvalidParameter) {
  DWORD requestBytes = 0;
  SIZE_T bufferBytes = 0;
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(BuildMountRequest("/x.qmi", 6, GetParam(), kKeyText, &requestBytes, &bufferBytes),
            nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

INSTANTIATE_TEST_SUITE_P(Varnock, RefusedSizeTest,
                         ::testing::Values(-1ll, -9223372036854775807ll - 1, 8796093022208ll,
                                           17592186044417ll, 9223372036854775807ll));

}  // namespace

// SetVolumeLabelW where no label can be set: a root that is no drive root, and
// a drive root with no host.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "halvern_test/scratch.h"

namespace {

// error is the value GetLastError must hold after the call has failed.
struct Row {
  const char* name;
  const char16_t* root;
  DWORD error;
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Runs each row on the fixture's private root.
class SetVolumeLabelFails : public halvern::test::PrivateRootTest<testing::TestWithParam<Row>> {};

TEST_P(SetVolumeLabelFails, WithTheError) {
  // Cleared first so that the check sees the error this call set and not one left by earlier code.
  SetLastError(0);
  EXPECT_FALSE(SetVolumeLabelW(GetParam().root, u"QMI"));
  EXPECT_EQ(GetLastError(), GetParam().error);
}

// A root that is malformed or null fails with ERROR_INVALID_NAME; a well-formed drive root, with
// or without its backslash and in either case, gets past that check and fails with ERROR_NOT_READY
// because no host backs the letter.
INSTANTIATE_TEST_SUITE_P(Rows, SetVolumeLabelFails,
                         testing::Values(Row{"NullRoot", nullptr, ERROR_INVALID_NAME},
                                         Row{"Directory", u"Q:\\dir\\", ERROR_INVALID_NAME},
                                         Row{"NoColon", u"Q", ERROR_INVALID_NAME},
                                         Row{"DevicePath", u"\\\\.\\Q:", ERROR_INVALID_NAME},
                                         Row{"NoHostForRoot", u"Q:\\", ERROR_NOT_READY},
                                         Row{"NoHostForLetterAndColon", u"q:", ERROR_NOT_READY}),
                         [](const testing::TestParamInfo<Row>& info) {
                           // The row name becomes the test's suffix.
                           return std::string(info.param.name);
                         });

}  // namespace

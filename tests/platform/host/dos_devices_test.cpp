// The DOS device table: Windows' stacking of definitions, removal by target and
// by exact target, the drive mask, and who may remove a definition.
#include "dos_devices.h"

#include <gtest/gtest.h>

#include "halvern/codes.h"

namespace halvern::host {
namespace {

constexpr uint32_t kRaw = kDddRawTargetPath;
constexpr uint32_t kRemove = kDddRemoveDefinition;
constexpr uint32_t kExact = kDddExactMatchOnRemove;
const std::string kDisk0 = "\\Device\\Halvern\\Halvern0";
const std::string kDisk1 = "\\Device\\Halvern\\Halvern1";

struct Step {
  uint32_t flags;
  const char* name;
  const std::string* target;
  uint32_t uid;
  uint32_t error;
  const char* inForce;  // the target of "X:" afterwards, "" when undefined
};

struct Case {
  const char* title;
  std::vector<Step> steps;
};

class DosDeviceSteps : public ::testing::TestWithParam<Case> {};

TEST_P(DosDeviceSteps, FollowWindows) {
  DosDeviceTable table;
  int i = 0;
  for (const Step& step : GetParam().steps) {
    EXPECT_EQ(table.Define(step.flags, step.name, step.target, step.uid).error(), step.error)
        << "step " << i;
    EXPECT_EQ(table.Resolve("x:").value_or(""), step.inForce) << "step " << i;
    ++i;
  }
}

const std::string kPrefix = "\\Device\\Halvern";
const std::string kEmpty;

INSTANTIATE_TEST_SUITE_P(
    Table, DosDeviceSteps,
    ::testing::Values(
        Case{"DefineAndRemove",
             {{kRaw, "X:", &kDisk0, 0, 0, "\\Device\\Halvern\\Halvern0"},
              {kRemove, "X:", nullptr, 0, 0, ""}}},
        Case{"SecondDefinitionStacksAndRemovalRestoresTheFirst",
             {{kRaw, "X:", &kDisk0, 0, 0, "\\Device\\Halvern\\Halvern0"},
              {kRaw, "x:", &kDisk1, 0, 0, "\\Device\\Halvern\\Halvern1"},
              {kRemove, "X:", nullptr, 0, 0, "\\Device\\Halvern\\Halvern0"},
              {kRemove, "X:", nullptr, 0, 0, ""}}},
        Case{"RemovalByTargetTakesTheMatchingDefinition",
             {{kRaw, "X:", &kDisk0, 0, 0, "\\Device\\Halvern\\Halvern0"},
              {kRaw, "X:", &kDisk1, 0, 0, "\\Device\\Halvern\\Halvern1"},
              {kRemove, "X:", &kDisk0, 0, 0, "\\Device\\Halvern\\Halvern1"}}},
        Case{"RemovalByPrefixUnlessExact",
             {{kRaw, "X:", &kDisk0, 0, 0, "\\Device\\Halvern\\Halvern0"},
              {kRemove | kExact, "X:", &kPrefix, 0, kErrorFileNotFound,
               "\\Device\\Halvern\\Halvern0"},
              {kRemove, "X:", &kPrefix, 0, 0, ""}}},
        Case{"AnotherUserCannotStackADefinition",
             {{kRaw, "X:", &kDisk0, 1000, 0, "\\Device\\Halvern\\Halvern0"},
              {kRaw, "X:", &kDisk1, 1001, kErrorAccessDenied, "\\Device\\Halvern\\Halvern0"},
              {kRaw, "X:", &kDisk1, 0, 0, "\\Device\\Halvern\\Halvern1"}}},
        Case{"AnotherUserCannotRemoveADefinition",
             {{kRaw, "X:", &kDisk0, 1000, 0, "\\Device\\Halvern\\Halvern0"},
              {kRemove, "X:", nullptr, 1001, kErrorAccessDenied, "\\Device\\Halvern\\Halvern0"},
              {kRemove, "X:", nullptr, 0, 0, ""}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.title; });

struct ErrorRow {
  const char* title;
  uint32_t flags;
  std::string name;
  const std::string* target;
  uint32_t error;
};

class DosDeviceErrors : public ::testing::TestWithParam<ErrorRow> {};

TEST_P(DosDeviceErrors, AreRefused) {
  DosDeviceTable table;
  const ErrorRow& row = GetParam();
  EXPECT_EQ(table.Define(row.flags, row.name, row.target, 0).error(), row.error);
  EXPECT_EQ(table.DriveMask(), 0u);
}

const std::string kLongTarget(5000, 'a');

INSTANTIATE_TEST_SUITE_P(
    Table, DosDeviceErrors,
    ::testing::Values(ErrorRow{"RemoveUndefined", kRemove, "Q:", nullptr, kErrorFileNotFound},
                      ErrorRow{"EmptyName", kRaw, "", &kDisk0, kErrorInvalidParameter},
                      ErrorRow{"NameWithBackslash", kRaw, "Q:\\", &kDisk0, kErrorInvalidParameter},
                      ErrorRow{"NoTarget", kRaw, "Q:", nullptr, kErrorInvalidParameter},
                      ErrorRow{"TargetTooLong", kRaw, "Q:", &kLongTarget, kErrorInvalidParameter},
                      ErrorRow{"UnknownFlag", 0x100, "Q:", &kDisk0, kErrorInvalidParameter},
                      // A drive name is a letter and a colon.
                      ErrorRow{"HashAsDriveLetter", kRaw, "#:", &kDisk0, kErrorInvalidParameter},
                      ErrorRow{"DigitAsDriveLetter", kRaw, "1:", &kDisk0, kErrorInvalidParameter},
                      ErrorRow{"ByteOfAnAccentedLetterAsDriveLetter", kRaw, "\xC3:", &kDisk0,
                               kErrorInvalidParameter},
                      ErrorRow{"BracketAfterZ", kRaw, "[:", &kDisk0, kErrorInvalidParameter}),
    [](const ::testing::TestParamInfo<ErrorRow>& info) { return info.param.title; });

TEST(DosDeviceMask, HasOneBitPerDefinedLetter) {
  DosDeviceTable table;
  ASSERT_EQ(table.Define(kRaw, "A:", &kDisk0, 0).error(), 0u);
  ASSERT_EQ(table.Define(kRaw, "z:", &kDisk1, 0).error(), 0u);
  ASSERT_EQ(table.Define(kRaw, "COM9", &kDisk1, 0).error(), 0u);  // not a drive
  EXPECT_EQ(table.DriveMask(), (1u << 0) | (1u << 25));
  ASSERT_EQ(table.Define(kRemove, "Z:", nullptr, 0).error(), 0u);
  EXPECT_EQ(table.DriveMask(), 1u);
}

}  // namespace
}  // namespace halvern::host

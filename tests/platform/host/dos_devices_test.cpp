// The DOS device table: Windows' stacking of definitions, removal by target and
// by exact target, the drive mask, and the users' own device maps beside
// root's global one.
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
  const char* name;  // null: no call, only the look at "X:"
  const std::string* target;
  uint32_t uid;
  uint32_t error;
  const char* inForce;  // the target of "X:" afterwards as `viewer` sees it, "" when undefined
  uint32_t viewer = 0;
};

// Only a look at "X:" as `viewer` sees it.
Step Look(uint32_t viewer, const char* inForce) {
  return {0, nullptr, nullptr, 0, 0, inForce, viewer};
}

struct Case {
  const char* title;
  std::vector<Step> steps;
};

class DosDeviceSteps : public ::testing::TestWithParam<Case> {};

TEST_P(DosDeviceSteps, FollowWindows) {
  DosDeviceTable table;
  int i = 0;
  for (const Step& step : GetParam().steps) {
    if (step.name != nullptr) {
      EXPECT_EQ(table.Define(step.flags, step.name, step.target, step.uid).error(), step.error)
          << "step " << i;
    }
    EXPECT_EQ(table.Resolve("x:", step.viewer).value_or(""), step.inForce) << "step " << i;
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
        // A user's definitions are in a map of the user's own: another user's
        // neither blocks nor sees them, nor can remove them; root does not see
        // them either.
        Case{"AUsersDefinitionsAreTheirOwn",
             {{kRaw, "X:", &kDisk0, 1000, 0, "\\Device\\Halvern\\Halvern0", 1000},
              {kRaw, "X:", &kDisk1, 1001, 0, "\\Device\\Halvern\\Halvern1", 1001},
              Look(1000, "\\Device\\Halvern\\Halvern0"),
              Look(0, ""),
              {kRemove, "X:", nullptr, 1001, 0, "", 1001},
              {kRemove, "X:", nullptr, 1001, kErrorFileNotFound, "", 1001},
              Look(1000, "\\Device\\Halvern\\Halvern0")}},
        // Root's definitions are everybody's: no user hides or removes them.
        Case{"RootsDefinitionsAreEverybodys",
             {{kRaw, "X:", &kDisk0, 0, 0, "\\Device\\Halvern\\Halvern0", 1000},
              {kRaw, "X:", &kDisk1, 1000, kErrorAccessDenied, "\\Device\\Halvern\\Halvern0", 1000},
              {kRemove, "X:", nullptr, 1000, kErrorAccessDenied, "\\Device\\Halvern\\Halvern0",
               1000},
              {kRemove, "X:", nullptr, 0, 0, "", 1000}}},
        // Root's removal takes a user's definition when the global map has
        // none: the newest of all users' (the drive root unmounts is on it).
        Case{"RootRemovesTheNewestUsersDefinition",
             {{kRaw, "X:", &kDisk0, 1000, 0, "\\Device\\Halvern\\Halvern0", 1000},
              {kRaw, "X:", &kDisk1, 1001, 0, "\\Device\\Halvern\\Halvern1", 1001},
              {kRemove, "X:", nullptr, 0, 0, "", 1001},
              Look(1000, "\\Device\\Halvern\\Halvern0"),
              {kRemove, "X:", &kDisk1, 0, kErrorFileNotFound, "\\Device\\Halvern\\Halvern0", 1000},
              {kRemove, "X:", nullptr, 0, 0, "", 1000},
              {kRemove, "X:", nullptr, 0, kErrorFileNotFound, "", 1000}}}),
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
  EXPECT_EQ(table.DriveMask(0), 0u);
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
  EXPECT_EQ(table.DriveMask(0), (1u << 0) | (1u << 25));
  ASSERT_EQ(table.Define(kRemove, "Z:", nullptr, 0).error(), 0u);
  EXPECT_EQ(table.DriveMask(0), 1u);
}

// A letter whose drive went through another user's action: retired, it leads
// nowhere and shows no more for its user, a new definition takes its place,
// and a removal (root's too) still finds it. Only the newest definition, and
// only with the drive's target, is retired.
TEST(DosDeviceRetire, LetsTheLetterGoForItsUserAlone) {
  DosDeviceTable table;
  ASSERT_EQ(table.Define(kRaw, "X:", &kDisk0, 1000).error(), 0u);
  ASSERT_EQ(table.Define(kRaw, "X:", &kDisk0, 1001).error(), 0u);
  table.Retire("x:", kDisk1, 1000);  // another device: kept
  EXPECT_EQ(table.Resolve("X:", 1000).value_or(""), kDisk0);
  table.Retire("X:", "\\device\\halvern\\halvern0", 1000);
  EXPECT_FALSE(table.Resolve("X:", 1000).has_value());
  EXPECT_EQ(table.DriveMask(1000), 0u);
  EXPECT_EQ(table.Resolve("X:", 1001).value_or(""), kDisk0) << "another user's letter went too";

  ASSERT_EQ(table.Define(kRaw, "X:", &kDisk1, 1000).error(), 0u);
  EXPECT_EQ(table.Resolve("X:", 1000).value_or(""), kDisk1);
  ASSERT_EQ(table.Define(kRemove, "X:", nullptr, 1000).error(), 0u);
  EXPECT_FALSE(table.Resolve("X:", 1000).has_value()) << "the retired definition came back";

  ASSERT_EQ(table.Define(kRaw, "Y:", &kDisk0, 1000).error(), 0u);
  table.Retire("Y:", kDisk0, 1000);
  EXPECT_EQ(table.Define(kRemove | kExact, "Y:", &kDisk0, 0).error(), 0u);
  EXPECT_FALSE(table.DefinedBy("Y:", 1000));
}

// One user who defines every letter takes none from anybody: each user sees
// their own letters and root's.
TEST(DosDeviceMask, AUsersLettersAreTheirsAlone) {
  DosDeviceTable table;
  ASSERT_EQ(table.Define(kRaw, "C:", &kDisk0, 0).error(), 0u);
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::string name = std::string(1, letter) + ":";
    EXPECT_EQ(table.Define(kRaw, name, &kDisk1, 1000).error(),
              letter == 'C' ? kErrorAccessDenied : 0u)
        << name;
  }
  EXPECT_EQ(table.DriveMask(1000), 0x3FFFFFFu);
  EXPECT_EQ(table.DriveMask(1001), 1u << 2);
  EXPECT_EQ(table.DriveMask(0), 1u << 2);
  ASSERT_EQ(table.Define(kRaw, "P:", &kDisk0, 1001).error(), 0u);
  EXPECT_EQ(table.Resolve("P:", 1001).value_or(""), kDisk0);
  EXPECT_EQ(table.Resolve("P:", 1000).value_or(""), kDisk1);
  EXPECT_TRUE(table.DefinedBy("p:", 1001));
  EXPECT_FALSE(table.DefinedBy("C:", 1000));
  EXPECT_TRUE(table.DefinedBy("C:", 0));
}

}  // namespace
}  // namespace halvern::host

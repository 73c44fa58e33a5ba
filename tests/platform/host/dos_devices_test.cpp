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
                      ErrorRow{"TargetTooLong", kRaw, "Q:", &kLongTarget,
                               kErrorFilenameExceedsRange},
                      ErrorRow{"UnknownFlag", 0x100, "Q:", &kDisk0, kErrorInvalidParameter},
                      // A drive name is a letter and a colon.
                      ErrorRow{"HashAsDriveLetter", kRaw, "#:", &kDisk0, kErrorInvalidParameter},
                      ErrorRow{"DigitAsDriveLetter", kRaw, "1:", &kDisk0, kErrorInvalidParameter},
                      ErrorRow{"ByteOfAnAccentedLetterAsDriveLetter", kRaw, "\xC3:", &kDisk0,
                               kErrorInvalidParameter},
                      ErrorRow{"BracketAfterZ", kRaw, "[:", &kDisk0, kErrorInvalidParameter}),
    [](const ::testing::TestParamInfo<ErrorRow>& info) { return info.param.title; });

// A name and a target at their longest are taken; a byte more is refused as
// too long, and nothing is defined.
struct LengthRow {
  const char* title;
  uint32_t flags;
  std::string name;
  std::string target;
  uint32_t error;
};

class DosDeviceLengths : public ::testing::TestWithParam<LengthRow> {};

TEST_P(DosDeviceLengths, AreBounded) {
  DosDeviceTable table;
  const LengthRow& row = GetParam();
  EXPECT_EQ(table.Define(row.flags, row.name, &row.target, 1000).error(), row.error);
  EXPECT_EQ(table.DefinedBy(row.name, 1000), row.error == 0);
  if (row.error == 0) {
    const size_t prefix = row.flags & kRaw ? 0 : 4;  // \??\ before a DOS path
    EXPECT_EQ(table.Resolve(row.name, 1000).value_or("").size(), row.target.size() + prefix);
  }
}

constexpr size_t kName = DosDeviceTable::kMaxName;
constexpr size_t kTarget = DosDeviceTable::kMaxTarget;

INSTANTIATE_TEST_SUITE_P(
    Table, DosDeviceLengths,
    ::testing::Values(
        LengthRow{"LongestName", kRaw, std::string(kName, 'N'), kDisk0, 0},
        LengthRow{"NameAByteTooLong", kRaw, std::string(kName + 1, 'N'), kDisk0,
                  kErrorFilenameExceedsRange},
        LengthRow{"LongestRawTarget", kRaw, "Q:", "\\" + std::string(kTarget - 1, 't'), 0},
        LengthRow{"RawTargetAByteTooLong", kRaw, "Q:", "\\" + std::string(kTarget, 't'),
                  kErrorFilenameExceedsRange},
        LengthRow{"LongestPathTarget", 0, "Q:", "/" + std::string(kTarget - 1, 'p'), 0},
        LengthRow{"PathTargetAByteTooLong", 0, "Q:", "/" + std::string(kTarget, 'p'),
                  kErrorFilenameExceedsRange}),
    [](const ::testing::TestParamInfo<LengthRow>& info) { return info.param.title; });

// Each user, root too, holds at most kMaxDefinitions definitions, a stacked
// one counted like a new name. One past them is refused for lack of quota and
// changes nothing; it stops nobody else; a removal makes room again.
struct QuotaRow {
  const char* title;
  uint32_t uid;
  bool oneName;  // every definition stacked on X:, else the letters A-Y and other names
};

class DosDeviceQuota : public ::testing::TestWithParam<QuotaRow> {};

std::string DiskTarget(size_t n) { return "\\Device\\Halvern\\Halvern" + std::to_string(n); }

TEST_P(DosDeviceQuota, BoundsEachUser) {
  const QuotaRow& row = GetParam();
  DosDeviceTable table;
  std::vector<std::string> names;
  for (size_t i = 0; i < DosDeviceTable::kMaxDefinitions; ++i) {
    if (row.oneName)
      names.push_back("X:");
    else
      names.push_back(i < 25 ? std::string(1, static_cast<char>('A' + i)) + ":"
                             : "DEV" + std::to_string(i));
  }
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string target = DiskTarget(i);
    ASSERT_EQ(table.Define(kRaw, names[i], &target, row.uid).error(), 0u) << "definition " << i;
  }
  const uint32_t mask = table.DriveMask(row.uid);
  const std::string top = table.Resolve(names.back(), row.uid).value_or("");
  EXPECT_EQ(top, DiskTarget(names.size() - 1));

  // One past: a new letter, and the last name once more.
  for (const char* name : {"Z:", names.back().c_str()}) {
    Outcome<> past = table.Define(kRaw, name, &kDisk1, row.uid);
    EXPECT_EQ(past.error(), kErrorNotEnoughQuota) << name;
    EXPECT_NE(past.message().find("definitions"), std::string::npos) << past.message();
  }
  EXPECT_FALSE(table.DefinedBy("Z:", row.uid));
  EXPECT_EQ(table.DriveMask(row.uid), mask);
  EXPECT_EQ(table.Resolve(names.back(), row.uid).value_or(""), top);

  // Everybody else still defines a letter: the users first, then root.
  for (uint32_t other : {1000u, 1001u, 0u}) {
    if (other == row.uid) continue;
    EXPECT_EQ(table.Define(kRaw, "Z:", &kDisk0, other).error(), 0u) << "uid " << other;
    EXPECT_EQ(table.Resolve("Z:", other).value_or(""), kDisk0) << "uid " << other;
  }

  // A removal frees its place, once.
  ASSERT_EQ(table.Define(kRemove, names.front(), nullptr, row.uid).error(), 0u);
  EXPECT_EQ(table.Define(kRaw, "DEVX", &kDisk1, row.uid).error(), 0u);
  EXPECT_EQ(table.Define(kRaw, "DEVY", &kDisk1, row.uid).error(), kErrorNotEnoughQuota);
}

INSTANTIATE_TEST_SUITE_P(Table, DosDeviceQuota,
                         ::testing::Values(QuotaRow{"UsersNames", 1000, false},
                                           QuotaRow{"UsersOneNameStacked", 1000, true},
                                           QuotaRow{"RootsNames", 0, false}),
                         [](const ::testing::TestParamInfo<QuotaRow>& info) {
                           return info.param.title;
                         });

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

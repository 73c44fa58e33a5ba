// Run-time library: the registry query on the registry store, strings and the
// status to Win32 error table.
#include <gtest/gtest.h>
#include <ntifs.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "halvern/codes.h"
#include "halvern/nt_host.h"
#include "halvern/registry_store.h"
#include "halvern_test/scratch.h"

namespace nt = halvern::nt;
namespace registry = halvern::registry;

namespace {

// The same key that PARAMETERS names in \Registry form, written in the registry store's HKEY form.
constexpr const char* kKey =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\nttest\\Parameters";

// SetUp makes a scratch directory, holds a RootVariable for it for the whole test, and writes a
// DWORD 12 and a text "12" under kKey. TearDown drops the RootVariable before removing the
// directory tree.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = halvern::test::MakeScratchDirectory("nt-registry-");
    // An empty path means the scratch directory could not be made.
    ASSERT_NE(root, "");
    rootVariable_.emplace(root);
    ASSERT_EQ(registry::CreateKey(kKey), 0u);
    ASSERT_EQ(registry::SetValue(kKey, "NumberOfDevices", registry::DwordValue(12)), 0u);
    ASSERT_EQ(registry::SetValue(kKey, "AsText", registry::TextValue("12")), 0u);
  }
  void TearDown() override {
    rootVariable_.reset();
    ASSERT_TRUE(halvern::test::RemoveTree(root));
  }
  std::string root;
  std::optional<halvern::test::RootVariable> rootVariable_;
};

struct QueryRow {
  const char* name;
  const wchar_t* path;
  const wchar_t* value;
  ULONG flags;
  ULONG defaultType;
  NTSTATUS status;
  // Rows that fail expect count to stay 4, showing nothing was written to it.
  ULONG result;  // the count afterwards (it starts at 4)
};

class RegistryQueryTest : public RegistryTest, public ::testing::WithParamInterface<QueryRow> {};

// count starts at 4 and the default is 7, so the final count shows which source, if any, wrote to
// it. With RTL_QUERY_REGISTRY_DIRECT the value goes straight into EntryContext.
TEST_P(RegistryQueryTest, DirectDwordEntries) {
  const QueryRow& row = GetParam();
  ULONG count = 4;
  ULONG fallback = 7;
  // Zero-initialised, so table[1] is the terminating entry.
  RTL_QUERY_REGISTRY_TABLE table[2] = {};
  table[0].Flags = row.flags;
  table[0].Name = const_cast<PWSTR>(row.value);
  table[0].EntryContext = &count;
  table[0].DefaultType = row.defaultType;
  table[0].DefaultData = &fallback;
  table[0].DefaultLength = sizeof fallback;
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, row.path, table, nullptr, nullptr),
            row.status);
  EXPECT_EQ(count, row.result);
}

constexpr ULONG kDirectRequired = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED;
#define PARAMETERS L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\nttest\\Parameters"

// A text value queried directly into a ULONG counts as missing unless the type check is requested,
// in which case it reports a type mismatch. An optional missing value takes the 7 from
// DefaultData. A path outside \Registry is not found.
INSTANTIATE_TEST_SUITE_P(
    Rows, RegistryQueryTest,
    ::testing::Values(
        QueryRow{"Dword", PARAMETERS, L"NumberOfDevices", kDirectRequired, REG_NONE, STATUS_SUCCESS,
                 12},
        QueryRow{"NamesWithoutCase",
                 L"\\REGISTRY\\MACHINE\\system\\currentcontrolset\\services\\NTTEST\\parameters",
                 L"numberofdevices", kDirectRequired, REG_NONE, STATUS_SUCCESS, 12},
        QueryRow{"StringCountsAsMissing", PARAMETERS, L"AsText", kDirectRequired, REG_NONE,
                 STATUS_OBJECT_NAME_NOT_FOUND, 4},
        QueryRow{"StringWithTypeCheck", PARAMETERS, L"AsText",
                 kDirectRequired | RTL_QUERY_REGISTRY_TYPECHECK,
                 REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT, STATUS_OBJECT_TYPE_MISMATCH, 4},
        QueryRow{"MissingValue", PARAMETERS, L"Nothing", kDirectRequired, REG_NONE,
                 STATUS_OBJECT_NAME_NOT_FOUND, 4},
        QueryRow{"MissingKey",
                 L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\other\\Parameters",
                 L"NumberOfDevices", kDirectRequired, REG_NONE, STATUS_OBJECT_NAME_NOT_FOUND, 4},
        QueryRow{"MissingOptionalTakesTheDefault", PARAMETERS, L"Nothing",
                 RTL_QUERY_REGISTRY_DIRECT, REG_DWORD, STATUS_SUCCESS, 7},
        QueryRow{"NotARegistryPath", L"\\Device\\Foo", L"NumberOfDevices", kDirectRequired,
                 REG_NONE, STATUS_OBJECT_NAME_NOT_FOUND, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// The ANSI input is UTF-8. The two-byte sequence becomes one UTF-16 unit and the four-byte
// sequence becomes two, so Length is expected.size()*2 bytes, with a terminator after. The buffer
// comes from pool under the "Strg" tag, and freeing it nulls Buffer. FailNthPoolAllocation(1)
// makes the next allocation fail, which surfaces as STATUS_NO_MEMORY.
TEST(StringTest, AnsiIsUtf8AndTheConversionAllocatesFromPool) {
  ANSI_STRING ansi;
  RtlInitAnsiString(&ansi, "\\??\\/tmp/caf\xc3\xa9 \xf0\x9f\x92\xbe");
  UNICODE_STRING wide;
  ASSERT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE), STATUS_SUCCESS);
  std::u16string expected = u"\\??\\/tmp/caf\u00e9 \U0001F4BE";
  ASSERT_EQ(wide.Length, expected.size() * 2);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(wide.Buffer), expected.size()), expected);
  EXPECT_EQ(wide.Buffer[expected.size()], 0);
  EXPECT_EQ(nt::PoolAllocationsWithTag(nt::MakeTag("Strg")), 1u);
  RtlFreeUnicodeString(&wide);
  EXPECT_EQ(wide.Buffer, nullptr);
  EXPECT_EQ(nt::PoolAllocationsWithTag(nt::MakeTag("Strg")), 0u);
  nt::FailNthPoolAllocation(1);
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE), STATUS_NO_MEMORY);
}

// The buffer holds 16 units, a MaximumLength of 32 bytes. The 11-unit source gives 22 bytes, and
// appending 5 units reaches exactly 32. One more unit does not fit, so the append fails and leaves
// Length unchanged.
TEST(StringTest, CopyAndAppendRespectTheDestinationSize) {
  WCHAR buffer[16];
  UNICODE_STRING destination{0, sizeof buffer, buffer};
  UNICODE_STRING source;
  RtlInitUnicodeString(&source, L"\\Services\\x");
  RtlCopyUnicodeString(&destination, &source);
  EXPECT_EQ(destination.Length, 22);
  EXPECT_EQ(RtlAppendUnicodeToString(&destination, L"\\Parm"), STATUS_SUCCESS);
  EXPECT_EQ(destination.Length, 32);  // full: no room for a terminator, none written
  EXPECT_EQ(RtlAppendUnicodeToString(&destination, L"s"), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(destination.Length, 32);
}

struct ErrorRow {
  NTSTATUS status;
  uint32_t error;
};

class StatusTest : public ::testing::TestWithParam<ErrorRow> {};

// The host helper and RtlNtStatusToDosError must both agree with each row.
TEST_P(StatusTest, MapsToTheWin32ErrorWindowsGives) {
  EXPECT_EQ(nt::StatusToWin32Error(GetParam().status), GetParam().error);
  EXPECT_EQ(RtlNtStatusToDosError(GetParam().status), GetParam().error);
}

// The last row expects a status with no listed mapping to give kErrorMrMidNotFound.
INSTANTIATE_TEST_SUITE_P(
    Rows, StatusTest,
    ::testing::Values(ErrorRow{STATUS_SUCCESS, halvern::kErrorSuccess},
                      ErrorRow{STATUS_ACCESS_DENIED, halvern::kErrorAccessDenied},
                      ErrorRow{STATUS_SHARING_VIOLATION, halvern::kErrorSharingViolation},
                      ErrorRow{STATUS_NO_MEDIA_IN_DEVICE, halvern::kErrorNotReady},
                      ErrorRow{STATUS_NO_SUCH_FILE, halvern::kErrorFileNotFound},
                      ErrorRow{STATUS_OBJECT_NAME_NOT_FOUND, halvern::kErrorFileNotFound},
                      ErrorRow{STATUS_OBJECT_PATH_NOT_FOUND, halvern::kErrorPathNotFound},
                      ErrorRow{STATUS_INVALID_DEVICE_REQUEST, halvern::kErrorInvalidFunction},
                      ErrorRow{STATUS_INVALID_PARAMETER, halvern::kErrorInvalidParameter},
                      ErrorRow{STATUS_BUFFER_TOO_SMALL, halvern::kErrorInsufficientBuffer},
                      ErrorRow{STATUS_INSUFFICIENT_RESOURCES, halvern::kErrorNoSystemResources},
                      ErrorRow{STATUS_MEDIA_WRITE_PROTECTED, halvern::kErrorWriteProtect},
                      ErrorRow{STATUS_END_OF_FILE, halvern::kErrorHandleEof},
                      ErrorRow{STATUS_DRIVER_INTERNAL_ERROR, halvern::kErrorIoDevice},
                      // A Win32 error carried in a status (FACILITY_WIN32) is that error.
                      ErrorRow{NTSTATUS_FROM_UINT(0xC0070000u | halvern::kErrorSharingViolation),
                               halvern::kErrorSharingViolation},
                      ErrorRow{NTSTATUS_FROM_UINT(0xC0DEC0DE), halvern::kErrorMrMidNotFound}));

}  // namespace

namespace {

// "Cd%u" with 12 formats to four units, "Cd12". With 8 units of room it writes those and a
// terminator and returns 4. With exactly 4 it fills the buffer without a terminator and still
// returns 4. With 3 it writes "Cd1" and returns -1.
struct SnwprintfRow {
  const char* name;
  SIZE_T count;
  int result;
  const char16_t* buffer;  // the buffer's first count units afterwards, '#' where untouched
};

class SnwprintfTest : public ::testing::TestWithParam<SnwprintfRow> {};

TEST_P(SnwprintfTest, CountsUnitsAndTerminatesOnlyWhenThereIsRoom) {
  WCHAR buffer[8];
  for (WCHAR& unit : buffer) unit = L'#';
  EXPECT_EQ(_snwprintf(buffer, GetParam().count, L"Cd%u", 12u), GetParam().result);
  // The length-taking constructor reads all 6 units, so the embedded terminator and the untouched
  // '#' units are compared too.
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buffer), 6),
            std::u16string(GetParam().buffer, 6));
}

INSTANTIATE_TEST_SUITE_P(Rows, SnwprintfTest,
                         ::testing::Values(SnwprintfRow{"Room", 8, 4, u"Cd12\0#"},
                                           SnwprintfRow{"ExactlyFull", 4, 4, u"Cd12##"},
                                           SnwprintfRow{"TooSmall", 3, -1, u"Cd1###"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

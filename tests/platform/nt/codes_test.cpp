// The table of Win32 error numbers and NT status values, and the status
// mapping, against the numbers Windows gives them: every name the layer declares
// has Windows' number, and RtlNtStatusToDosError answers each status as Windows
// does. The rows below are Windows' numbers written out independently of the
// table, so that a mistyped number or a lost row in it shows here.
#include <gtest/gtest.h>
#include <ntifs.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <type_traits>

#include "halvern/codes.h"
#include "halvern/nt_host.h"

namespace nt = halvern::nt;

namespace {

static_assert(std::is_same_v<decltype(+STATUS_ACCESS_DENIED), NTSTATUS>);

struct Known {
  const char* name;
  uint32_t number;
};

// Windows' numbers, by name.
const Known kWin32Errors[] = {
    {"ERROR_SUCCESS", 0},
    {"ERROR_INVALID_FUNCTION", 1},
    {"ERROR_FILE_NOT_FOUND", 2},
    {"ERROR_PATH_NOT_FOUND", 3},
    {"ERROR_TOO_MANY_OPEN_FILES", 4},
    {"ERROR_ACCESS_DENIED", 5},
    {"ERROR_INVALID_HANDLE", 6},
    {"ERROR_NOT_ENOUGH_MEMORY", 8},
    {"ERROR_INVALID_DATA", 13},
    {"ERROR_OUTOFMEMORY", 14},
    {"ERROR_INVALID_DRIVE", 15},
    {"ERROR_WRITE_PROTECT", 19},
    {"ERROR_NOT_READY", 21},
    {"ERROR_BAD_COMMAND", 22},
    {"ERROR_CRC", 23},
    {"ERROR_BAD_LENGTH", 24},
    {"ERROR_GEN_FAILURE", 31},
    {"ERROR_SHARING_VIOLATION", 32},
    {"ERROR_LOCK_VIOLATION", 33},
    {"ERROR_HANDLE_EOF", 38},
    {"ERROR_NOT_SUPPORTED", 50},
    {"ERROR_BAD_NETPATH", 53},
    {"ERROR_FILE_EXISTS", 80},
    {"ERROR_INVALID_PARAMETER", 87},
    {"ERROR_BROKEN_PIPE", 109},
    {"ERROR_DISK_FULL", 112},
    {"ERROR_CALL_NOT_IMPLEMENTED", 120},
    {"ERROR_INSUFFICIENT_BUFFER", 122},
    {"ERROR_INVALID_NAME", 123},
    {"ERROR_MOD_NOT_FOUND", 126},
    {"ERROR_PROC_NOT_FOUND", 127},
    {"ERROR_DIR_NOT_EMPTY", 145},
    {"ERROR_NOT_LOCKED", 158},
    {"ERROR_BAD_PATHNAME", 161},
    {"ERROR_BUSY", 170},
    {"ERROR_ALREADY_EXISTS", 183},
    {"ERROR_BAD_EXE_FORMAT", 193},
    {"ERROR_FILENAME_EXCED_RANGE", 206},
    {"ERROR_FILE_TOO_LARGE", 223},
    {"ERROR_NO_DATA", 232},
    {"ERROR_MORE_DATA", 234},
    {"WAIT_TIMEOUT", 258},
    {"ERROR_NO_MORE_ITEMS", 259},
    {"ERROR_DIRECTORY", 267},
    {"ERROR_NOT_OWNER", 288},
    {"ERROR_MR_MID_NOT_FOUND", 317},
    {"ERROR_INVALID_ADDRESS", 487},
    {"ERROR_IO_PENDING", 997},
    {"ERROR_NOACCESS", 998},
    {"ERROR_UNRECOGNIZED_VOLUME", 1005},
    {"ERROR_NO_TOKEN", 1008},
    {"ERROR_BADDB", 1009},
    {"ERROR_MEDIA_CHANGED", 1110},
    {"ERROR_NO_MEDIA_IN_DRIVE", 1112},
    {"ERROR_IO_DEVICE", 1117},
    {"ERROR_NO_ASSOCIATION", 1155},
    {"ERROR_NOT_FOUND", 1168},
    {"ERROR_BAD_IMPERSONATION_LEVEL", 1346},
    {"ERROR_INVALID_WINDOW_HANDLE", 1400},
    {"ERROR_CLASS_DOES_NOT_EXIST", 1411},
    {"ERROR_NO_SYSTEM_RESOURCES", 1450},
    {"ERROR_TIMEOUT", 1460},
    {"ERROR_INVALID_USER_BUFFER", 1784},
    {"ERROR_RESOURCE_DATA_NOT_FOUND", 1812},
    {"ERROR_NOT_ENOUGH_QUOTA", 1816},
    {"ERROR_CANT_ACCESS_FILE", 1920},
};

const Known kNtStatuses[] = {
    {"STATUS_SUCCESS", 0x00000000},
    {"STATUS_ALERTED", 0x00000101},
    {"STATUS_TIMEOUT", 0x00000102},
    {"STATUS_PENDING", 0x00000103},
    {"STATUS_OBJECT_NAME_EXISTS", 0x40000000},
    {"STATUS_BUFFER_OVERFLOW", 0x80000005},
    {"STATUS_DEVICE_BUSY", 0x80000011},
    {"STATUS_VERIFY_REQUIRED", 0x80000016},
    {"STATUS_NO_MORE_ENTRIES", 0x8000001A},
    {"STATUS_UNSUCCESSFUL", 0xC0000001},
    {"STATUS_NOT_IMPLEMENTED", 0xC0000002},
    {"STATUS_INVALID_INFO_CLASS", 0xC0000003},
    {"STATUS_INFO_LENGTH_MISMATCH", 0xC0000004},
    {"STATUS_ACCESS_VIOLATION", 0xC0000005},
    {"STATUS_INVALID_HANDLE", 0xC0000008},
    {"STATUS_INVALID_PARAMETER", 0xC000000D},
    {"STATUS_NO_SUCH_DEVICE", 0xC000000E},
    {"STATUS_NO_SUCH_FILE", 0xC000000F},
    {"STATUS_INVALID_DEVICE_REQUEST", 0xC0000010},
    {"STATUS_END_OF_FILE", 0xC0000011},
    {"STATUS_NO_MEDIA_IN_DEVICE", 0xC0000013},
    {"STATUS_NO_MEMORY", 0xC0000017},
    {"STATUS_ACCESS_DENIED", 0xC0000022},
    {"STATUS_BUFFER_TOO_SMALL", 0xC0000023},
    {"STATUS_OBJECT_TYPE_MISMATCH", 0xC0000024},
    {"STATUS_OBJECT_NAME_INVALID", 0xC0000033},
    {"STATUS_OBJECT_NAME_NOT_FOUND", 0xC0000034},
    {"STATUS_OBJECT_NAME_COLLISION", 0xC0000035},
    {"STATUS_OBJECT_PATH_INVALID", 0xC0000039},
    {"STATUS_OBJECT_PATH_NOT_FOUND", 0xC000003A},
    {"STATUS_OBJECT_PATH_SYNTAX_BAD", 0xC000003B},
    {"STATUS_SHARING_VIOLATION", 0xC0000043},
    {"STATUS_QUOTA_EXCEEDED", 0xC0000044},
    {"STATUS_DELETE_PENDING", 0xC0000056},
    {"STATUS_NO_TOKEN", 0xC000007C},
    {"STATUS_DISK_FULL", 0xC000007F},
    {"STATUS_INSUFFICIENT_RESOURCES", 0xC000009A},
    {"STATUS_MEDIA_WRITE_PROTECTED", 0xC00000A2},
    {"STATUS_DEVICE_NOT_READY", 0xC00000A3},
    {"STATUS_BAD_IMPERSONATION_LEVEL", 0xC00000A5},
    {"STATUS_FILE_IS_A_DIRECTORY", 0xC00000BA},
    {"STATUS_NOT_SUPPORTED", 0xC00000BB},
    {"STATUS_BAD_NETWORK_PATH", 0xC00000BE},
    {"STATUS_INVALID_USER_BUFFER", 0xC00000E8},
    {"STATUS_INVALID_PARAMETER_1", 0xC00000EF},
    {"STATUS_INVALID_PARAMETER_2", 0xC00000F0},
    {"STATUS_INVALID_PARAMETER_3", 0xC00000F1},
    {"STATUS_DIRECTORY_NOT_EMPTY", 0xC0000101},
    {"STATUS_NOT_A_DIRECTORY", 0xC0000103},
    {"STATUS_NAME_TOO_LONG", 0xC0000106},
    {"STATUS_TOO_MANY_OPENED_FILES", 0xC000011F},
    {"STATUS_DRIVER_INTERNAL_ERROR", 0xC0000183},
    {"STATUS_INVALID_DEVICE_STATE", 0xC0000184},
    {"STATUS_IO_DEVICE_ERROR", 0xC0000185},
    {"STATUS_INVALID_BUFFER_SIZE", 0xC0000206},
    {"STATUS_NOT_FOUND", 0xC0000225},
    {"STATUS_IO_REPARSE_TAG_NOT_HANDLED", 0xC0000279},
    {"STATUS_FILE_TOO_LARGE", 0xC0000904},
};

struct Mapped {
  uint32_t status;
  uint32_t error;
};

// Every status RtlNtStatusToDosError maps to an error of its own (any other
// status, outside FACILITY_WIN32, is ERROR_MR_MID_NOT_FOUND).
const Mapped kMappings[] = {
    {0x00000000, 0},     // STATUS_SUCCESS: ERROR_SUCCESS
    {0x00000102, 258},   // STATUS_TIMEOUT: WAIT_TIMEOUT
    {0x00000103, 997},   // STATUS_PENDING: ERROR_IO_PENDING
    {0x40000000, 183},   // STATUS_OBJECT_NAME_EXISTS: ERROR_ALREADY_EXISTS
    {0x80000005, 234},   // STATUS_BUFFER_OVERFLOW: ERROR_MORE_DATA
    {0x80000011, 170},   // STATUS_DEVICE_BUSY: ERROR_BUSY
    {0x80000016, 1110},  // STATUS_VERIFY_REQUIRED: ERROR_MEDIA_CHANGED
    {0x8000001A, 259},   // STATUS_NO_MORE_ENTRIES: ERROR_NO_MORE_ITEMS
    {0xC0000001, 31},    // STATUS_UNSUCCESSFUL: ERROR_GEN_FAILURE
    {0xC0000002, 1},     // STATUS_NOT_IMPLEMENTED: ERROR_INVALID_FUNCTION
    {0xC0000003, 87},    // STATUS_INVALID_INFO_CLASS: ERROR_INVALID_PARAMETER
    {0xC0000004, 24},    // STATUS_INFO_LENGTH_MISMATCH: ERROR_BAD_LENGTH
    {0xC0000005, 998},   // STATUS_ACCESS_VIOLATION: ERROR_NOACCESS
    {0xC0000008, 6},     // STATUS_INVALID_HANDLE: ERROR_INVALID_HANDLE
    {0xC000000D, 87},    // STATUS_INVALID_PARAMETER: ERROR_INVALID_PARAMETER
    {0xC000000E, 2},     // STATUS_NO_SUCH_DEVICE: ERROR_FILE_NOT_FOUND
    {0xC000000F, 2},     // STATUS_NO_SUCH_FILE: ERROR_FILE_NOT_FOUND
    {0xC0000010, 1},     // STATUS_INVALID_DEVICE_REQUEST: ERROR_INVALID_FUNCTION
    {0xC0000011, 38},    // STATUS_END_OF_FILE: ERROR_HANDLE_EOF
    {0xC0000013, 21},    // STATUS_NO_MEDIA_IN_DEVICE: ERROR_NOT_READY
    {0xC0000017, 8},     // STATUS_NO_MEMORY: ERROR_NOT_ENOUGH_MEMORY
    {0xC0000022, 5},     // STATUS_ACCESS_DENIED: ERROR_ACCESS_DENIED
    {0xC0000023, 122},   // STATUS_BUFFER_TOO_SMALL: ERROR_INSUFFICIENT_BUFFER
    {0xC0000024, 6},     // STATUS_OBJECT_TYPE_MISMATCH: ERROR_INVALID_HANDLE
    {0xC0000033, 123},   // STATUS_OBJECT_NAME_INVALID: ERROR_INVALID_NAME
    {0xC0000034, 2},     // STATUS_OBJECT_NAME_NOT_FOUND: ERROR_FILE_NOT_FOUND
    {0xC0000035, 183},   // STATUS_OBJECT_NAME_COLLISION: ERROR_ALREADY_EXISTS
    {0xC0000039, 161},   // STATUS_OBJECT_PATH_INVALID: ERROR_BAD_PATHNAME
    {0xC000003A, 3},     // STATUS_OBJECT_PATH_NOT_FOUND: ERROR_PATH_NOT_FOUND
    {0xC000003B, 161},   // STATUS_OBJECT_PATH_SYNTAX_BAD: ERROR_BAD_PATHNAME
    {0xC0000043, 32},    // STATUS_SHARING_VIOLATION: ERROR_SHARING_VIOLATION
    {0xC0000044, 1816},  // STATUS_QUOTA_EXCEEDED: ERROR_NOT_ENOUGH_QUOTA
    {0xC0000056, 5},     // STATUS_DELETE_PENDING: ERROR_ACCESS_DENIED
    {0xC000007C, 1008},  // STATUS_NO_TOKEN: ERROR_NO_TOKEN
    {0xC000007F, 112},   // STATUS_DISK_FULL: ERROR_DISK_FULL
    {0xC000009A, 1450},  // STATUS_INSUFFICIENT_RESOURCES: ERROR_NO_SYSTEM_RESOURCES
    {0xC00000A2, 19},    // STATUS_MEDIA_WRITE_PROTECTED: ERROR_WRITE_PROTECT
    {0xC00000A3, 21},    // STATUS_DEVICE_NOT_READY: ERROR_NOT_READY
    {0xC00000A5, 1346},  // STATUS_BAD_IMPERSONATION_LEVEL: ERROR_BAD_IMPERSONATION_LEVEL
    {0xC00000BA, 5},     // STATUS_FILE_IS_A_DIRECTORY: ERROR_ACCESS_DENIED
    {0xC00000BB, 50},    // STATUS_NOT_SUPPORTED: ERROR_NOT_SUPPORTED
    {0xC00000BE, 53},    // STATUS_BAD_NETWORK_PATH: ERROR_BAD_NETPATH
    {0xC00000E8, 1784},  // STATUS_INVALID_USER_BUFFER: ERROR_INVALID_USER_BUFFER
    {0xC00000EF, 87},    // STATUS_INVALID_PARAMETER_1: ERROR_INVALID_PARAMETER
    {0xC00000F0, 87},    // STATUS_INVALID_PARAMETER_2: ERROR_INVALID_PARAMETER
    {0xC00000F1, 87},    // STATUS_INVALID_PARAMETER_3: ERROR_INVALID_PARAMETER
    {0xC0000101, 145},   // STATUS_DIRECTORY_NOT_EMPTY: ERROR_DIR_NOT_EMPTY
    {0xC0000103, 267},   // STATUS_NOT_A_DIRECTORY: ERROR_DIRECTORY
    {0xC0000106, 206},   // STATUS_NAME_TOO_LONG: ERROR_FILENAME_EXCED_RANGE
    {0xC000011F, 4},     // STATUS_TOO_MANY_OPENED_FILES: ERROR_TOO_MANY_OPEN_FILES
    {0xC0000183, 1117},  // STATUS_DRIVER_INTERNAL_ERROR: ERROR_IO_DEVICE
    {0xC0000184, 22},    // STATUS_INVALID_DEVICE_STATE: ERROR_BAD_COMMAND
    {0xC0000185, 1117},  // STATUS_IO_DEVICE_ERROR: ERROR_IO_DEVICE
    {0xC0000206, 1784},  // STATUS_INVALID_BUFFER_SIZE: ERROR_INVALID_USER_BUFFER
    {0xC0000225, 1168},  // STATUS_NOT_FOUND: ERROR_NOT_FOUND
    {0xC0000279, 1920},  // STATUS_IO_REPARSE_TAG_NOT_HANDLED: ERROR_CANT_ACCESS_FILE
    {0xC0000904, 223},   // STATUS_FILE_TOO_LARGE: ERROR_FILE_TOO_LARGE
};

// The table's rows: Windows name -> number, and the number under the layer's name.
struct Row {
  uint32_t number;
  uint32_t layerNumber;
};

std::map<std::string, Row> TableRows() {
  std::map<std::string, Row> rows;
#define HALVERN_TABLE_ROW(windowsName, layerName, value, ...) \
  EXPECT_TRUE(rows.emplace(#windowsName, Row{value, halvern::layerName}).second) << #windowsName;
  HALVERN_WIN32_ERRORS(HALVERN_TABLE_ROW)
  HALVERN_NT_STATUSES(HALVERN_TABLE_ROW)
#undef HALVERN_TABLE_ROW
  return rows;
}

TEST(CodeTable, EveryNameHasWindowsNumber) {
  std::map<std::string, Row> rows = TableRows();
  std::set<std::string> known;
  auto check = [&](const Known& k) {
    known.insert(k.name);
    auto it = rows.find(k.name);
    if (it == rows.end()) {
      ADD_FAILURE() << k.name << " is missing from the table";
      return;
    }
    EXPECT_EQ(it->second.number, k.number) << k.name;
    EXPECT_EQ(it->second.layerNumber, k.number) << k.name << " under the layer's name";
  };
  for (const Known& k : kWin32Errors) check(k);
  for (const Known& k : kNtStatuses) check(k);
  for (const auto& [name, row] : rows) EXPECT_TRUE(known.count(name)) << name << " is not known";
}

// ntstatus.h's names are NTSTATUS values with the table's numbers.
TEST(CodeTable, WindowsNamesOfStatusesAreTheirNumbers) {
  EXPECT_LT(STATUS_NO_MEMORY, 0);  // an error status is negative as an NTSTATUS
  EXPECT_EQ(STATUS_WAIT_0, STATUS_SUCCESS);
  std::map<std::string, Row> rows = TableRows();
#define HALVERN_STATUS_VALUE(windowsName, layerName, value, dosError) \
  EXPECT_EQ(static_cast<uint32_t>(windowsName), rows.at(#windowsName).number) << #windowsName;
  HALVERN_NT_STATUSES(HALVERN_STATUS_VALUE)
#undef HALVERN_STATUS_VALUE
}

TEST(StatusMapping, AnswersEveryMappedStatusAsWindows) {
  for (const Mapped& m : kMappings) {
    const auto status = static_cast<NTSTATUS>(m.status);
    EXPECT_EQ(nt::StatusToWin32Error(status), m.error) << std::hex << m.status;
    EXPECT_EQ(RtlNtStatusToDosError(status), m.error) << std::hex << m.status;
  }
}

// The statuses around the mapped ones, in each severity, map to no error of their
// own: a status that the table names wrongly would land on one of them.
TEST(StatusMapping, AnswersNoMessageForStatusesItDoesNotMap) {
  constexpr uint32_t kNoMessage = 317;  // ERROR_MR_MID_NOT_FOUND
  std::set<uint32_t> mapped;
  for (const Mapped& m : kMappings) mapped.insert(m.status);
  for (uint32_t severity : {0x00000000u, 0x40000000u, 0x80000000u, 0xC0000000u}) {
    for (uint32_t n = 0; n < 0x1000; ++n) {
      const uint32_t status = severity | n;
      if (mapped.count(status)) continue;
      EXPECT_EQ(nt::StatusToWin32Error(static_cast<nt::Status>(status)), kNoMessage)
          << std::hex << status;
    }
  }
}

}  // namespace

namespace {

// Access rights as Windows numbers them: the kernel layer, the user-mode layer
// and the host all take them from one header.
TEST(AccessRights, HaveWindowsNumbers) {
  const Known rows[] = {
      {"DELETE", 0x00010000},
      {"READ_CONTROL", 0x00020000},
      {"SYNCHRONIZE", 0x00100000},
      {"STANDARD_RIGHTS_REQUIRED", 0x000F0000},
      {"GENERIC_READ", 0x80000000},
      {"GENERIC_WRITE", 0x40000000},
      {"GENERIC_EXECUTE", 0x20000000},
      {"GENERIC_ALL", 0x10000000},
      {"MAXIMUM_ALLOWED", 0x02000000},
      {"FILE_READ_DATA", 0x0001},
      {"FILE_WRITE_DATA", 0x0002},
      {"FILE_APPEND_DATA", 0x0004},
      {"FILE_EXECUTE", 0x0020},
      {"FILE_READ_ATTRIBUTES", 0x0080},
      {"FILE_GENERIC_READ", 0x00120089},
      {"FILE_GENERIC_WRITE", 0x00120116},
      {"FILE_GENERIC_EXECUTE", 0x001200A0},
      {"FILE_ALL_ACCESS", 0x001F01FF},
  };
  const std::map<std::string, uint32_t> values = {
      {"DELETE", DELETE},
      {"READ_CONTROL", READ_CONTROL},
      {"SYNCHRONIZE", SYNCHRONIZE},
      {"STANDARD_RIGHTS_REQUIRED", STANDARD_RIGHTS_REQUIRED},
      {"GENERIC_READ", GENERIC_READ},
      {"GENERIC_WRITE", GENERIC_WRITE},
      {"GENERIC_EXECUTE", GENERIC_EXECUTE},
      {"GENERIC_ALL", GENERIC_ALL},
      {"MAXIMUM_ALLOWED", MAXIMUM_ALLOWED},
      {"FILE_READ_DATA", FILE_READ_DATA},
      {"FILE_WRITE_DATA", FILE_WRITE_DATA},
      {"FILE_APPEND_DATA", FILE_APPEND_DATA},
      {"FILE_EXECUTE", FILE_EXECUTE},
      {"FILE_READ_ATTRIBUTES", FILE_READ_ATTRIBUTES},
      {"FILE_GENERIC_READ", FILE_GENERIC_READ},
      {"FILE_GENERIC_WRITE", FILE_GENERIC_WRITE},
      {"FILE_GENERIC_EXECUTE", FILE_GENERIC_EXECUTE},
      {"FILE_ALL_ACCESS", FILE_ALL_ACCESS},
  };
  for (const Known& row : rows) EXPECT_EQ(values.at(row.name), row.number) << row.name;
}

TEST(AccessRights, GenericRightsMapAsForFiles) {
  struct Mapping {
    uint32_t asked, granted;
  } rows[] = {
      {0x80000000, 0x00120089},               // GENERIC_READ
      {0x40000000, 0x00120116},               // GENERIC_WRITE
      {0xC0000000, 0x0012019F},               // read and write
      {0x20000000, 0x001200A0},               // GENERIC_EXECUTE
      {0x10000000, 0x001F01FF},               // GENERIC_ALL
      {0x00000003, 0x00000003},               // specific rights pass as they are
      {0x02000000, 0x02000000},               // MAXIMUM_ALLOWED is kept for the caller
      {0x80000000 | 0x00010000, 0x00130089},  // with DELETE
  };
  for (const Mapping& row : rows)
    EXPECT_EQ(halvern::MapGenericFileAccess(row.asked), row.granted) << std::hex << row.asked;
}

}  // namespace

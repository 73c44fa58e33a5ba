// The device half of the Win32 layer that needs no host: message texts, the
// event log file, ordinary files with their creation dispositions, space queries,
// and the answers when the host is not running.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <windows.h>
#include <winioctl.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <set>

#include "halvern/nt_host.h"
#include "halvern_test/scratch.h"

namespace {

// Lets FormatMessageA allocate the text itself. It returns "" when the code has no text, because n
// is then 0. It also checks that LocalFree accepts the buffer, which it shows by returning null.
std::string SystemText(DWORD code) {
  char* text = nullptr;
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0,
      nullptr);
  // n counts characters without the terminator, so the text keeps its trailing "\r\n".
  std::string s = n ? std::string(text, n) : std::string();
  if (text) {
    EXPECT_EQ(LocalFree(text), nullptr);
  }
  return s;
}

// One table row: an error code and the exact system text expected for it, line end included.
struct Text {
  DWORD code;
  const char* text;
};

// gtest uses this to name a parameter in failure output, so only the code is printed and not the
// long text.
void PrintTo(const Text& t, std::ostream* os) { *os << "error " << t.code; }

class MessageTexts : public ::testing::TestWithParam<Text> {};

// The text must match byte for byte, including "\r\n".
TEST_P(MessageTexts, AreWindowsOwn) { EXPECT_EQ(SystemText(GetParam().code), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Table, MessageTexts,
    ::testing::Values(
        Text{ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
        Text{ERROR_PATH_NOT_FOUND, "The system cannot find the path specified.\r\n"},
        Text{ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
        Text{ERROR_NOT_READY, "The device is not ready.\r\n"},
        Text{ERROR_SHARING_VIOLATION,
             "The process cannot access the file because it is being used by another process.\r\n"},
        Text{ERROR_INVALID_PARAMETER, "The parameter is incorrect.\r\n"},
        Text{ERROR_BUSY, "The requested resource is in use.\r\n"},
        Text{ERROR_NO_MEDIA_IN_DRIVE, "No media in drive.\r\n"},
        Text{ERROR_IO_DEVICE,
             "The request could not be performed because of an I/O device error.\r\n"}));

// A second table under its own prefix, run as separate instances of the same test.
INSTANTIATE_TEST_SUITE_P(
    StatusMapping, MessageTexts,
    ::testing::Values(
        Text{ERROR_BAD_COMMAND, "The device does not recognize the command.\r\n"},
        Text{ERROR_BAD_NETPATH, "The network path was not found.\r\n"},
        Text{ERROR_DIR_NOT_EMPTY, "The directory is not empty.\r\n"},
        Text{ERROR_BAD_PATHNAME, "The specified path is invalid.\r\n"},
        Text{ERROR_FILE_TOO_LARGE,
             "The file size exceeds the limit allowed and cannot be saved.\r\n"},
        Text{ERROR_DIRECTORY, "The directory name is invalid.\r\n"},
        Text{ERROR_NO_TOKEN, "An attempt was made to reference a token that does not exist.\r\n"},
        Text{ERROR_MEDIA_CHANGED, "The media in the drive may have changed.\r\n"},
        Text{ERROR_BAD_IMPERSONATION_LEVEL,
             "Either a required impersonation level was not provided, or the provided "
             "impersonation level is invalid.\r\n"},
        Text{ERROR_INVALID_USER_BUFFER,
             "The supplied user buffer is not valid for the requested operation.\r\n"},
        Text{ERROR_NOT_ENOUGH_QUOTA,
             "Not enough quota is available to process this command.\r\n"}));

// Every error the kernel layer's status mapping can answer, every error the host
// answers itself and every error the disk control tool sets has a text, so that
// no event reads "Unknown error".
TEST(FormatMessage, EveryCodeTheSystemProducesHasAText) {
  // A set, because many statuses give the same error and the lists overlap. For example,
  // ERROR_BUSY is in both host and tool.
  std::set<DWORD> codes;
  // The mapping's statuses lie in the first 4096 of each severity; beyond them
  // (and for Win32 errors carried in a status) it answers the error itself.
  for (uint32_t severity : {0x00000000u, 0x40000000u, 0x80000000u, 0xC0000000u})
    for (uint32_t n = 0; n < 0x1000; ++n)
      codes.insert(halvern::nt::StatusToWin32Error(static_cast<halvern::nt::Status>(severity | n)));
  // Guards the scan: a mapping that gave one error for everything would otherwise pass the text
  // check with one text.
  ASSERT_GT(codes.size(), 40u) << "the scan missed the mapping";
  // The host's own answers (server, volumes, DOS devices) and the tool's.
  const DWORD host[] = {ERROR_INVALID_FUNCTION,
                        ERROR_FILE_NOT_FOUND,
                        ERROR_PATH_NOT_FOUND,
                        ERROR_TOO_MANY_OPEN_FILES,
                        ERROR_ACCESS_DENIED,
                        ERROR_INVALID_HANDLE,
                        ERROR_NOT_READY,
                        ERROR_SHARING_VIOLATION,
                        ERROR_NOT_SUPPORTED,
                        ERROR_INVALID_PARAMETER,
                        ERROR_INVALID_NAME,
                        ERROR_NOT_LOCKED,
                        ERROR_BUSY,
                        ERROR_FILENAME_EXCED_RANGE,
                        ERROR_UNRECOGNIZED_VOLUME,
                        ERROR_IO_DEVICE,
                        ERROR_NO_SYSTEM_RESOURCES};
  const DWORD tool[] = {ERROR_NOT_ENOUGH_MEMORY, ERROR_INSUFFICIENT_BUFFER, ERROR_BUSY,
                        ERROR_FILENAME_EXCED_RANGE, ERROR_INVALID_PARAMETER};
  codes.insert(std::begin(host), std::end(host));
  codes.insert(std::begin(tool), std::end(tool));
  for (DWORD code : codes) EXPECT_NE(SystemText(code), "") << "no text for error " << code;
}

// The test takes 0xDEAD as a code with no text. Both the allocating call and a caller buffer
// return 0, and the last error is ERROR_MR_MID_NOT_FOUND.
TEST(FormatMessage, UnknownCodeFailsWithNoMessage) {
  EXPECT_EQ(SystemText(0xDEAD), "");
  char buffer[16];
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0xDEAD, 0, buffer, sizeof buffer,
                           nullptr),
            0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
}

// "Access is denied.\r\n" is 19 characters plus the terminator, 20 bytes. So 8 bytes are refused
// and 64 bytes fit, and the count returned, 19, leaves the terminator out.
TEST(FormatMessage, CallerBufferTooSmallIsRefused) {
  char buffer[8];
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, buffer,
                           sizeof buffer, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  char fits[64];
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, fits,
                           sizeof fits, nullptr),
            19u);
  EXPECT_STREQ(fits, "Access is denied.\r\n");
}

TEST(FormatMessage, InsertsFromAnArgumentArray) {
  // With FORMAT_MESSAGE_ARGUMENT_ARRAY the va_list pointer is read as this array. %1 takes the
  // string pointer, %2!d! prints 42 in decimal, and %n becomes "\r\n".
  DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>("disk"), 42};
  char buffer[64];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                           "%1 has %2!d! blocks%n", 0, 0, buffer, sizeof buffer,
                           reinterpret_cast<va_list*>(args));
  EXPECT_EQ(std::string(buffer, n), "disk has 42 blocks\r\n");
}

// Each test gets a new scratch directory, which is removed with everything in it afterward. The
// ASSERT stops the test when creation gave "".
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = halvern::test::MakeScratchDirectory("halvern-win32-test.");
    ASSERT_NE(dir, "");
  }
  void TearDown() override { halvern::test::RemoveTree(dir); }
  std::string dir;
};

// HALVERN_EVENTLOG names the log file. Each event is one line: the source, the type word, then the
// strings joined by tabs. A string's trailing "\r\n" is dropped, and a tab inside a string is
// written as backslash-t, so the fields stay splittable. The second DeregisterEventSource fails
// because the handle is already released.
TEST_F(TempDir, ErrorEventIsOneTabSeparatedLine) {
  std::string log = dir + "/events";
  setenv("HALVERN_EVENTLOG", log.c_str(), 1);
  HANDLE source = RegisterEventSourceA(nullptr, "Halvern");
  ASSERT_NE(source, nullptr);
  LPCSTR strings[] = {"X:", "Access is denied.\r\n"};
  EXPECT_TRUE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 2, 0, strings, nullptr));
  LPCSTR tabbed[] = {"a\tb"};
  EXPECT_TRUE(ReportEventA(source, EVENTLOG_WARNING_TYPE, 0, 0, nullptr, 1, 0, tabbed, nullptr));
  EXPECT_TRUE(DeregisterEventSource(source));
  EXPECT_FALSE(DeregisterEventSource(source));
  std::ifstream in(log);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "Halvern\terror\tX:\tAccess is denied.\nHalvern\twarning\ta\\tb\n");
  // An event log that cannot be written loses the event silently.
  setenv("HALVERN_EVENTLOG", "/nonexistent/dir/events", 1);
  source = RegisterEventSourceA(nullptr, "Halvern");
  EXPECT_TRUE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 2, 0, strings, nullptr));
  DeregisterEventSource(source);
  // Unset so that later tests do not write events into a directory that teardown removes.
  unsetenv("HALVERN_EVENTLOG");
}

// One row: whether f holds "old" before the CreateFileA call, whether the open succeeds, the last
// error expected, and the content afterwards.
struct Disposition {
  const char* title;
  DWORD disposition;
  bool exists;
  bool opens;
  DWORD lastError;
  const char* contentAfter;  // the file's bytes afterwards, null when it does not exist
};

// Combines TempDir's scratch directory with a row parameter.
class Dispositions : public TempDir, public ::testing::WithParamInterface<Disposition> {};

TEST_P(Dispositions, MeanWhatWindowsMeans) {
  const Disposition& row = GetParam();
  std::string path = dir + "/f";
  if (row.exists) {
    std::ofstream(path) << "old";
  }
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, row.disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(h != INVALID_HANDLE_VALUE, row.opens);
  // Checked on success too. CREATE_ALWAYS and OPEN_ALWAYS on an existing file succeed but set
  // ERROR_ALREADY_EXISTS, and every other success expects 0.
  EXPECT_EQ(GetLastError(), row.lastError);
  if (h != INVALID_HANDLE_VALUE) {
    EXPECT_TRUE(CloseHandle(h));
  }
  struct stat st {};
  // A null content means the file must not exist afterwards. For example, OPEN_EXISTING on a
  // missing file must not create it.
  if (row.contentAfter == nullptr) {
    EXPECT_NE(stat(path.c_str(), &st), 0);
  } else {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), row.contentAfter);
  }
}

// For example, TruncateExisting: f holds "old", the open succeeds with error 0, and f is empty
// afterwards. The value 9 is not a disposition, so it is refused with ERROR_INVALID_PARAMETER and
// "old" stays. The lambda names each instance by its title.
INSTANTIATE_TEST_SUITE_P(
    Table, Dispositions,
    ::testing::Values(
        Disposition{"CreateNewFresh", CREATE_NEW, false, true, 0, ""},
        Disposition{"CreateNewExisting", CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
        Disposition{"CreateAlwaysFresh", CREATE_ALWAYS, false, true, 0, ""},
        Disposition{"CreateAlwaysExisting", CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
        Disposition{"OpenExistingMissing", OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND,
                    nullptr},
        Disposition{"OpenExisting", OPEN_EXISTING, true, true, 0, "old"},
        Disposition{"OpenAlwaysFresh", OPEN_ALWAYS, false, true, 0, ""},
        Disposition{"OpenAlwaysExisting", OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
        Disposition{"TruncateExisting", TRUNCATE_EXISTING, true, true, 0, ""},
        Disposition{"TruncateMissing", TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND,
                    nullptr},
        Disposition{"Invalid", 9, true, false, ERROR_INVALID_PARAMETER, "old"}),
    [](const ::testing::TestParamInfo<Disposition>& info) { return info.param.title; });

TEST_F(TempDir, FilesReadWriteAndHandlesCloseOnce) {
  std::string path = dir + "/new";
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(h, "abc", 3, &n, nullptr));
  EXPECT_EQ(n, 3u);
  EXPECT_TRUE(CloseHandle(h));
  // Closing a handle a second time fails with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  char buffer[8] = {};
  // Asks for 8 bytes; n comes back as 3, the length of the file.
  EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(std::string(buffer, n), "abc");
  // Preset to 7 so that the test sees the failed call reset it to 0.
  DWORD returned = 7;
  EXPECT_FALSE(DeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  EXPECT_EQ(returned, 0u);
  CloseHandle(h);
  // Without FILE_FLAG_BACKUP_SEMANTICS, opening a directory fails with ERROR_ACCESS_DENIED.
  EXPECT_EQ(CreateFileA(dir.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE)
      << "a directory opens only with backup semantics";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(TempDir, ClusterQueryAgreesWithTheByteQuery) {
  ULARGE_INTEGER freeBytes{}, total{}, totalFree{};
  ASSERT_TRUE(GetDiskFreeSpaceExA(dir.c_str(), &freeBytes, &total, &totalFree));
  DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
  ASSERT_TRUE(GetDiskFreeSpaceA(dir.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters,
                                &clusters));
  // The cluster size is computed in 64 bits. The cluster count is a DWORD, so equality is checked
  // only when the volume has no more than 2^32 clusters. With 4096-byte clusters, volumes above 16
  // TiB skip the check.
  uint64_t cluster = static_cast<uint64_t>(sectorsPerCluster) * bytesPerSector;
  if (total.QuadPart / cluster <= 0xFFFFFFFFull) {
    EXPECT_EQ(cluster * clusters, total.QuadPart);
  }
  EXPECT_LE(freeBytes.QuadPart, total.QuadPart);
  EXPECT_FALSE(GetDiskFreeSpaceExA((dir + "/missing").c_str(), &freeBytes, &total, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(TempDir, WithoutAHostDevicesAndDrivesAreNotReady) {
  // HALVERN_ROOT points at an empty scratch directory. Each device call fails with
  // ERROR_NOT_READY, and GetLogicalDrives gives an empty mask and sets the same error.
  setenv("HALVERN_ROOT", dir.c_str(), 1);
  EXPECT_EQ(CreateFileA("\\\\.\\X:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  EXPECT_FALSE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "X:", "\\Device\\Halvern\\Halvern0"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  EXPECT_EQ(GetLogicalDrives(), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  ULARGE_INTEGER freeBytes{};
  EXPECT_FALSE(GetDiskFreeSpaceExA("X:\\", &freeBytes, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  unsetenv("HALVERN_ROOT");
}

// LPTR gives zeroed memory, checked byte by byte. HeapAlloc with a null heap returns null.
TEST(Heap, BlocksOfEachFamily) {
  auto* zeroed = static_cast<unsigned char*>(LocalAlloc(LPTR, 64));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(zeroed[i], 0);
  EXPECT_EQ(LocalFree(zeroed), nullptr);
  void* block = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 292);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, block));
  EXPECT_EQ(HeapAlloc(nullptr, 0, 8), nullptr);
}

}  // namespace

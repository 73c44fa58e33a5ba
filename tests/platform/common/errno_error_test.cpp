// The one errno table: each failure a Linux call reports lands on the Win32
// error Windows reports for it, by Windows' numbers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

#include "halvern/errno_error.h"

namespace {

struct Row {
  const char* name;
  int error;
  uint32_t win32;
};

TEST(Win32ErrorFromErrno, AnswersWindowsNumbers) {
  const Row rows[] = {
      {"none", 0, 0},                       // ERROR_SUCCESS
      {"ENOENT", ENOENT, 2},                // ERROR_FILE_NOT_FOUND
      {"ENOTDIR", ENOTDIR, 3},              // ERROR_PATH_NOT_FOUND
      {"EACCES", EACCES, 5},                // ERROR_ACCESS_DENIED
      {"EPERM", EPERM, 5},                  // ERROR_ACCESS_DENIED
      {"EISDIR", EISDIR, 5},                // ERROR_ACCESS_DENIED
      {"EEXIST", EEXIST, 80},               // ERROR_FILE_EXISTS
      {"EMFILE", EMFILE, 4},                // ERROR_TOO_MANY_OPEN_FILES
      {"ENFILE", ENFILE, 4},                // ERROR_TOO_MANY_OPEN_FILES
      {"ENOMEM", ENOMEM, 8},                // ERROR_NOT_ENOUGH_MEMORY
      {"ENOSPC", ENOSPC, 112},              // ERROR_DISK_FULL
      {"EDQUOT", EDQUOT, 112},              // ERROR_DISK_FULL
      {"EFBIG", EFBIG, 112},                // ERROR_DISK_FULL
      {"EROFS", EROFS, 19},                 // ERROR_WRITE_PROTECT
      {"ENAMETOOLONG", ENAMETOOLONG, 206},  // ERROR_FILENAME_EXCED_RANGE
      {"EBUSY", EBUSY, 32},                 // ERROR_SHARING_VIOLATION
      {"ETXTBSY", ETXTBSY, 32},             // ERROR_SHARING_VIOLATION
      {"EINVAL", EINVAL, 87},               // ERROR_INVALID_PARAMETER
      {"EBADF", EBADF, 6},                  // ERROR_INVALID_HANDLE
      {"EPIPE", EPIPE, 109},                // ERROR_BROKEN_PIPE
      {"ENOEXEC", ENOEXEC, 193},            // ERROR_BAD_EXE_FORMAT
      {"ENXIO", ENXIO, 21},                 // ERROR_NOT_READY
      {"ENODEV", ENODEV, 21},               // ERROR_NOT_READY
      {"ENOTCONN", ENOTCONN, 21},           // ERROR_NOT_READY
      {"EIO", EIO, 1117},                   // ERROR_IO_DEVICE
      {"unknown", EXDEV, 31},               // ERROR_GEN_FAILURE
  };
  for (const Row& row : rows)
    EXPECT_EQ(halvern::Win32ErrorFromErrno(row.error), row.win32) << row.name;
}

}  // namespace

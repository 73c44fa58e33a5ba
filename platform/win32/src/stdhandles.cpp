// GetStdHandle: the process's standard input, output and error as handles of
// the handle table. Bytes pass unchanged (no text-mode translation), so what a
// console program writes is what its reader gets.
#include <errno.h>
#include <unistd.h>
#include <windows.h>

#include <memory>
#include <mutex>

#include "handles.h"

namespace halvern::win32 {
namespace {

class StdStream : public HandleObject {
 public:
  explicit StdStream(int fd) : fd(fd) {}

  BOOL Read(void* buffer, DWORD length, DWORD* done) override {
    ssize_t n;
    do n = read(fd, buffer, length); while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(done);
    if (done) *done = static_cast<DWORD>(n);
    return TRUE;
  }

  BOOL Write(const void* buffer, DWORD length, DWORD* done) override {
    DWORD total = 0;
    while (total < length) {
      ssize_t n = write(fd, static_cast<const char*>(buffer) + total, length - total);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        if (done) *done = total;
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
      }
      total += static_cast<DWORD>(n);
    }
    if (done) *done = total;
    return TRUE;
  }

 private:
  BOOL Fail(DWORD* done) {
    if (done) *done = 0;
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }

  int fd;  // not owned: the standard descriptors stay open
};

}  // namespace
}  // namespace halvern::win32

HANDLE WINAPI GetStdHandle(DWORD nStdHandle) {
  using halvern::win32::InsertHandle;
  using halvern::win32::StdStream;
  static std::once_flag once;
  static HANDLE handles[3];
  std::call_once(once, [] {
    for (int fd = 0; fd < 3; ++fd) handles[fd] = InsertHandle(std::make_shared<StdStream>(fd));
  });
  switch (nStdHandle) {
    case STD_INPUT_HANDLE: return handles[0];
    case STD_OUTPUT_HANDLE: return handles[1];
    case STD_ERROR_HANDLE: return handles[2];
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return INVALID_HANDLE_VALUE;
}

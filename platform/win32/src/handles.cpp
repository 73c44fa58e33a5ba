#include "handles.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "halvern/errno_error.h"

namespace halvern::win32 {
namespace {
std::mutex tableLock;
std::unordered_map<uintptr_t, std::shared_ptr<HandleObject>>& Table() {
  static auto* table = new std::unordered_map<uintptr_t, std::shared_ptr<HandleObject>>;
  return *table;
}
uintptr_t nextValue = 0x1000;  // multiples of 4, never 0 or INVALID_HANDLE_VALUE
}  // namespace

BOOL HandleObject::Read(void*, DWORD, DWORD* done) {
  if (done) *done = 0;
  SetLastError(ERROR_INVALID_FUNCTION);
  return FALSE;
}

BOOL HandleObject::Write(const void*, DWORD, DWORD* done) {
  if (done) *done = 0;
  SetLastError(ERROR_INVALID_FUNCTION);
  return FALSE;
}

DWORD HandleObject::Wait(DWORD) {
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}

BOOL DescriptorObject::Read(void* buffer, DWORD length, DWORD* done) {
  ssize_t n;
  do n = read(fd, buffer, length);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (done) *done = 0;
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  if (done) *done = static_cast<DWORD>(n);
  return TRUE;
}

BOOL DescriptorObject::Write(const void* buffer, DWORD length, DWORD* done) {
  size_t total = 0;
  while (total < length) {
    ssize_t n = write(fd, static_cast<const char*>(buffer) + total, length - total);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (done) *done = static_cast<DWORD>(total);
      SetLastError(n < 0 ? ErrorFromErrno(errno) : ERROR_DISK_FULL);
      return FALSE;
    }
    total += static_cast<size_t>(n);
  }
  if (done) *done = static_cast<DWORD>(total);
  return TRUE;
}

HANDLE InsertHandle(std::shared_ptr<HandleObject> object) {
  std::lock_guard<std::mutex> guard(tableLock);
  uintptr_t value = nextValue;
  nextValue += 4;
  Table()[value] = std::move(object);
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> LookupHandle(HANDLE handle) {
  std::lock_guard<std::mutex> guard(tableLock);
  auto it = Table().find(reinterpret_cast<uintptr_t>(handle));
  return it == Table().end() ? nullptr : it->second;
}

std::shared_ptr<HandleObject> RemoveHandle(HANDLE handle) {
  std::lock_guard<std::mutex> guard(tableLock);
  auto it = Table().find(reinterpret_cast<uintptr_t>(handle));
  if (it == Table().end()) return nullptr;
  std::shared_ptr<HandleObject> object = std::move(it->second);
  Table().erase(it);
  return object;
}

DWORD ErrorFromErrno(int error) { return halvern::Win32ErrorFromErrno(error); }

}  // namespace halvern::win32

// The process heap is a name only: HeapAlloc takes blocks from the C heap.

#pragma once
// The process's handle table. Every kind of object that a HANDLE names (files,
// volumes on the host, event sources, ...) derives from HandleObject; CloseHandle
// removes it from the table and its destructor releases what it holds.
#include <windows.h>

#include <memory>
#include <string>

namespace halvern::win32 {

class HandleObject {
 public:
  virtual ~HandleObject() = default;
  // ReadFile / WriteFile on this object; the default refuses (ERROR_INVALID_FUNCTION).
  virtual BOOL Read(void* buffer, DWORD length, DWORD* done);
  virtual BOOL Write(const void* buffer, DWORD length, DWORD* done);
  // WaitForSingleObject on this object; the default refuses (WAIT_FAILED,
  // ERROR_INVALID_HANDLE).
  virtual DWORD Wait(DWORD milliseconds);
  // The descriptor a child process gets for this handle as a standard device;
  // -1 when it has none.
  virtual int Descriptor() const { return -1; }
  // Passed on to child processes (SECURITY_ATTRIBUTES.bInheritHandle).
  bool inheritable = false;
};

// ReadFile / WriteFile on a descriptor of this process. The descriptor is not
// closed here: an object that owns it closes it in its own destructor.
class DescriptorObject : public HandleObject {
 public:
  explicit DescriptorObject(int fd) : fd(fd) {}
  BOOL Read(void* buffer, DWORD length, DWORD* done) override;
  BOOL Write(const void* buffer, DWORD length, DWORD* done) override;
  int Descriptor() const override { return fd; }
  const int fd;
};

HANDLE InsertHandle(std::shared_ptr<HandleObject> object);
std::shared_ptr<HandleObject> LookupHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}
// Takes the object out of the table; null when the handle is not valid.
std::shared_ptr<HandleObject> RemoveHandle(HANDLE handle);

// The Win32 error for an errno value.
DWORD ErrorFromErrno(int error);

// A Windows path as a path of this machine: "X:\\dir\\file" lies under drive X's
// mount point (the drive is mounted on demand); other paths stay as they are.
// Answers a Win32 error.
DWORD LocalPath(const char* path, std::string* out);

}  // namespace halvern::win32

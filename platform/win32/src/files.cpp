// CreateFileA, CloseHandle, ReadFile, WriteFile and DeviceIoControl: volume paths
// ("\\.\X:") through the halvern host, ordinary paths as files of this machine.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "halvern/host_client.h"
#include "handles.h"
#include "host_connection.h"

namespace halvern::win32 {
namespace {

// A handle on a device of the host, valid while the connection it was opened on lasts.
class DeviceHandle : public HandleObject {
 public:
  DeviceHandle(uint32_t number, uint64_t generation) : number(number), generation(generation) {}
  ~DeviceHandle() override {
    if (HostConnection::Shared().generation() != generation)
      return;  // the host has closed it already
    protocol::Writer request(protocol::kClose);
    request.U32(number);
    std::vector<uint8_t> reply;
    (void)HostConnection::Shared().Call(request, &reply);
  }
  const uint32_t number;
  const uint64_t generation;
};

class LocalFile : public DescriptorObject {
 public:
  LocalFile(int fd, std::string deleteOnClose)
      : DescriptorObject(fd), deleteOnClose(std::move(deleteOnClose)) {}
  ~LocalFile() override {
    close(fd);
    if (!deleteOnClose.empty()) unlink(deleteOnClose.c_str());
  }
  const std::string deleteOnClose;
};

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

DWORD LocalPath(const char* path, std::string* out) {
  std::string p(path);
  if (p.rfind("\\\\?\\", 0) == 0) p = p.substr(4);
  if (p.size() >= 2 && IsLetter(p[0]) && p[1] == ':') {
    char mountPoint[PATH_MAX];
    uint32_t error = halvern::client::EnterDrive(p[0], mountPoint, sizeof mountPoint);
    if (error != 0)
      return error == ERROR_NOT_READY || error == ERROR_ACCESS_DENIED ? error
                                                                      : ERROR_PATH_NOT_FOUND;
    std::string rest = p.substr(2);
    for (char& c : rest)
      if (c == '\\') c = '/';
    while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    *out = std::string(mountPoint) + (rest.empty() ? "" : "/" + rest);
    return 0;
  }
  *out = p;
  return 0;
}

}  // namespace halvern::win32

using namespace halvern::win32;
namespace protocol = halvern::protocol;

namespace {

HANDLE OpenDevice(const char* name, DWORD access, DWORD share) {
  protocol::Writer request(protocol::kOpen);
  request.U32(access).U32(share).Text(name);
  std::vector<uint8_t> reply;
  HostConnection& host = HostConnection::Shared();
  uint32_t error = host.Call(request, &reply);
  if (error == 0) {
    protocol::Reader r(reply.data(), reply.size());
    error = r.U32();
    uint32_t number = r.U32();
    if (!r.Done()) error = ERROR_NOT_READY;
    if (error == 0) {
      SetLastError(ERROR_SUCCESS);
      return InsertHandle(std::make_shared<DeviceHandle>(number, host.generation()));
    }
  }
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

HANDLE OpenLocal(const char* path, DWORD access, DWORD disposition, DWORD flags) {
  std::string local;
  DWORD error = LocalPath(path, &local);
  if (error != 0) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  bool reads = access & (GENERIC_READ | GENERIC_ALL | 0x0001 /* FILE_READ_DATA */);
  bool writes = access & (GENERIC_WRITE | GENERIC_ALL | 0x0002 /* FILE_WRITE_DATA */ |
                          0x0004 /* FILE_APPEND_DATA */);
  int oflags = O_CLOEXEC | (writes ? (reads ? O_RDWR : O_WRONLY) : O_RDONLY);
  struct stat st {};
  bool existed = stat(local.c_str(), &st) == 0;
  switch (disposition) {
    case CREATE_NEW:
      oflags |= O_CREAT | O_EXCL;
      break;
    case CREATE_ALWAYS:
      oflags |= O_CREAT | O_TRUNC;
      break;
    case OPEN_EXISTING:
      break;
    case OPEN_ALWAYS:
      oflags |= O_CREAT;
      break;
    case TRUNCATE_EXISTING:
      if (!writes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
      }
      oflags |= O_TRUNC;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  if ((oflags & O_CREAT) && !writes && !(oflags & O_TRUNC)) {
    // Creating for reading only still creates the file.
  }
  if (existed && S_ISDIR(st.st_mode)) {
    // A directory opens only with backup semantics, and never for writing.
    if (!(flags & FILE_FLAG_BACKUP_SEMANTICS) || writes || disposition == CREATE_NEW) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    oflags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  }
  if (flags & FILE_FLAG_WRITE_THROUGH) oflags |= O_DSYNC;
  mode_t mode = (flags & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  int fd = -1;
  if (flags & FILE_FLAG_NO_BUFFERING) {
    fd = open(local.c_str(), oflags | O_DIRECT, mode);
    if (fd < 0 && errno == EINVAL) fd = open(local.c_str(), oflags, mode);  // no O_DIRECT here
  } else {
    fd = open(local.c_str(), oflags, mode);
  }
  if (fd < 0) {
    int e = errno;
    DWORD code = ErrorFromErrno(e);
    if (e == ENOENT) {
      std::string parent = local.substr(0, local.find_last_of('/'));
      struct stat ps {};
      if (!parent.empty() && parent != local && stat(parent.c_str(), &ps) != 0)
        code = ERROR_PATH_NOT_FOUND;
    }
    SetLastError(code);
    return INVALID_HANDLE_VALUE;
  }
  std::string deleteOnClose = (flags & FILE_FLAG_DELETE_ON_CLOSE) ? local : std::string();
  SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)
                   ? ERROR_ALREADY_EXISTS
                   : ERROR_SUCCESS);
  return InsertHandle(std::make_shared<LocalFile>(fd, deleteOnClose));
}

}  // namespace

extern "C" {

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE) {
  if (lpFileName == nullptr || lpFileName[0] == '\0') {
    SetLastError(lpFileName == nullptr ? ERROR_INVALID_PARAMETER : ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // "\\.\NAME": a DOS device name, resolved by the host's DOS device table.
  if (strncmp(lpFileName, "\\\\.\\", 4) == 0) {
    if (lpFileName[4] == '\0') {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    return OpenDevice(lpFileName + 4, dwDesiredAccess, dwShareMode);
  }
  return OpenLocal(lpFileName, dwDesiredAccess, dwCreationDisposition, dwFlagsAndAttributes);
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
  std::shared_ptr<HandleObject> object = RemoveHandle(hObject);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  object.reset();
  return TRUE;
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED) {
  std::shared_ptr<HandleObject> object = LookupHandle(hFile);
  if (!object) {
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return object->Read(lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead);
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED) {
  std::shared_ptr<HandleObject> object = LookupHandle(hFile);
  if (!object) {
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return object->Write(lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten);
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                            DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                            LPDWORD lpBytesReturned, LPOVERLAPPED) {
  if (lpBytesReturned) *lpBytesReturned = 0;
  std::shared_ptr<HandleObject> object = LookupHandle(hDevice);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto device = std::dynamic_pointer_cast<DeviceHandle>(object);
  if (!device) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  if ((lpInBuffer == nullptr && nInBufferSize != 0) ||
      (lpOutBuffer == nullptr && nOutBufferSize != 0) ||
      nInBufferSize > protocol::kMaxControlBuffer || nOutBufferSize > protocol::kMaxControlBuffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (HostConnection::Shared().generation() != device->generation) {
    SetLastError(ERROR_INVALID_HANDLE);  // the host went away since the open
    return FALSE;
  }
  protocol::Writer request(protocol::kDeviceControl);
  request.U32(device->number)
      .U32(dwIoControlCode)
      .U32(nOutBufferSize)
      .Bytes(lpInBuffer, nInBufferSize);
  std::vector<uint8_t> reply;
  uint32_t error = HostConnection::Shared().Call(request, &reply);
  if (error != 0) {
    SetLastError(error);
    return FALSE;
  }
  protocol::Reader r(reply.data(), reply.size());
  error = r.U32();
  uint32_t returned = r.U32();
  std::vector<uint8_t> output = r.Bytes(protocol::kMaxControlBuffer);
  if (!r.Done() || output.size() != returned || returned > nOutBufferSize) {
    SetLastError(ERROR_NOT_READY);
    return FALSE;
  }
  if (returned != 0) memcpy(lpOutBuffer, output.data(), returned);
  if (lpBytesReturned) *lpBytesReturned = returned;
  if (error != 0) {
    SetLastError(error);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // extern "C"

// DefineDosDeviceA and GetLogicalDrives (the host's DOS device table) and the
// space queries of a drive or directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "handles.h"
#include "host_connection.h"

using namespace halvern::win32;
namespace protocol = halvern::protocol;

namespace {

bool SpaceOf(const char* directory, struct statvfs* out) {
  std::string local;
  DWORD error = LocalPath(directory == nullptr ? "." : directory, &local);
  if (error != 0) {
    SetLastError(error);
    return false;
  }
  if (local.empty()) local.assign(1, '.');
  // A directory the caller may not enter tells nothing of its volume, as on
  // Windows, where the query opens the directory.
  struct stat node {};
  if (stat(local.c_str(), &node) == 0 && S_ISDIR(node.st_mode) &&
      faccessat(AT_FDCWD, local.c_str(), X_OK, AT_EACCESS) != 0 &&
      (errno == EACCES || errno == EPERM)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (statvfs(local.c_str(), out) != 0) {
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

BOOL WINAPI DefineDosDeviceA(DWORD dwFlags, LPCSTR lpDeviceName, LPCSTR lpTargetPath) {
  if (lpDeviceName == nullptr || lpDeviceName[0] == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  protocol::Writer request(protocol::kDefineDosDevice);
  request.U32(dwFlags)
      .Text(lpDeviceName)
      .U8(lpTargetPath ? 1 : 0)
      .Text(lpTargetPath ? lpTargetPath : "");
  std::vector<uint8_t> reply;
  uint32_t error = HostConnection::Shared().Call(request, &reply);
  if (error == 0) {
    protocol::Reader r(reply.data(), reply.size());
    error = r.U32();
    if (!r.Done()) error = ERROR_NOT_READY;
  }
  if (error != 0) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

DWORD WINAPI GetLogicalDrives(void) {
  protocol::Writer request(protocol::kLogicalDrives);
  std::vector<uint8_t> reply;
  uint32_t error = HostConnection::Shared().Call(request, &reply);
  uint32_t mask = 0;
  if (error == 0) {
    protocol::Reader r(reply.data(), reply.size());
    error = r.U32();
    mask = r.U32();
    if (!r.Done()) error = ERROR_NOT_READY;
  }
  if (error != 0) {
    SetLastError(error);
    return 0;
  }
  return mask;
}

BOOL WINAPI GetDiskFreeSpaceExA(LPCSTR lpDirectoryName,
                                PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                                PULARGE_INTEGER lpTotalNumberOfBytes,
                                PULARGE_INTEGER lpTotalNumberOfFreeBytes) {
  struct statvfs st {};
  if (!SpaceOf(lpDirectoryName, &st)) return FALSE;
  uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  if (lpFreeBytesAvailableToCaller) lpFreeBytesAvailableToCaller->QuadPart = unit * st.f_bavail;
  if (lpTotalNumberOfBytes) lpTotalNumberOfBytes->QuadPart = unit * st.f_blocks;
  if (lpTotalNumberOfFreeBytes) lpTotalNumberOfFreeBytes->QuadPart = unit * st.f_bfree;
  return TRUE;
}

BOOL WINAPI GetDiskFreeSpaceA(LPCSTR lpRootPathName, LPDWORD lpSectorsPerCluster,
                              LPDWORD lpBytesPerSector, LPDWORD lpNumberOfFreeClusters,
                              LPDWORD lpTotalNumberOfClusters) {
  struct statvfs st {};
  if (!SpaceOf(lpRootPathName, &st)) return FALSE;
  // Clusters are the file system's allocation unit, counted in 512-byte sectors;
  // counts beyond 32 bits are cut to the largest, as Windows does.
  uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  uint64_t sectors = unit >= 512 ? unit / 512 : 1;
  auto clamp = [](uint64_t v) { return static_cast<DWORD>(v > 0xFFFFFFFFull ? 0xFFFFFFFFull : v); };
  if (lpSectorsPerCluster) *lpSectorsPerCluster = static_cast<DWORD>(sectors);
  if (lpBytesPerSector) *lpBytesPerSector = unit >= 512 ? 512 : static_cast<DWORD>(unit);
  if (lpNumberOfFreeClusters) *lpNumberOfFreeClusters = clamp(st.f_bavail);
  if (lpTotalNumberOfClusters) *lpTotalNumberOfClusters = clamp(st.f_blocks);
  return TRUE;
}

}  // extern "C"

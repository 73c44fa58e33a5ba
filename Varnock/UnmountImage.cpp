// The Umount command: lock the volume, have the driver close the image, then
// dismount, unlock, close and remove the letter's binding.
#include <windows.h>
#include <winioctl.h>

#include "ImageControl.h"
#include "Varnock.h"

namespace {

bool SendControl(HANDLE volume, DWORD code) {
  DWORD returned = 0;
  return DeviceIoControl(volume, code, NULL, 0, NULL, 0, &returned, NULL) != FALSE;
}

}  // namespace

int UnmountImage(char driveLetter) {
  char volumePath[] = "\\\\.\\ :";
  volumePath[4] = driveLetter;
  const char* dosName = volumePath + 4;

  HANDLE volume =
      CreateFileA(volumePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  NULL, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, NULL);
  if (volume == INVALID_HANDLE_VALUE) {
    ReportLastError(dosName);
    return -1;
  }
  // The lock is refused while files on the disk are open: the disk stays mounted.
  // After a failure from here on, the handle and any lock taken go with the
  // process, and the binding stays.
  if (!SendControl(volume, FSCTL_LOCK_VOLUME)) {
    ReportLastError(dosName);
    return -1;
  }
  // The image is closed while the volume is locked, before its dismount.
  if (!SendControl(volume, IOCTL_IMAGE_UNMOUNT)) {
    ReportLastError(DriverContext);
    return -1;
  }
  if (!SendControl(volume, FSCTL_DISMOUNT_VOLUME)) {
    ReportLastError(dosName);
    return -1;
  }
  if (!SendControl(volume, FSCTL_UNLOCK_VOLUME)) {
    ReportLastError(dosName);
    return -1;
  }
  CloseHandle(volume);
  if (!DefineDosDeviceA(DDD_REMOVE_DEFINITION, dosName, NULL)) {
    ReportLastError(dosName);
    return -1;
  }
  return 0;
}

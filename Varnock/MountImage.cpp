// The Mount command: make sure the letter is free, bind it to the driver's disk
// device, open the volume through the binding and send the mount request.
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>
#include <winioctl.h>

#include "ImageControl.h"
#include "MountRequest.h"
#include "Varnock.h"

namespace {

HANDLE OpenVolume(const char* volumePath) {
  return CreateFileA(volumePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     NULL, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, NULL);
}

// The key must not stay readable in the process list for the whole mount.
void WipeText(char* text) {
  for (volatile char* p = text; *p != '\0'; ++p) *p = '\0';
}

// Steps after the request is filled: letter test, binding, open, mount request.
int BindAndMount(LONG deviceNumber, const char* volumePath, BYTE* request, DWORD requestBytes) {
  const char* dosName = volumePath + 4;  // the letter and a colon, also the drive context

  // A volume that opens is in use: its letter is bound already.
  HANDLE volume = OpenVolume(volumePath);
  if (volume != INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_BUSY);
    ReportLastError(dosName);
    return -1;
  }

  char target[48];
  snprintf(target, sizeof target, "\\Device\\Halvern\\Halvern%u", (unsigned)deviceNumber);
  if (!DefineDosDeviceA(DDD_RAW_TARGET_PATH, dosName, target)) {
    ReportLastError(dosName);
    return -1;
  }

  // Each report comes before the clean-up, so the event keeps the step's error.
  volume = OpenVolume(volumePath);
  if (volume == INVALID_HANDLE_VALUE) {
    ReportLastError(dosName);
    DefineDosDeviceA(DDD_REMOVE_DEFINITION, dosName, NULL);
    return -1;
  }

  // The handle is synchronous: the call returns once the driver's worker has
  // opened or created the image.
  DWORD returned = 0;
  if (!DeviceIoControl(volume, IOCTL_IMAGE_MOUNT, request, requestBytes, NULL, 0, &returned,
                       NULL)) {
    ReportLastError(DriverContext);
    DefineDosDeviceA(DDD_REMOVE_DEFINITION, dosName, NULL);
    return -1;
  }
  // The binding stays for the mounted image; the handle goes with the process.
  return 0;
}

}  // namespace

int MountImage(LONG deviceNumber, const char* imagePath, LONG pathLength, LONGLONG sizeInMiB,
               char driveLetter, char* keyText) {
  char volumePath[] = "\\\\.\\ :";
  volumePath[4] = driveLetter;

  DWORD requestBytes = 0;
  SIZE_T bufferBytes = 0;
  BYTE* request =
      BuildMountRequest(imagePath, pathLength, sizeInMiB, keyText, &requestBytes, &bufferBytes);
  WipeText(keyText);
  if (request == NULL) {
    ReportLastError(volumePath + 4);
    return -1;
  }
  int result = BindAndMount(deviceNumber, volumePath, request, requestBytes);
  free(request);
  return result;
}

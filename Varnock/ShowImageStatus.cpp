// The Status command: ask the driver which image the drive shows and print one
// line, "X: <NT name> Size: <bytes> bytes" and ", ReadOnly" for a read-only one.
#include <inttypes.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>
#include <winioctl.h>

#include "ImageControl.h"
#include "Varnock.h"

namespace {

// Reply buffer: names of up to 261 bytes fit, longer ones are refused by the driver.
const DWORD kStatusBytes = 292;
// The least a reply holds: the head in front of the name and a little of it.
const DWORD kLeastStatusBytes = 32;

int PrintStatus(char driveLetter, const char* dosName, HANDLE volume, BYTE* reply) {
  DWORD returned = 0;
  if (!DeviceIoControl(volume, IOCTL_IMAGE_QUERY, NULL, 0, reply, kStatusBytes, &returned, NULL)) {
    ReportLastError(dosName);
    return -1;
  }
  if (returned < kLeastStatusBytes) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    ReportLastError(dosName);
    return -1;
  }
  const MountStatus* status = (const MountStatus*)reply;
  // The name needs no terminator; it never runs past the reply buffer.
  int nameBytes = status->nameLength;
  const int room = (int)(kStatusBytes - offsetof(MountStatus, imageName));
  if (nameBytes > room) nameBytes = room;
  const char* name = (const char*)reply + offsetof(MountStatus, imageName);

  char line[400];
  int length =
      snprintf(line, sizeof line, "%c: %.*s Size: %" PRIu64 " bytes%s\r\n", driveLetter, nameBytes,
               name, (uint64_t)status->imageSize, status->readOnly != 0 ? ", ReadOnly" : "");
  WriteOutput(line, (DWORD)length);
  return 0;
}

}  // namespace

int ShowImageStatus(char driveLetter) {
  char volumePath[] = "\\\\.\\ :";
  volumePath[4] = driveLetter;
  const char* dosName = volumePath + 4;

  HANDLE volume = CreateFileA(volumePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, NULL);
  if (volume == INVALID_HANDLE_VALUE) {
    ReportLastError(dosName);
    return -1;
  }
  BYTE* reply = (BYTE*)malloc(kStatusBytes);
  if (reply == NULL) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    ReportLastError(dosName);
    return -1;
  }
  int result = PrintStatus(driveLetter, dosName, volume, reply);
  free(reply);
  return result;
}

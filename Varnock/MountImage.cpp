// The Mount command: make sure the letter is free, bind it to the driver's disk
// device, open the volume through the binding and send the mount request.
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ImageControl.h"
#include "Varnock.h"

namespace {

// Bytes of the request behind the name: zero, and covered by the sent length.
const size_t kNameSlack = 3;
// Room beyond the path for the head, the longest NT prefix and the slack.
const size_t kRequestRoom = 39;
// The longest NT prefix: "\??\UNC" for a path that begins with two backslashes.
const size_t kLongestPrefix = 7;

HANDLE OpenVolume(const char* volumePath) {
  return CreateFileA(volumePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     NULL, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, NULL);
}

// Writes the NT name of the image path to name, which has room for the path and
// the longest prefix, and returns its length. Relative paths and slashes are
// left as they are: the driver resolves the name.
size_t WriteNtName(const char* path, size_t pathBytes, char* name) {
  if (path[0] == '\\' && path[1] == '\\') {
    memcpy(name, "\\??\\UNC", kLongestPrefix);
    memcpy(name + kLongestPrefix, path + 1, pathBytes - 1);
    return kLongestPrefix + pathBytes - 1;
  }
  if (path[0] == '\\') {
    memcpy(name, path, pathBytes);
    return pathBytes;
  }
  memcpy(name, "\\??\\", 4);
  memcpy(name + 4, path, pathBytes);
  return 4 + pathBytes;
}

// The key must not stay readable in the process list for the whole mount.
void WipeText(char* text) {
  for (volatile char* p = text; *p != '\0'; ++p) *p = '\0';
}

// Steps after the request is filled: letter test, binding, open, mount request.
int BindAndMount(LONG deviceNumber, char* volumePath, const BYTE* request, DWORD requestBytes) {
  const char* dosName = volumePath + 4;  // the letter and a colon, also the drive context

  // A volume that opens already belongs to a mounted drive.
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
  if (!DeviceIoControl(volume, IOCTL_IMAGE_MOUNT, (LPVOID)request, requestBytes, NULL, 0, &returned,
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
  const char* dosName = volumePath + 4;

  // The caller's path length only sizes the buffer; the name never runs past it.
  size_t pathBytes = strlen(imagePath);
  size_t bufferBytes = pathBytes;
  if (pathLength > 0 && (size_t)pathLength > bufferBytes) bufferBytes = (size_t)pathLength;
  bufferBytes += kRequestRoom;
  BYTE* request = (BYTE*)calloc(1, bufferBytes);
  if (request == NULL) {
    WipeText(keyText);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    ReportLastError(dosName);
    return -1;
  }
  MountRequest* head = (MountRequest*)request;
  memcpy(head->key, keyText, sizeof head->key);
  WipeText(keyText);
  size_t nameBytes =
      WriteNtName(imagePath, pathBytes, (char*)request + offsetof(MountRequest, imageName));
  // A longer name would be cut by its 16-bit length and name another file.
  if (nameBytes > 0xFFFF) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    ReportLastError(dosName);
    free(request);
    return -1;
  }
  head->nameLength = (USHORT)nameBytes;
  head->readOnly = 0;
  head->imageSize = (ULONGLONG)sizeInMiB * 1048576u;
  DWORD requestBytes = (DWORD)(offsetof(MountRequest, imageName) + nameBytes + kNameSlack);

  int result = BindAndMount(deviceNumber, volumePath, request, requestBytes);
  free(request);
  return result;
}

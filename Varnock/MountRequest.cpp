#include "MountRequest.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "ImageControl.h"

namespace {

// Bytes of the request behind the name: zero, and covered by the sent length.
const size_t kNameSlack = 3;
// Room beyond the path for the head, the longest NT prefix and the slack.
const size_t kRequestRoom = 39;
// The longest NT prefix: "\??\UNC" for a path that begins with two backslashes.
const size_t kLongestPrefix = 7;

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

}  // namespace

BYTE* BuildMountRequest(const char* imagePath, LONG pathLength, LONGLONG sizeInMiB,
                        const char* keyText, DWORD* requestBytes, SIZE_T* bufferBytes) {
  // A size whose byte count does not fit the record's field would wrap into
  // another size; a negative one names none.
  if (sizeInMiB < 0 || sizeInMiB > MAXLONGLONG / 1048576) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return NULL;
  }
  // The caller's count may be short or long: the buffer always holds the name.
  size_t pathBytes = strlen(imagePath);
  size_t size = pathBytes;
  if (pathLength > 0 && (size_t)pathLength > size) size = (size_t)pathLength;
  size += kRequestRoom;
  BYTE* request = (BYTE*)calloc(1, size);
  if (request == NULL) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return NULL;
  }
  MountRequest* head = (MountRequest*)request;
  size_t nameBytes =
      WriteNtName(imagePath, pathBytes, (char*)request + offsetof(MountRequest, imageName));
  // A longer name would be cut by its 16-bit length and name another file.
  if (nameBytes > 0xFFFF) {
    free(request);
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return NULL;
  }
  memcpy(head->key, keyText, sizeof head->key);
  head->nameLength = (unsigned short)nameBytes;
  head->readOnly = 0;
  head->imageSize = (ULONGLONG)sizeInMiB * 1048576u;
  *requestBytes = (DWORD)(offsetof(MountRequest, imageName) + nameBytes + kNameSlack);
  *bufferBytes = size;
  return request;
}

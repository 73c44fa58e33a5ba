// Volume services carried out by the halvern host.
#include <windows.h>

#include <new>
#include <string>

#include "halvern/host_client.h"
#include "halvern/utf16.h"

// Sets a drive's label through the host: a root that yields no drive letter fails with
// ERROR_INVALID_NAME, a null label is sent as empty, and running out of memory while converting
// reports ERROR_NOT_ENOUGH_MEMORY.
BOOL WINAPI SetVolumeLabelW(LPCWSTR lpRootPathName, LPCWSTR lpVolumeName) {
  char letter = halvern::DriveLetterOfRoot(lpRootPathName);
  if (letter == 0) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  DWORD error;
  try {
    std::string label =
        lpVolumeName != nullptr ? halvern::Utf16ToUtf8(lpVolumeName) : std::string();
    error = halvern::client::SetVolumeLabel(letter, label.c_str());
  } catch (const std::bad_alloc&) {
    error = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

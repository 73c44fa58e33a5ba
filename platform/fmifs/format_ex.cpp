// FormatEx of fmifs.dll: formats a drive's volume through the halvern host and
// reports to the caller's function on the calling thread, as Windows does.
#include <windows.h>

#include <exception>
#include <string>

#include "halvern/host_client.h"
#include "halvern/utf16.h"

namespace {

// The report commands the caller relies on: a progress percentage (data: DWORD)
// and the end of the format (data: BOOLEAN success).
constexpr int kProgress = 0;
constexpr int kDone = 11;

using FmifsCallback = BOOLEAN(WINAPI*)(int Command, DWORD SubAction, PVOID ActionInfo);

bool IsNtfs(const WCHAR* name) {
  if (name == nullptr) return false;
  const char* ntfs = "NTFS";
  for (int i = 0; i < 4; ++i) {
    WCHAR c = name[i];
    if (c >= u'a' && c <= u'z') c = static_cast<WCHAR>(c - u'a' + u'A');
    if (c != static_cast<WCHAR>(ntfs[i])) return false;
  }
  return name[4] == 0;
}

// Formats and answers whether the format succeeded. The host has no way to stop
// a format half way, so what the report function returns is not acted on.
bool Format(const WCHAR* root, const WCHAR* fileSystem, const WCHAR* label, BOOL quick,
            DWORD clusterSize, FmifsCallback callback) {
  char letter = halvern::DriveLetterOfRoot(root);
  if (letter == 0 || !IsNtfs(fileSystem)) return false;
  std::string labelUtf8 = label != nullptr ? halvern::Utf16ToUtf8(label) : std::string();
  bool succeeded = false;
  DWORD error = halvern::client::FormatVolume(
      letter, "NTFS", labelUtf8.c_str(), quick != FALSE, clusterSize,
      [callback](int percent) {
        DWORD done = static_cast<DWORD>(percent);
        if (callback != nullptr) callback(kProgress, 0, &done);
      },
      &succeeded);
  return error == ERROR_SUCCESS && succeeded;
}

}  // namespace

// The media type is not looked at: every drive here is a fixed disk.
extern "C" VOID WINAPI FormatEx(WCHAR* DriveRoot, DWORD MediaType, WCHAR* FileSystemName,
                                WCHAR* Label, BOOL QuickFormat, DWORD ClusterSize,
                                FmifsCallback Callback) {
  (void)MediaType;
  bool succeeded = false;
  try {
    succeeded = Format(DriveRoot, FileSystemName, Label, QuickFormat, ClusterSize, Callback);
  } catch (const std::exception&) {
    succeeded = false;
  }
  BOOLEAN result = succeeded ? TRUE : FALSE;
  if (Callback != nullptr) Callback(kDone, 0, &result);
}

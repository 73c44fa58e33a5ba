// The current directory: GetCurrentDirectoryA and SetCurrentDirectoryA. The
// process's working directory is the one directory; a drive's directories are
// directories on its mount point, and are shown back in drive form.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "halvern/system_root.h"
#include "handles.h"

using namespace halvern::win32;

namespace {

// "X:\rest" for a directory under <drives>/X, else the path unchanged.
std::string WindowsForm(const std::string& cwd) {
  char resolved[PATH_MAX];
  std::string drives = halvern::DrivesDirectory();
  if (realpath(drives.c_str(), resolved) != nullptr) drives = resolved;
  if (cwd.size() < drives.size() + 2 || cwd.compare(0, drives.size(), drives) != 0 ||
      cwd[drives.size()] != '/')
    return cwd;
  char letter = cwd[drives.size() + 1];
  bool isLetter = letter >= 'A' && letter <= 'Z';
  size_t after = drives.size() + 2;
  if (!isLetter || (after < cwd.size() && cwd[after] != '/')) return cwd;
  std::string rest = cwd.substr(after);
  for (char& c : rest)
    if (c == '/') c = '\\';
  if (rest.empty()) rest = "\\";
  return std::string(1, letter) + ":" + rest;
}

}  // namespace

extern "C" {

DWORD WINAPI GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer) {
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) {
    SetLastError(ErrorFromErrno(errno));
    return 0;
  }
  std::string shown = WindowsForm(cwd);
  DWORD length = static_cast<DWORD>(shown.size());
  if (lpBuffer == nullptr || nBufferLength <= length) return length + 1;
  std::memcpy(lpBuffer, shown.c_str(), length + 1);
  return length;
}

BOOL WINAPI SetCurrentDirectoryA(LPCSTR lpPathName) {
  if (lpPathName == nullptr || lpPathName[0] == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string local;
  DWORD error = LocalPath(lpPathName, &local);
  if (error != 0) {
    SetLastError(error);
    return FALSE;
  }
  if (chdir(local.c_str()) != 0) {
    // A file where the directory should be: Windows names the directory invalid.
    SetLastError(errno == ENOTDIR ? ERROR_DIRECTORY : ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"

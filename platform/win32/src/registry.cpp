// advapi32's registry functions on the registry store. A key handle is a record
// of the key's full path and the access it was opened with; handles are checked
// against the set of open ones, so a stale or foreign handle is
// ERROR_INVALID_HANDLE rather than a crash.
#include <windows.h>

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

#include "halvern/registry_store.h"
#include "run_key.h"

namespace reg = halvern::registry;

namespace {

// Full path that the predefined HKEY_LOCAL_MACHINE resolves to; every key path built here starts
// with it, which is the form IsRunKey expects as the first part.
constexpr char kMachineRoot[] = "HKEY_LOCAL_MACHINE";
// Requesting any one of these rights makes CheckRights ask the store whether it may be written;
// requests without any of them always pass.
constexpr REGSAM kWriteAccess = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK;

// A handle given to callers is the address of one of these, cast to HKEY; it is owned by the
// handles set from NewHandle until RegCloseKey erases and deletes it.
struct OpenKey {
  std::string path;
  REGSAM access;
};

// Guards the handles set; every insert, lookup and erase of it happens under this lock.
std::mutex handlesLock;
std::unordered_set<OpenKey*> handles;

// The path and rights behind a handle; false for a handle that is not open.
bool Resolve(HKEY hKey, std::string* path, REGSAM* access) {
  // The predefined root is never in the set; it always resolves with full access and needs no
  // opening or closing.
  if (hKey == HKEY_LOCAL_MACHINE) {
    *path = kMachineRoot;
    *access = KEY_ALL_ACCESS;
    return true;
  }
  std::lock_guard<std::mutex> guard(handlesLock);
  // The pointer is only compared by address against the set before it is read, so an unknown value
  // returns false without being dereferenced.
  auto* key = reinterpret_cast<OpenKey*>(hKey);
  if (handles.count(key) == 0) return false;
  *path = key->path;
  *access = key->access;
  return true;
}

HKEY NewHandle(std::string path, REGSAM access) {
  // Allocated outside the lock so that the lock is held only for the insert.
  auto* key = new OpenKey{std::move(path), access};
  std::lock_guard<std::mutex> guard(handlesLock);
  handles.insert(key);
  return reinterpret_cast<HKEY>(key);
}

std::string Join(const std::string& base, LPCSTR sub) {
  // A null or empty subkey names the base itself; for example, base "HKEY_LOCAL_MACHINE" with
  // "Software" gives "HKEY_LOCAL_MACHINE\\Software".
  if (sub == NULL || sub[0] == '\0') return base;
  return base + "\\" + sub;
}

// Write rights on HKEY_LOCAL_MACHINE are the store file's permissions.
LSTATUS CheckRights(REGSAM samDesired) {
  if ((samDesired & kWriteAccess) != 0) return static_cast<LSTATUS>(reg::WriteAccess());
  return ERROR_SUCCESS;
}

// A value of the Run key changes together with its autostart entry: the entry
// is made first, and a failure to write it takes the registry change back. A
// value whose program cannot be found is stored, as on Windows, but has no
// entry: the desktop would start nothing.
LSTATUS SetRunValue(const std::string& path, const std::string& name, const reg::Value& value) {
  // The entry is built before the store is touched, so a failure here (such as ERROR_ACCESS_DENIED
  // for a program others could change) leaves the registry unchanged.
  halvern::win32::AutostartEntry entry;
  if (DWORD rc = halvern::win32::MakeAutostartEntry(name, value.type, value.data, &entry))
    return static_cast<LSTATUS>(rc);
  reg::Value previous;
  // The old value is kept so that a failed file write can put it back.
  const bool hadValue = reg::QueryValue(path, name, &previous) == ERROR_SUCCESS;
  if (LSTATUS rc = static_cast<LSTATUS>(reg::SetValue(path, name, value))) return rc;
  // If the file cannot be written, the store returns to its prior state: the old value is
  // restored, or the new one is removed; the results of these rollback calls are ignored.
  if (DWORD rc = halvern::win32::ApplyAutostartEntry(entry)) {
    if (hadValue)
      (void)reg::SetValue(path, name, previous);
    else
      (void)reg::DeleteValue(path, name);
    return static_cast<LSTATUS>(rc);
  }
  return ERROR_SUCCESS;
}

LSTATUS DeleteRunValue(const std::string& path, const std::string& name) {
  reg::Value previous;
  const bool hadValue = reg::QueryValue(path, name, &previous) == ERROR_SUCCESS;
  LSTATUS deleted = static_cast<LSTATUS>(reg::DeleteValue(path, name));
  // A value that is already gone still continues, so that a leftover entry file is removed.
  if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND) return deleted;
  // Also an entry left without its value goes.
  if (DWORD rc = halvern::win32::ApplyAutostartEntry(
          {halvern::win32::AutostartFileOf(name), std::string()})) {
    if (hadValue) (void)reg::SetValue(path, name, previous);
    return static_cast<LSTATUS>(rc);
  }
  // Returns the delete status, so an absent value still reports ERROR_FILE_NOT_FOUND after its
  // stale entry is gone.
  return deleted;
}

}  // namespace

LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                             PHKEY phkResult) {
  (void)ulOptions;
  // The output is cleared before any other check, so a failed call never leaves a stale handle in
  // the caller's variable.
  if (phkResult == NULL) return ERROR_INVALID_PARAMETER;
  *phkResult = NULL;
  std::string base;
  REGSAM baseAccess;
  if (!Resolve(hKey, &base, &baseAccess)) return ERROR_INVALID_HANDLE;
  std::string path = Join(base, lpSubKey);
  // Opening never creates a key; a missing key ends the call with the store's status.
  if (LSTATUS rc = static_cast<LSTATUS>(reg::KeyExists(path))) return rc;
  if (LSTATUS rc = CheckRights(samDesired)) return rc;
  *phkResult = NewHandle(std::move(path), samDesired);
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass,
                               DWORD dwOptions, REGSAM samDesired,
                               const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                               LPDWORD lpdwDisposition) {
  (void)Reserved;
  (void)lpClass;
  (void)dwOptions;
  (void)lpSecurityAttributes;
  if (phkResult == NULL) return ERROR_INVALID_PARAMETER;
  *phkResult = NULL;
  std::string base;
  REGSAM baseAccess;
  if (!Resolve(hKey, &base, &baseAccess)) return ERROR_INVALID_HANDLE;
  std::string path = Join(base, lpSubKey);
  DWORD disposition = REG_OPENED_EXISTING_KEY;
  LSTATUS rc = static_cast<LSTATUS>(reg::KeyExists(path));
  if (rc == ERROR_FILE_NOT_FOUND) {
    // Creation needs KEY_CREATE_SUB_KEY on the parent handle; the root always has it through
    // KEY_ALL_ACCESS.
    if ((baseAccess & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
    rc = static_cast<LSTATUS>(reg::CreateKey(path));
    if (rc != ERROR_SUCCESS) return rc;
    disposition = REG_CREATED_NEW_KEY;
  } else if (rc != ERROR_SUCCESS) {
    return rc;
  }
  if (LSTATUS denied = CheckRights(samDesired)) return denied;
  *phkResult = NewHandle(std::move(path), samDesired);
  if (lpdwDisposition != NULL) *lpdwDisposition = disposition;
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                LPBYTE lpData, LPDWORD lpcbData) {
  // A data buffer given without a size to describe it is rejected.
  if (lpReserved != NULL || (lpData != NULL && lpcbData == NULL)) return ERROR_INVALID_PARAMETER;
  std::string path;
  REGSAM access;
  if (!Resolve(hKey, &path, &access)) return ERROR_INVALID_HANDLE;
  if ((access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  reg::Value value;
  // A null name addresses the key's default value, stored under "".
  LSTATUS rc = static_cast<LSTATUS>(reg::QueryValue(path, lpValueName ? lpValueName : "", &value));
  if (rc != ERROR_SUCCESS) return rc;
  if (lpType != NULL) *lpType = value.type;
  if (lpcbData == NULL) return ERROR_SUCCESS;
  const DWORD size = static_cast<DWORD>(value.data.size());
  if (lpData == NULL) {
    *lpcbData = size;
    return ERROR_SUCCESS;
  }
  // For example, a 10-byte value with *lpcbData of 4 sets *lpcbData to 10, copies nothing, and
  // returns ERROR_MORE_DATA.
  if (*lpcbData < size) {
    *lpcbData = size;
    return ERROR_MORE_DATA;
  }
  if (size != 0) std::memcpy(lpData, value.data.data(), size);
  *lpcbData = size;
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
                              const BYTE* lpData, DWORD cbData) {
  (void)Reserved;
  if (lpData == NULL && cbData != 0) return ERROR_INVALID_PARAMETER;
  std::string path;
  REGSAM access;
  if (!Resolve(hKey, &path, &access)) return ERROR_INVALID_HANDLE;
  if ((access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  reg::Value value;
  value.type = dwType;
  // Null data with zero length is allowed and stores an empty value.
  if (cbData != 0) value.data.assign(lpData, lpData + cbData);
  const std::string name = lpValueName ? lpValueName : "";
  // Writes under the Run key go through SetRunValue so that the autostart file changes along with
  // the value.
  if (halvern::win32::IsRunKey(path)) return SetRunValue(path, name, value);
  return static_cast<LSTATUS>(reg::SetValue(path, name, value));
}

LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  std::string path;
  REGSAM access;
  if (!Resolve(hKey, &path, &access)) return ERROR_INVALID_HANDLE;
  if ((access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  const std::string name = lpValueName ? lpValueName : "";
  if (halvern::win32::IsRunKey(path)) return DeleteRunValue(path, name);
  return static_cast<LSTATUS>(reg::DeleteValue(path, name));
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
  // Closing the predefined root always succeeds and frees nothing.
  if (hKey == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  auto* key = reinterpret_cast<OpenKey*>(hKey);
  {
    std::lock_guard<std::mutex> guard(handlesLock);
    // A second close of the same handle finds nothing to erase and gets ERROR_INVALID_HANDLE; the
    // delete happens after removal, so no other thread can resolve the handle any more.
    if (handles.erase(key) == 0) return ERROR_INVALID_HANDLE;
  }
  delete key;
  return ERROR_SUCCESS;
}

#pragma once
// The values under HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Run
// as the desktop's autostart entries for every user: one XDG .desktop file per
// value in the autostart directory (halvern::AutostartDirectory()), which runs
// the value's command line at each user's logon.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace halvern::win32 {

// Whether a full key path ("HKEY_LOCAL_MACHINE\\SOFTWARE\\...") is the Run key;
// case and doubled backslashes do not matter.
bool IsRunKey(const std::string& keyPath);

// The entry a value stands for, made without touching anything.
struct AutostartEntry {
  std::string file;     // its path in the autostart directory
  std::string content;  // empty: the value runs nothing here, so no entry
};
// The content is empty for a value that is not a text, a command line whose
// program cannot be found (as CreateProcessA finds it), and one that an entry
// cannot hold (a line end inside). ERROR_ACCESS_DENIED, and no entry, for a
// program that anyone but root could change: the file, or a directory on its
// real path, owned by another user or writable by a group or by others.
DWORD MakeAutostartEntry(const std::string& valueName, uint32_t type,
                         const std::vector<uint8_t>& data, AutostartEntry* out);

// Writes (atomically) or, for an empty content, removes the entry's file.
DWORD ApplyAutostartEntry(const AutostartEntry& entry);

// The file of a value's entry, whether it exists or not.
std::string AutostartFileOf(const std::string& valueName);

}  // namespace halvern::win32

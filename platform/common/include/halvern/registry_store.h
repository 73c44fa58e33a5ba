#pragma once
// The registry store: the machine's registry as a Windows registry export file
// ("Windows Registry Editor Version 5.00", UTF-8) at <registry dir>/HKLM.reg.
// Key and value names are case-insensitive; reads take a shared lock, writes an
// exclusive lock and replace the file atomically (temporary file and rename).
// Access rights are the file's permissions: a process that may not write the
// file gets ERROR_ACCESS_DENIED.
//
// Key paths are full Windows paths, "HKEY_LOCAL_MACHINE\\SOFTWARE\\..." ("HKLM\\..."
// is accepted too). Every call answers a Win32 error code: 0 on success,
// 2 (ERROR_FILE_NOT_FOUND) for a missing key or value, 5 (ERROR_ACCESS_DENIED), ...
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/value_types.h"

namespace halvern::registry {

enum ValueType : uint32_t {
  kNone = REG_NONE,
  kSz = REG_SZ,
  kExpandSz = REG_EXPAND_SZ,
  kBinary = REG_BINARY,
  kDword = REG_DWORD,
  kMultiSz = REG_MULTI_SZ,
};

// A value's data as the ANSI registry functions return it: texts in UTF-8 with
// their terminating NUL (multi-strings: each text NUL-terminated, then one more
// NUL), a dword as 4 little-endian bytes, binary data as it is.
struct Value {
  uint32_t type = kNone;
  std::vector<uint8_t> data;
};

uint32_t QueryValue(std::string_view keyPath, std::string_view name, Value* out);
uint32_t KeyExists(std::string_view keyPath);
uint32_t CreateKey(std::string_view keyPath);
uint32_t SetValue(std::string_view keyPath, std::string_view name,
                  const Value& value);  // creates a missing key
uint32_t DeleteValue(std::string_view keyPath, std::string_view name);
uint32_t DeleteKey(std::string_view keyPath);  // with its subkeys

// 0 when this process may change the registry, else ERROR_ACCESS_DENIED.
uint32_t WriteAccess();

// What the last failing call of this thread met ("<file> line 7: bad key line").
std::string LastErrorDetail();

// The store file's text read and written again without touching any file:
// parses `content` as the store does; on success *written is the hive as the
// store would write it, and *listing a plain listing of the hive (keys, value
// names, types and data) to compare hives by. False with *error ("line 3: ...")
// when the store would refuse the text.
bool RewriteStoreText(const std::string& content, std::string* written, std::string* listing,
                      std::string* error);

// Convenience for tests and defaults.
Value DwordValue(uint32_t v);
Value TextValue(std::string_view text, uint32_t type = kSz);

}  // namespace halvern::registry

// Run-time library: counted strings, the registry query and the conversion of
// statuses to Win32 errors.
#include <cstring>

#include "halvern/codes.h"
#include "halvern/registry_store.h"
#include "internal.h"

using namespace halvern::nt::detail;

namespace {

// Pool tag for every string buffer these routines allocate; RtlFreeUnicodeString and
// RtlFreeAnsiString free with a tag check, so a buffer from another allocator passed to them
// bug-checks instead of being freed.
constexpr ULONG kStringTag = 0x67727453;  // "Strg"
// Largest even USHORT: a UNICODE_STRING's lengths are 16-bit byte counts and must hold whole
// WCHARs, so 0xFFFE bytes is 0x7FFF characters.
constexpr USHORT kMaxUnicodeBytes = 0xFFFE;

// Counts WCHARs up to the terminating zero. The text must be terminated; a null pointer is not
// checked here.
size_t WideLength(PCWSTR text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Maps a registry store error to a status. Any error not listed, file-not-found included, becomes
// STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS StatusFromRegistryError(uint32_t error) {
  switch (error) {
    case halvern::kErrorSuccess:
      return STATUS_SUCCESS;
    case halvern::kErrorAccessDenied:
      return STATUS_ACCESS_DENIED;
    case halvern::kErrorNotEnoughMemory:
    case halvern::kErrorOutOfMemory:
      return STATUS_INSUFFICIENT_RESOURCES;
    default:
      return STATUS_OBJECT_NAME_NOT_FOUND;
  }
}

// The store's key path for a kernel registry path.
bool StoreKeyPath(ULONG relativeTo, const std::string& path, std::string* key) {
  // Case-insensitive prefix test that also needs a path boundary: "\Registry\MachineX" does not
  // match "\Registry\Machine", but "\Registry\Machine" and "\Registry\Machine\Software" both do.
  auto startsWith = [&](const char* prefix) {
    size_t n = std::strlen(prefix);
    if (path.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
      if (std::tolower(static_cast<unsigned char>(path[i])) !=
          std::tolower(static_cast<unsigned char>(prefix[i]))) {
        return false;
      }
    }
    return path.size() == n || path[n] == '\\';
  };
  switch (relativeTo) {
    case RTL_REGISTRY_ABSOLUTE:
      // 17 is the length of "\Registry\Machine", so the rest keeps its leading backslash:
      // "\Registry\Machine\Software\X" becomes "HKEY_LOCAL_MACHINE\Software\X".
      if (startsWith("\\Registry\\Machine")) {
        *key = "HKEY_LOCAL_MACHINE" + path.substr(17);
        return true;
      }
      // 14 is the length of "\Registry\User", dropped the same way.
      if (startsWith("\\Registry\\User")) {
        *key = "HKEY_USERS" + path.substr(14);
        return true;
      }
      return false;
    // The relative forms append the caller's path as it is, after the fixed key and a backslash.
    case RTL_REGISTRY_SERVICES:
      *key = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + path;
      return true;
    case RTL_REGISTRY_CONTROL:
      *key = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\" + path;
      return true;
    case RTL_REGISTRY_WINDOWS_NT:
      *key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\" + path;
      return true;
    case RTL_REGISTRY_DEVICEMAP:
      *key = "HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\" + path;
      return true;
    // Other bases, RTL_REGISTRY_USER among them, have no key in the store; the caller reports the
    // name as not found.
    default:
      return false;
  }
}

}  // namespace

namespace halvern::nt {

// RtlNtStatusToDosError: Windows' table for the statuses this system meets.
uint32_t StatusToWin32Error(Status status) {
  // Each status listed in HALVERN_NT_STATUSES becomes a case that returns its Win32 error, so a
  // status added to that list is mapped here without further code.
  switch (static_cast<uint32_t>(status)) {
#define HALVERN_STATUS_ERROR(windowsName, layerName, value, dosError) \
  case layerName:                                                     \
    return dosError;
    HALVERN_NT_STATUSES(HALVERN_STATUS_ERROR)
#undef HALVERN_STATUS_ERROR
    default:
      break;
  }
  // A Win32 error carried in a status (FACILITY_WIN32) is that error.
  if ((static_cast<uint32_t>(status) & 0xFFFF0000u) == 0xC0070000u)
    return static_cast<uint32_t>(status) & 0xFFFF;
  return kErrorMrMidNotFound;  // as Windows answers for a status it does not map
}

}  // namespace halvern::nt

extern "C" {

VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  // A null source gives an empty string with no buffer, so a later append to it fails with
  // STATUS_BUFFER_TOO_SMALL.
  if (SourceString == nullptr) {
    DestinationString->Length = DestinationString->MaximumLength = 0;
    DestinationString->Buffer = nullptr;
    return;
  }
  // The string points at the caller's text, with nothing copied, so the text must outlive it.
  // Longer text is cut to 0xFFFC bytes, which keeps room for the terminator within MaximumLength:
  // at most 0xFFFE.
  size_t bytes = WideLength(SourceString) * sizeof(WCHAR);
  if (bytes > kMaxUnicodeBytes - sizeof(WCHAR)) bytes = kMaxUnicodeBytes - sizeof(WCHAR);
  DestinationString->Length = static_cast<USHORT>(bytes);
  DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
  DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

VOID RtlInitString(PSTRING DestinationString, PCSZ SourceString) {
  if (SourceString == nullptr) {
    DestinationString->Length = DestinationString->MaximumLength = 0;
    DestinationString->Buffer = nullptr;
    return;
  }
  // Capped at 0xFFFE, so MaximumLength (bytes + 1) is at most 0xFFFF and still fits a USHORT.
  size_t bytes = std::strlen(SourceString);
  if (bytes > 0xFFFE) bytes = 0xFFFE;
  DestinationString->Length = static_cast<USHORT>(bytes);
  DestinationString->MaximumLength = static_cast<USHORT>(bytes + 1);
  DestinationString->Buffer = const_cast<PCHAR>(SourceString);
}

VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString) {
  RtlInitString(DestinationString, SourceString);
}

VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
  // A null source empties the destination but writes no terminator into its buffer.
  if (SourceString == nullptr) {
    DestinationString->Length = 0;
    return;
  }
  // The copy is cut to the destination's capacity. Clearing the low bit keeps whole WCHARs: a
  // MaximumLength of 7 copies 6 bytes.
  USHORT bytes = SourceString->Length < DestinationString->MaximumLength
                     ? SourceString->Length
                     : DestinationString->MaximumLength;
  bytes &= ~static_cast<USHORT>(1);
  std::memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
  DestinationString->Length = bytes;
  // Terminated only when a WCHAR fits after the copied text. A source that fills the buffer
  // exactly is left unterminated, so readers must rely on Length.
  if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength) {
    DestinationString->Buffer[bytes / sizeof(WCHAR)] = 0;
  }
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
  if (Source == nullptr || Source->Length == 0) return STATUS_SUCCESS;
  // Summed in size_t so that two large USHORT lengths cannot wrap before the capacity test.
  size_t total = static_cast<size_t>(Destination->Length) + Source->Length;
  if (total > Destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  // Length is in bytes, so the char cast places the append right after the existing text.
  std::memmove(reinterpret_cast<char*>(Destination->Buffer) + Destination->Length, Source->Buffer,
               Source->Length);
  Destination->Length = static_cast<USHORT>(total);
  if (total + sizeof(WCHAR) <= Destination->MaximumLength)
    Destination->Buffer[total / sizeof(WCHAR)] = 0;
  return STATUS_SUCCESS;
}

// The source is wrapped without copying, so RtlInitUnicodeString's cap also limits it to 0xFFFC
// bytes.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
  if (Source == nullptr) return STATUS_SUCCESS;
  UNICODE_STRING source;
  RtlInitUnicodeString(&source, Source);
  return RtlAppendUnicodeStringToString(Destination, &source);
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
  // The ANSI code page of this system is UTF-8; bytes that are no UTF-8 become U+FFFD.
  std::string text(SourceString->Buffer == nullptr
                       ? ""
                       : std::string(SourceString->Buffer, SourceString->Length));
  // Conversion can change the length. Three UTF-8 bytes for one character become two bytes, and an
  // invalid byte becomes one U+FFFD, so the limit is checked on the UTF-16 result.
  std::u16string wide = Utf8ToUtf16(text);
  size_t bytes = wide.size() * sizeof(WCHAR);
  if (bytes > kMaxUnicodeBytes - sizeof(WCHAR)) return STATUS_INVALID_PARAMETER_2;
  if (AllocateDestinationString) {
    // The extra WCHAR holds the terminator. The buffer belongs to the caller, who releases it with
    // RtlFreeUnicodeString.
    auto* buffer = static_cast<PWSTR>(AllocatePool(PagedPool, bytes + sizeof(WCHAR), kStringTag));
    if (buffer == nullptr) return STATUS_NO_MEMORY;
    DestinationString->Buffer = buffer;
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
  } else if (bytes > DestinationString->MaximumLength) {
    return STATUS_BUFFER_OVERFLOW;
  }
  std::memcpy(DestinationString->Buffer, wide.data(), bytes);
  DestinationString->Length = static_cast<USHORT>(bytes);
  if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength)
    DestinationString->Buffer[wide.size()] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
  // An odd byte Length drops its last byte.
  std::string text = Utf16ToUtf8(SourceString->Buffer, SourceString->Length / sizeof(WCHAR));
  // 0xFFFE keeps text.size() + 1, the allocated MaximumLength, within a USHORT.
  if (text.size() > 0xFFFE) return STATUS_INVALID_PARAMETER_2;
  if (AllocateDestinationString) {
    auto* buffer = static_cast<PCHAR>(AllocatePool(PagedPool, text.size() + 1, kStringTag));
    if (buffer == nullptr) return STATUS_NO_MEMORY;
    DestinationString->Buffer = buffer;
    DestinationString->MaximumLength = static_cast<USHORT>(text.size() + 1);
  } else if (text.size() > DestinationString->MaximumLength) {
    return STATUS_BUFFER_OVERFLOW;
  }
  std::memcpy(DestinationString->Buffer, text.data(), text.size());
  DestinationString->Length = static_cast<USHORT>(text.size());
  // Terminated only when the buffer has a byte after the text.
  if (text.size() < DestinationString->MaximumLength) DestinationString->Buffer[text.size()] = 0;
  return STATUS_SUCCESS;
}

VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
  // Buffer, Length and MaximumLength are cleared even without a buffer, so a second free of the
  // same string does nothing.
  if (UnicodeString->Buffer != nullptr) FreePool(UnicodeString->Buffer, kStringTag, true);
  UnicodeString->Buffer = nullptr;
  UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

VOID RtlFreeAnsiString(PANSI_STRING AnsiString) {
  if (AnsiString->Buffer != nullptr) FreePool(AnsiString->Buffer, kStringTag, true);
  AnsiString->Buffer = nullptr;
  AnsiString->Length = AnsiString->MaximumLength = 0;
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                              BOOLEAN CaseInSensitive) {
  // Different lengths are unequal before any character is read.
  if (String1->Length != String2->Length) return FALSE;
  for (size_t i = 0; i < String1->Length / sizeof(WCHAR); ++i) {
    WCHAR a = String1->Buffer[i];
    WCHAR b = String2->Buffer[i];
    // Only ASCII a to z are folded; other letters must match exactly.
    if (CaseInSensitive) {
      if (a >= 'a' && a <= 'z') a = static_cast<WCHAR>(a - 'a' + 'A');
      if (b >= 'a' && b <= 'z') b = static_cast<WCHAR>(b - 'a' + 'A');
    }
    if (a != b) return FALSE;
  }
  return TRUE;
}

// Returns how many leading bytes match. Identical blocks give Length, and a difference at the
// first byte gives 0.
SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
  const auto* a = static_cast<const unsigned char*>(Source1);
  const auto* b = static_cast<const unsigned char*>(Source2);
  SIZE_T i = 0;
  while (i < Length && a[i] == b[i]) ++i;
  return i;
}

// The direct form on REG_DWORD values: an entry's value lands in the ULONG
// that EntryContext points to. A value of another type counts as missing (it
// never lands in a ULONG); with RTL_QUERY_REGISTRY_TYPECHECK it is a type
// mismatch. Query routines and key handles are not offered.
NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                PVOID, PVOID) {
  // Both remaining parameters, the query context and the environment, are ignored.
  if (QueryTable == nullptr || Path == nullptr) return STATUS_INVALID_PARAMETER;
  // RTL_REGISTRY_OPTIONAL only forgives a missing base key, making the whole query succeed with
  // nothing written; it does not cover values or subkeys.
  const bool optional = (RelativeTo & RTL_REGISTRY_OPTIONAL) != 0;
  ULONG base = RelativeTo & ~RTL_REGISTRY_OPTIONAL;
  if (base & RTL_REGISTRY_HANDLE) return STATUS_NOT_SUPPORTED;
  std::string key;
  // The path is converted to UTF-8 for the store. An unknown base or an absolute path outside
  // Machine and User reads as a missing key.
  if (!StoreKeyPath(base, Utf16ToUtf8(Path, WideLength(Path)), &key))
    return STATUS_OBJECT_NAME_NOT_FOUND;
  uint32_t error = halvern::registry::KeyExists(key);
  if (error != 0)
    return optional && error == halvern::kErrorFileNotFound ? STATUS_SUCCESS
                                                            : StatusFromRegistryError(error);
  // current is the key values are read from. TOPKEY and SUBKEY entries change it for the entries
  // that follow.
  std::string current = key;
  // The table ends at the first entry that has neither a routine nor a name.
  for (PRTL_QUERY_REGISTRY_TABLE entry = QueryTable;
       entry->QueryRoutine != nullptr || entry->Name != nullptr; ++entry) {
    if (entry->Flags & RTL_QUERY_REGISTRY_TOPKEY) current = key;
    if (entry->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
      if (entry->Name == nullptr) return STATUS_INVALID_PARAMETER;
      // A subkey is always taken under the base key, not under an earlier subkey.
      current = key + "\\" + Utf16ToUtf8(entry->Name, WideLength(entry->Name));
      // The existence check fails the query at once, even when the base key was optional.
      error = halvern::registry::KeyExists(current);
      if (error != 0) return StatusFromRegistryError(error);
      continue;
    }
    // Only the direct form is served, and it needs a name and a place to store the value.
    if (entry->QueryRoutine != nullptr || !(entry->Flags & RTL_QUERY_REGISTRY_DIRECT) ||
        entry->Name == nullptr || entry->EntryContext == nullptr) {
      return STATUS_NOT_SUPPORTED;
    }
    halvern::registry::Value value;
    error = halvern::registry::QueryValue(
        current, Utf16ToUtf8(entry->Name, WideLength(entry->Name)), &value);
    // A missing value is handled below; any other store error stops the query, and values already
    // written stay written.
    if (error != 0 && error != halvern::kErrorFileNotFound) return StatusFromRegistryError(error);
    bool found = error == 0;
    if (found && (entry->Flags & RTL_QUERY_REGISTRY_TYPECHECK)) {
      // The expected type sits in the high bits of DefaultType: a REG_DWORD check passes REG_DWORD
      // shifted left by RTL_QUERY_REGISTRY_TYPECHECK_SHIFT.
      ULONG expected = entry->DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
      if (value.type != expected) return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // The data must be exactly four bytes; a REG_DWORD of another size is treated like a missing
    // value.
    if (found && value.type == REG_DWORD && value.data.size() == sizeof(ULONG)) {
      std::memcpy(entry->EntryContext, value.data.data(), sizeof(ULONG));
      continue;
    }
    // From here on, the value is missing, of another type, or of the wrong size.
    if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Only the low 24 bits give the default's type, so type-check bits in the high byte do not
    // keep a REG_DWORD default from applying. With no usable default, EntryContext keeps whatever
    // the caller put there.
    ULONG defaultType = entry->DefaultType & 0x00FFFFFF;
    if (defaultType == REG_DWORD && entry->DefaultData != nullptr) {
      std::memcpy(entry->EntryContext, entry->DefaultData, sizeof(ULONG));
    }
  }
  return STATUS_SUCCESS;
}

ULONG RtlNtStatusToDosError(NTSTATUS Status) { return halvern::nt::StatusToWin32Error(Status); }

}  // extern "C"

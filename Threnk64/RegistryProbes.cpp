// The registry probes. Each opens its key under HKEY_LOCAL_MACHINE, reads at
// most its one value and closes the key; whatever fails leaves the record as it
// was.
#include <new>

#include "VersionProbe.h"

namespace {

const CHAR kCurrentVersionKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const CHAR kProductOptionsKey[] = "System\\CurrentControlSet\\Control\\ProductOptions";

CHAR Upper(CHAR c) { return (c >= 'a' && c <= 'z') ? static_cast<CHAR>(c - 'a' + 'A') : c; }

// Registry data taken as text (up to its first zero or the end of what was read)
// equals the literal, letters compared without regard to case.
bool TextEquals(const BYTE* data, DWORD length, const CHAR* literal) {
  DWORD i = 0;
  for (; i < length && data[i] != 0; ++i) {
    if (literal[i] == '\0' || Upper(static_cast<CHAR>(data[i])) != Upper(literal[i])) return false;
  }
  return literal[i] == '\0';
}

// Reads one value of at most sizeof buffer bytes; false when the key does not
// open or the value cannot be read whole.
template <DWORD Size>
bool ReadValue(const CHAR* keyName, REGSAM access, const CHAR* valueName, BYTE (&buffer)[Size],
               DWORD* length, DWORD* type = NULL) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyName, 0, access, &key) != ERROR_SUCCESS) return false;
  *length = Size;
  bool read = RegQueryValueExA(key, valueName, NULL, type, buffer, length) == ERROR_SUCCESS;
  RegCloseKey(key);
  return read;
}

// A little-endian number of at most 4 bytes, read over a preset.
DWORD ReadNumber(const CHAR* keyName, const CHAR* valueName, DWORD preset) {
  BYTE bytes[4] = {static_cast<BYTE>(preset), static_cast<BYTE>(preset >> 8),
                   static_cast<BYTE>(preset >> 16), static_cast<BYTE>(preset >> 24)};
  DWORD length;
  // A failed read may have scribbled on the buffer; the preset stands then.
  if (!ReadValue(keyName, KEY_READ, valueName, bytes, &length)) return preset;
  return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<DWORD>(bytes[3]) << 24);
}

}  // namespace

void VersionProbe::ProbeNt4ServicePack6a(VersionRecord& record) {
  if (record.underlyingMajor != 4 || record.underlyingServicePackMajor != 6) return;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009", 0,
                    KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return;
  }
  record.underlyingServicePackMinor = 1;
  record.emulatedServicePackMinor = 1;
  RegCloseKey(key);
}

void VersionProbe::ProbeSubVersionNumber(VersionRecord& record) {
  if (record.underlyingMajor != 5 || record.underlyingMinor == 0 ||
      record.underlyingServicePackMajor != 1) {
    return;
  }
  BYTE buffer[1024];
  DWORD length;
  if (!ReadValue(kCurrentVersionKey, KEY_QUERY_VALUE, "SubVersionNumber", buffer, &length)) return;
  if (TextEquals(buffer, length, "a")) {
    record.underlyingServicePackMinor = 1;
    record.emulatedServicePackMinor = 1;
  }
}

void VersionProbe::ProbeCurrentType(VersionRecord& record) {
  static const struct {
    const CHAR* text;
    DWORD flag;
  } kTypes[] = {
      {"Uniprocessor Free", SuiteUniprocessorFree},
      {"Uniprocessor Checked", SuiteUniprocessorChecked},
      {"Multiprocessor Free", SuiteMultiprocessorFree},
      {"Multiprocessor Checked", SuiteMultiprocessorChecked},
  };
  BYTE buffer[1024];
  DWORD length;
  if (!ReadValue(kCurrentVersionKey, KEY_QUERY_VALUE, "CurrentType", buffer, &length)) return;
  for (const auto& type : kTypes) {
    if (TextEquals(buffer, length, type.text)) {
      record.suiteFlags |= type.flag;
      return;
    }
  }
}

void VersionProbe::ProbeProductType(VersionRecord& record, bool flagsOnly) {
  BYTE buffer[1024];
  DWORD length;
  if (!ReadValue(kProductOptionsKey, KEY_READ, "ProductType", buffer, &length)) return;
  if (flagsOnly) {
    if (TextEquals(buffer, length, "LANMANNT")) {
      record.suiteFlags |= SuiteLanmanNt;
    } else if (TextEquals(buffer, length, "LANSECNT")) {
      record.suiteFlags |= SuiteLansecNt;
    }
    return;
  }
  if (TextEquals(buffer, length, "LANMANNT")) {
    record.productType = ProductDomainController;
    record.suiteFlags |= SuiteLanmanNt;
  } else if (TextEquals(buffer, length, "SERVERNT")) {
    record.productType = ProductServer;
  } else if (TextEquals(buffer, length, "LANSECNT")) {
    record.productType = ProductDomainController;
    record.suiteFlags |= SuiteLansecNt;
  } else if (TextEquals(buffer, length, "WinNT")) {
    record.productType = ProductWorkstation;
  }
}

void VersionProbe::ProbeProductSuite(VersionRecord& record) {
  static const struct {
    const CHAR* text;
    DWORD flag;
  } kSuites[] = {
      {"Terminal Server", SuiteTerminal},
      {"SBS", SuiteSmallBusiness},
      {"Small Business", SuiteSmallBusiness},
      {"Enterprise", SuiteEnterprise},
      {"Personal", SuitePersonal},
  };
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductOptionsKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return;
  DWORD size = 0;
  DWORD type = REG_NONE;
  if (RegQueryValueExA(key, "ProductSuite", NULL, &type, NULL, &size) == ERROR_SUCCESS &&
      size != 0) {
    // One zero byte more than the value, so that an entry without its own zero
    // still ends inside the buffer.
    // Without memory for the list the suite flags stay as they are, like any
    // other registry value that cannot be read.
    BYTE* list = new (std::nothrow) BYTE[size + 1];
    if (list != NULL) {
      DWORD length = size;
      if (RegQueryValueExA(key, "ProductSuite", NULL, &type, list, &length) == ERROR_SUCCESS &&
          type == REG_MULTI_SZ) {
        list[length] = 0;
        DWORD at = 0;
        while (at < length) {
          const CHAR* entry = reinterpret_cast<const CHAR*>(list + at);
          int entryLength = lstrlenA(entry);
          if (entryLength == 0) break;
          for (const auto& suite : kSuites) {
            if (TextEquals(list + at, static_cast<DWORD>(entryLength), suite.text)) {
              record.suiteFlags |= suite.flag;
              break;
            }
          }
          at += static_cast<DWORD>(entryLength) + 1;
        }
      }
      delete[] list;
    }
  }
  RegCloseKey(key);
}

void VersionProbe::ProbeTerminalServerMode(VersionRecord& record) {
  if (ReadNumber("System\\CurrentControlSet\\Control\\Terminal Server", "TSAppCompat", 1) == 0) {
    record.suiteFlags |= SuiteSingleUserTerminal;
  }
}

void VersionProbe::ProbeMediaCenter(VersionRecord& record) {
  if (ReadNumber("System\\WPA\\MediaCenter", "Installed", 0) != 0)
    record.suiteFlags |= SuiteMediaCenter;
}

WORD VersionProbe::ServicePackFromRegistry() {
  BYTE buffer[128];
  DWORD length;
  DWORD type = REG_NONE;
  if (!ReadValue("Software\\Microsoft\\Windows NT\\CurrentVersion", KEY_READ, "CSDVersion", buffer,
                 &length, &type)) {
    return 0;
  }
  if (type == REG_SZ) {
    CHAR text[129];
    DWORD i = 0;
    for (; i < length && buffer[i] != 0; ++i) text[i] = static_cast<CHAR>(buffer[i]);
    text[i] = '\0';
    return ServicePackFromText(text);
  }
  if (type == REG_DWORD) return length >= 2 ? buffer[1] : 0;
  return 0;
}

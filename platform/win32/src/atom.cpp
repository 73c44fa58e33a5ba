// Global atoms: one table for all processes of a user, the file "atoms" of the
// session directory, read and replaced whole under a lock. Lines are
// "<number hex> <references> <name, %XX for blanks, '%' and control bytes>".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "handles.h"
#include "session.h"
#include "session_files.h"

namespace halvern::win32 {
namespace {

constexpr char kTable[] = "atoms";
constexpr char kLock[] = "atoms.lock";
constexpr unsigned kFirstAtom = 0xC000;
constexpr unsigned kLastAtom = 0xFFFF;
constexpr size_t kLongestName = 255;

struct Entry {
  std::string name;
  unsigned long references = 0;
};
using Table = std::map<unsigned, Entry>;

std::string Folded(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string Escaped(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c <= ' ' || c == '%' || c == 0x7F) {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Unescaped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::strtoul(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Reads the table; a missing file is an empty table.
bool Load(int directory, Table* table) {
  int fd = openat(directory, kTable, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT;
  std::string all;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<size_t>(n));
  close(fd);
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(start, end - start);
    start = end + 1;
    unsigned number = 0;
    unsigned long references = 0;
    int used = 0;
    if (sscanf(line.c_str(), "%x %lu %n", &number, &references, &used) < 2 || used <= 0) continue;
    if (number < kFirstAtom || number > kLastAtom || references == 0) continue;
    (*table)[number] = Entry{Unescaped(line.substr(static_cast<size_t>(used))), references};
  }
  return true;
}

// Replaces the table file whole: a new file renamed over the old one.
bool Store(int directory, const Table& table) {
  std::string text;
  for (const auto& [number, entry] : table) {
    char head[32];
    snprintf(head, sizeof head, "%04X %lu ", number, entry.references);
    text += head + Escaped(entry.name) + "\n";
  }
  const char* temporary = "atoms.new";
  int fd =
      openat(directory, temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      unlinkat(directory, temporary, 0);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  return renameat(directory, temporary, directory, kTable) == 0;
}

// The session directory, with the last error set when there is none.
int Directory() {
  unsigned long error = 0;
  int directory = SessionDirectory(nullptr, &error);
  if (directory < 0) SetLastError(error);
  return directory;
}

// An integer atom's number from "#n" (decimal); 0 when the text is not one,
// and -1 when it is one out of range.
long IntegerAtom(const char* text) {
  if (text[0] != '#' || text[1] == '\0') return 0;
  unsigned long value = 0;
  for (const char* p = text + 1; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    value = value * 10 + static_cast<unsigned long>(*p - '0');
    if (value >= kFirstAtom) return -1;
  }
  return value == 0 ? -1 : static_cast<long>(value);
}

}  // namespace
}  // namespace halvern::win32

using namespace halvern::win32;

extern "C" {

ATOM WINAPI GlobalAddAtomA(LPCSTR lpString) {
  uintptr_t asNumber = reinterpret_cast<uintptr_t>(lpString);
  if (asNumber < 0x10000) {
    if (asNumber == 0 || asNumber >= kFirstAtom) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<ATOM>(asNumber);
  }
  size_t length = strlen(lpString);
  if (length == 0 || length > kLongestName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  long integer = IntegerAtom(lpString);
  if (integer != 0) {
    if (integer < 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<ATOM>(integer);
  }
  int directory = Directory();
  if (directory < 0) return 0;
  SessionLock lock(directory, kLock);
  Table table;
  if (!lock.ok() || !Load(directory, &table)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  std::string name(lpString, length);
  std::string folded = Folded(name);
  for (auto& [number, entry] : table) {
    if (Folded(entry.name) == folded) {
      ++entry.references;
      if (!Store(directory, table)) {
        SetLastError(ErrorFromErrno(errno));
        return 0;
      }
      SetLastError(ERROR_SUCCESS);
      return static_cast<ATOM>(number);
    }
  }
  // The lowest free number.
  unsigned number = kFirstAtom;
  for (const auto& [used, entry] : table) {
    if (used != number) break;
    ++number;
  }
  if (number > kLastAtom) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  table[number] = Entry{name, 1};
  if (!Store(directory, table)) {
    SetLastError(ErrorFromErrno(errno));
    return 0;
  }
  SetLastError(ERROR_SUCCESS);
  return static_cast<ATOM>(number);
}

UINT WINAPI GlobalGetAtomNameA(ATOM nAtom, LPSTR lpBuffer, int nSize) {
  if (lpBuffer == nullptr || nSize <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string name;
  if (nAtom == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (nAtom < kFirstAtom) {
    name = "#" + std::to_string(nAtom);
  } else {
    int directory = Directory();
    if (directory < 0) return 0;
    SessionLock lock(directory, kLock, false);
    Table table;
    if (!lock.ok() || !Load(directory, &table)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
    auto it = table.find(nAtom);
    if (it == table.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
    name = it->second.name;
  }
  size_t copied =
      name.size() < static_cast<size_t>(nSize) ? name.size() : static_cast<size_t>(nSize) - 1;
  memcpy(lpBuffer, name.data(), copied);
  lpBuffer[copied] = '\0';
  SetLastError(ERROR_SUCCESS);
  return static_cast<UINT>(copied);
}

ATOM WINAPI GlobalDeleteAtom(ATOM nAtom) {
  if (nAtom == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nAtom;
  }
  if (nAtom < kFirstAtom) return 0;  // integer atoms are not stored
  int directory = Directory();
  if (directory < 0) return nAtom;
  SessionLock lock(directory, kLock);
  Table table;
  if (!lock.ok() || !Load(directory, &table)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nAtom;
  }
  auto it = table.find(nAtom);
  if (it == table.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nAtom;
  }
  if (--it->second.references == 0) table.erase(it);
  if (!Store(directory, table)) {
    SetLastError(ErrorFromErrno(errno));
    return nAtom;
  }
  return 0;
}

}  // extern "C"

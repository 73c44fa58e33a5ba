// Run key values as XDG autostart entries.
#include "run_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "halvern/system_root.h"
#include "handles.h"
#include "program_search.h"

namespace halvern::win32 {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string LowerText(std::string s) {
  for (char& c : s) c = Lower(c);
  return s;
}

// Value names are case-insensitive: one file name per name, whatever its case.
std::string FileNameOf(const std::string& valueName) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string lower = LowerText(valueName);
  std::string escaped;
  for (unsigned char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      escaped.push_back(static_cast<char>(c));
    } else {
      escaped.push_back('%');
      escaped.push_back(kHex[c >> 4]);
      escaped.push_back(kHex[c & 15]);
    }
  }
  if (escaped.size() > 180) {
    // Long names: a prefix and a hash of the whole name keep within NAME_MAX.
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : lower) hash = (hash ^ c) * 1099511628211ull;
    char tail[24];
    std::snprintf(tail, sizeof tail, "-%016llx", static_cast<unsigned long long>(hash));
    escaped = escaped.substr(0, 150) + tail;
  }
  return "halvern-run-" + escaped + ".desktop";
}

// A string value of a desktop entry.
std::string EntryValue(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else if (c == ' ' && i == 0)
      out += "\\s";
    else
      out.push_back(c);
  }
  return out;
}

// One argument of Exec, quoted: ", `, $ and \ escaped inside the quotes and % as
// %%; the string escape of the value comes on top (EntryValue).
std::string ExecArgument(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool HasLineEnd(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// An entry runs its program at every user's logon: only a program that no one
// but root can change may have one. The real file (links followed) and every
// directory above it must be root's and writable by no group and no others; a
// sticky world-writable directory such as /tmp counts as changeable, since
// anyone may put a name in it. Answers the real path, which the entry runs.
DWORD OnlyRootCanChange(const std::string& program, std::string* real) {
  char resolved[PATH_MAX];
  if (realpath(program.c_str(), resolved) == nullptr) return ErrorFromErrno(errno);
  const std::string path = resolved;
  for (std::string part = path;;) {
    struct stat st {};
    if (stat(part.c_str(), &st) != 0) return ErrorFromErrno(errno);
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return ERROR_ACCESS_DENIED;
    if (part == "/") break;
    const size_t slash = part.rfind('/');
    part = slash == 0 ? std::string("/") : part.substr(0, slash);
  }
  *real = path;
  return ERROR_SUCCESS;
}

}  // namespace

bool IsRunKey(const std::string& keyPath) {
  static const char* const kParts[] = {"software", "microsoft", "windows", "currentversion", "run"};
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= keyPath.size()) {
    size_t end = keyPath.find('\\', start);
    if (end == std::string::npos) end = keyPath.size();
    if (end > start) parts.push_back(LowerText(keyPath.substr(start, end - start)));
    start = end + 1;
  }
  if (parts.size() != 6 || (parts[0] != "hkey_local_machine" && parts[0] != "hklm")) return false;
  for (size_t i = 0; i < 5; ++i)
    if (parts[i + 1] != kParts[i]) return false;
  return true;
}

std::string AutostartFileOf(const std::string& valueName) {
  return halvern::AutostartDirectory() + "/" + FileNameOf(valueName);
}

DWORD MakeAutostartEntry(const std::string& valueName, uint32_t type,
                         const std::vector<uint8_t>& data, AutostartEntry* out) {
  out->file = AutostartFileOf(valueName);
  out->content.clear();
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_SUCCESS;
  std::string commandLine(data.begin(), data.end());
  size_t nul = commandLine.find('\0');
  if (nul != std::string::npos) commandLine.resize(nul);
  // A command line that names no program here, or that an entry cannot hold,
  // runs nothing at logon: no entry (and none left from before).
  if (HasLineEnd(commandLine) || HasLineEnd(valueName)) return ERROR_SUCCESS;
  ProgramCommand command;
  if (FindCommandProgram(commandLine, &command) != ERROR_SUCCESS) return ERROR_SUCCESS;
  std::string program;
  if (DWORD rc = OnlyRootCanChange(command.program, &program)) return rc;
  std::string exec = ExecArgument(program);
  for (size_t i = 1; i < command.arguments.size(); ++i)
    exec += " " + ExecArgument(command.arguments[i]);
  out->content =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=" +
      EntryValue(valueName) +
      "\n"
      "Exec=" +
      EntryValue(exec) +
      "\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "X-Halvern-Run-Value=" +
      EntryValue(valueName) + "\n";
  return ERROR_SUCCESS;
}

DWORD ApplyAutostartEntry(const AutostartEntry& entry) {
  if (entry.content.empty()) {
    if (unlink(entry.file.c_str()) != 0 && errno != ENOENT) return ErrorFromErrno(errno);
    return ERROR_SUCCESS;
  }
  // The directory and those above it, as the system has them.
  const std::string directory = entry.file.substr(0, entry.file.rfind('/'));
  for (size_t slash = 1; slash != std::string::npos;) {
    slash = directory.find('/', slash + 1);
    std::string part = directory.substr(0, slash);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return ErrorFromErrno(errno);
  }
  const std::string temporary = entry.file + ".new";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return ErrorFromErrno(errno);
  size_t done = 0;
  while (done < entry.content.size()) {
    ssize_t n = write(fd, entry.content.data() + done, entry.content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  int saved = errno;
  bool written = done == entry.content.size() && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  if (!written) saved = errno;
  close(fd);
  if (!written || rename(temporary.c_str(), entry.file.c_str()) != 0) {
    if (written) saved = errno;
    unlink(temporary.c_str());
    return saved != 0 ? ErrorFromErrno(saved) : ERROR_WRITE_PROTECT;
  }
  return ERROR_SUCCESS;
}

}  // namespace halvern::win32

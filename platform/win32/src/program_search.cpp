// The program a Windows command line starts, found on this machine.
#include "program_search.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "handles.h"

namespace halvern::win32 {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool EndsWithExe(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return tail == ".exe";
}

bool HasExtension(const std::string& name) {
  size_t slash = name.find_last_of("/\\");
  size_t dot = name.find_last_of('.');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

// The forms of a name tried at each place.
std::vector<std::string> Forms(const std::string& name) {
  if (EndsWithExe(name)) return {name, name.substr(0, name.size() - 4)};
  if (!HasExtension(name)) return {name, name + ".exe"};
  return {name};
}

bool IsProgram(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

bool HasDirectoryPart(const std::string& name) {
  return name.find_first_of("/\\") != std::string::npos ||
         (name.size() >= 2 && name[1] == ':' &&
          ((name[0] | 0x20) >= 'a' && (name[0] | 0x20) <= 'z'));
}

std::string OwnDirectory() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::string();
  std::string path(self, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

// The arguments after the program, by the rules of the C runtime.
void SplitArguments(std::string_view text, size_t i, std::vector<std::string>* out) {
  const size_t n = text.size();
  for (;;) {
    while (i < n && IsBlank(text[i])) ++i;
    if (i >= n) return;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || !IsBlank(text[i]))) {
      if (text[i] == '\\') {
        size_t slashes = 0;
        while (i < n && text[i] == '\\') ++slashes, ++i;
        if (i < n && text[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
        continue;
      }
      if (text[i] == '"') {
        if (quoted && i + 1 < n && text[i + 1] == '"') {  // "" inside quotes: one quote
          arg.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(text[i++]);
    }
    out->push_back(std::move(arg));
  }
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view commandLine) {
  std::vector<std::string> out;
  size_t i = 0;
  const size_t n = commandLine.size();
  while (i < n && IsBlank(commandLine[i])) ++i;
  if (i >= n) return out;
  // The program: quotes group and are dropped, backslashes are literal.
  std::string program;
  bool quoted = false;
  while (i < n && (quoted || !IsBlank(commandLine[i]))) {
    if (commandLine[i] == '"')
      quoted = !quoted;
    else
      program.push_back(commandLine[i]);
    ++i;
  }
  out.push_back(std::move(program));
  SplitArguments(commandLine, i, &out);
  return out;
}

std::string LocalProgramPath(const std::string& windowsPath) {
  std::string local;
  if (LocalPath(windowsPath.c_str(), &local) != 0) local = windowsPath;
  for (char& c : local)
    if (c == '\\') c = '/';
  return local;
}

DWORD FindProgram(const std::string& name, std::string* path) {
  if (name.empty()) return ERROR_FILE_NOT_FOUND;
  if (HasDirectoryPart(name)) {
    std::string local;
    DWORD error = LocalPath(name.c_str(), &local);
    if (error != 0) return error;
    for (char& c : local)
      if (c == '\\') c = '/';
    for (const std::string& form : Forms(local)) {
      if (IsProgram(form)) {
        *path = form;
        return ERROR_SUCCESS;
      }
    }
    size_t slash = local.rfind('/');
    std::string directory =
        slash == std::string::npos ? "." : local.substr(0, slash == 0 ? 1 : slash);
    struct stat st {};
    return stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND
                                                                    : ERROR_PATH_NOT_FOUND;
  }
  std::vector<std::string> places;
  std::string own = OwnDirectory();
  if (!own.empty()) places.push_back(own);
  if (const char* search = std::getenv("PATH")) {
    std::string_view list(search);
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string_view::npos) end = list.size();
      if (end > start) places.emplace_back(list.substr(start, end - start));
      start = end + 1;
    }
  }
  for (const std::string& place : places) {
    for (const std::string& form : Forms(name)) {
      std::string candidate = place + (place.back() == '/' ? "" : "/") + form;
      if (IsProgram(candidate)) {
        *path = candidate;
        return ERROR_SUCCESS;
      }
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

DWORD FindCommandProgram(std::string_view commandLine, ProgramCommand* out) {
  std::vector<std::string> words = SplitCommandLine(commandLine);
  if (words.empty()) return ERROR_FILE_NOT_FOUND;
  const size_t n = commandLine.size();
  size_t i = 0;
  while (i < n && IsBlank(commandLine[i])) ++i;
  size_t end = i;
  while (end < n && !IsBlank(commandLine[end])) ++end;
  std::string path;
  if (commandLine.substr(i, end - i).find('"') != std::string_view::npos) {
    // A quoted program is exactly what the quotes hold.
    DWORD error = FindProgram(words[0], &path);
    if (error != ERROR_SUCCESS) return error;
    out->program = path;
    out->arguments = std::move(words);
    return ERROR_SUCCESS;
  }
  // An unquoted program path may hold blanks: the runs of words up to the first
  // quoted one, and the longest that names a program wins, so that a program at
  // a shorter prefix ("C:\Program" for "C:\Program Files\a.exe") never runs
  // in place of the one the line names.
  std::vector<size_t> runEnds = {end};
  for (;;) {
    size_t next = end;
    while (next < n && IsBlank(commandLine[next])) ++next;
    size_t wordEnd = next;
    while (wordEnd < n && !IsBlank(commandLine[wordEnd])) ++wordEnd;
    if (next >= n || commandLine.substr(next, wordEnd - next).find('"') != std::string_view::npos)
      break;
    end = wordEnd;
    runEnds.push_back(end);
  }
  DWORD error = ERROR_FILE_NOT_FOUND;
  for (auto run = runEnds.rbegin(); run != runEnds.rend(); ++run) {
    std::string name(commandLine.substr(i, *run - i));
    DWORD found = FindProgram(name, &path);
    if (found == ERROR_SUCCESS) {
      out->program = path;
      out->arguments = {name};
      SplitArguments(commandLine, *run, &out->arguments);
      return ERROR_SUCCESS;
    }
    error = found;  // the first word's, once every longer run has failed
  }
  return error;
}

}  // namespace halvern::win32

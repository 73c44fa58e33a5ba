// ShellExecuteA: an address goes to the desktop's default handler, xdg-open,
// started with an argument vector (no shell sees the address) and not waited
// for; a thread of its own reaps it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <cerrno>
#include <string>
#include <thread>

extern char** environ;

namespace {

bool EqualNoCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a + 32) : *a;
    char y = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b + 32) : *b;
    if (x != y) return false;
  }
  return *a == *b;
}

bool StartsWithNoCase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    char x = *text >= 'A' && *text <= 'Z' ? static_cast<char>(*text + 32) : *text;
    if (x != *prefix) return false;
  }
  return true;
}

// A local web page as an address: "file://" and the absolute path of a regular
// HTML file that nobody may execute (the installed help, say). Other files and
// programs are not opened this way.
bool IsLocalDocument(const char* target) {
  if (!StartsWithNoCase(target, "file:///")) return false;
  const std::string path(target + 7);
  if (path.find("%") != std::string::npos) return false;  // no escapes: the path as it stands
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
  const std::string extension = path.substr(dot);
  if (!EqualNoCase(extension.c_str(), ".html") && !EqualNoCase(extension.c_str(), ".htm"))
    return false;
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         (status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0;
}

// A web or mail address: a known scheme, something after it, no control
// characters, or a local document. Anything else (a program, an option) is not
// handed on.
bool IsAddress(const char* target) {
  if (IsLocalDocument(target)) return true;
  static const char* const kSchemes[] = {"http://", "https://", "mailto:"};
  bool known = false;
  size_t schemeLength = 0;
  for (const char* scheme : kSchemes) {
    if (StartsWithNoCase(target, scheme)) {
      known = true;
      schemeLength = std::char_traits<char>::length(scheme);
      break;
    }
  }
  if (!known || target[schemeLength] == '\0') return false;
  for (const char* p = target; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

HINSTANCE Result(INT_PTR value) { return reinterpret_cast<HINSTANCE>(value); }

}  // namespace

extern "C" HINSTANCE WINAPI ShellExecuteA(HWND hwnd, LPCSTR lpOperation, LPCSTR lpFile,
                                          LPCSTR lpParameters, LPCSTR lpDirectory, INT nShowCmd) {
  (void)hwnd;
  (void)lpParameters;
  (void)lpDirectory;
  (void)nShowCmd;
  if (lpOperation != nullptr && lpOperation[0] != '\0' && !EqualNoCase(lpOperation, "open")) {
    SetLastError(ERROR_NO_ASSOCIATION);
    return Result(SE_ERR_NOASSOC);
  }
  if (lpFile == nullptr || !IsAddress(lpFile)) {
    SetLastError(ERROR_NO_ASSOCIATION);
    return Result(SE_ERR_NOASSOC);
  }
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return Result(SE_ERR_OOM);
  }
  // Standard input from nowhere; no other descriptor of ours.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string target(lpFile);
  char program[] = "xdg-open";
  char* argv[] = {program, target.data(), nullptr};
  pid_t child = -1;
  int rc = posix_spawnp(&child, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    SetLastError(rc == ENOENT || rc == EACCES ? ERROR_NO_ASSOCIATION : ERROR_NOT_ENOUGH_MEMORY);
    return Result(rc == ENOENT || rc == EACCES ? SE_ERR_NOASSOC : SE_ERR_OOM);
  }
  try {
    std::thread([child] {
      int status = 0;
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread: the handler is left to be reaped when this process ends.
  }
  return Result(42);
}

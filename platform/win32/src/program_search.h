#pragma once
// How a Windows command line names its program on this machine, as
// CreateProcessA finds it without an application name, and as the Run key's
// autostart entries resolve it.
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace halvern::win32 {

// The arguments of a command line by the Windows rules: blanks and tabs
// separate; double quotes group (a pair of quotes inside a quoted run is one
// quote); 2n backslashes before a quote are n backslashes and the quote counts,
// 2n+1 are n and a literal quote; other backslashes are literal. The first
// argument (the program) ends at the first blank or tab outside quotes, and a
// backslash in it is always literal.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

// This machine's path for a Windows program path: "X:\..." lies on drive X's
// mount point, backslashes are directory separators.
std::string LocalProgramPath(const std::string& windowsPath);

// The program a name (the first argument of a command line) names. A name with
// a directory part is taken as that path; a bare name is looked for in the
// calling program's own directory, then in each directory of PATH. At each
// place the name is tried as written and, when it has no extension, with
// ".exe"; a name ending in ".exe" is also tried without it. Only regular files
// that may be executed count. ERROR_FILE_NOT_FOUND when there is none,
// ERROR_PATH_NOT_FOUND when the directory of a path does not exist, or the
// error of a drive that cannot be entered.
DWORD FindProgram(const std::string& name, std::string* path);

// The program and arguments of a whole command line. An unquoted program path
// may itself hold blanks ("C:\Program Files\a.exe -x"): the longest run of
// words that names a program wins (Windows takes the shortest, which lets a
// program planted at "C:\Program" run instead). arguments[0] is the program's
// name as written.
struct ProgramCommand {
  std::string program;                 // this machine's path of the program
  std::vector<std::string> arguments;  // argv, the name as written first
};
DWORD FindCommandProgram(std::string_view commandLine, ProgramCommand* out);

}  // namespace halvern::win32

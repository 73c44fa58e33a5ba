// How a Windows command line names its program here: the splitting rules, the
// places searched, ".exe" optional, unquoted paths with blanks.
#include "program_search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "halvern_test/scratch.h"

using halvern::win32::FindCommandProgram;
using halvern::win32::FindProgram;
using halvern::win32::ProgramCommand;
using halvern::win32::SplitCommandLine;

namespace {

// One line to split, named for the trace, with the exact words expected.
struct SplitCase {
  const char* name;
  const char* line;
  std::vector<std::string> args;
};

TEST(SplitCommandLine, WindowsRules) {
  // The first word follows its own rules: backslashes stay literal and a quote only toggles
  // whether blanks are text, so C:\a" b"\x.exe keeps its blank. In later words, 2n backslashes
  // before a quote give n backslashes and the quote opens or closes. 2n+1 backslashes give n
  // backslashes and a literal quote, so a\\\"b reads a\"b and a\\"b c" reads a\b c.
  const SplitCase cases[] = {
      {"plain words", "prog a b", {"prog", "a", "b"}},
      {"blanks and tabs", "  prog \t a   b  ", {"prog", "a", "b"}},
      {"quoted program",
       "\"C:\\Program Files\\x.exe\" -auto",
       {"C:\\Program Files\\x.exe", "-auto"}},
      {"program backslashes literal", "C:\\dir\\x.exe\\ y", {"C:\\dir\\x.exe\\", "y"}},
      {"program quote mid-word", "C:\\a\" b\"\\x.exe z", {"C:\\a b\\x.exe", "z"}},
      {"quoted argument", "p \"a b\" c", {"p", "a b", "c"}},
      {"odd backslashes before a quote", "p a\\\\\\\"b", {"p", "a\\\"b"}},
      {"even backslashes before a quote", "p a\\\\\"b c\"", {"p", "a\\b c"}},
      {"backslashes elsewhere", "p a\\b\\\\c", {"p", "a\\b\\\\c"}},
      {"empty quoted argument", "p \"\" x", {"p", "", "x"}},
      {"doubled quote inside quotes", "p \"a\"\"b\"", {"p", "a\"b"}},
      {"unclosed quote runs to the end", "p \"a b", {"p", "a b"}},
      {"nothing", "   ", {}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SplitCommandLine(c.line), c.args);
  }
}

class ProgramSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    // PATH and the working directory belong to the whole process, so both are saved here and put
    // back in TearDown; an unset PATH comes back as an empty one.
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "";
    ASSERT_NE(getcwd(savedCwd_, sizeof savedCwd_), nullptr);
  }
  void TearDown() override {
    setenv("PATH", savedPath_.c_str(), 1);
    ASSERT_EQ(chdir(savedCwd_), 0);
  }
  // Creates each directory between dir_ and the file, ignoring ones that already exist, then
  // writes a shell script and sets the given mode.
  std::string Make(const std::string& relative, mode_t mode = 0755) {
    std::string path = dir_.path() + "/" + relative;
    // The search starts one past dir_'s own path, so only directories below it are created.
    for (size_t slash = dir_.path().size() + 1;
         (slash = path.find('/', slash)) != std::string::npos; ++slash)
      mkdir(path.substr(0, slash).c_str(), 0755);
    std::ofstream(path) << "#!/bin/sh\n";
    chmod(path.c_str(), mode);
    return path;
  }
  std::string Own() {
    char self[PATH_MAX];
    // readlink adds no NUL, so the string takes exactly n bytes; an empty result means the path
    // could not be read.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
  }

  halvern::test::ScratchDir dir_{"program-search-"};
  std::string savedPath_;
  char savedCwd_[PATH_MAX];
};

TEST_F(ProgramSearch, BareNamesOnPathWithOrWithoutExe) {
  const std::string tool = Make("one/tool");
  const std::string windowsTool = Make("two/wtool.exe");
  Make("one/plain.txt", 0644);
  Make("one/notrun", 0644);
  Make("two/notrun");
  mkdir((dir_.path() + "/one/adir").c_str(), 0755);
  // The list puts a missing directory and an empty entry before one and two; neither ends the
  // search.
  setenv("PATH",
         (dir_.path() + "/missing::" + dir_.path() + "/one:" + dir_.path() + "/two").c_str(), 1);
  struct Case {
    const char* name;
    std::string found;
  } cases[] = {
      {"tool", tool},
      {"tool.exe", tool},
      {"TOOL.EXE", ""},  // names are the file system's: case matters
      {"wtool", windowsTool},
      {"wtool.exe", windowsTool},
      {"notrun", dir_.path() + "/two/notrun"},  // not executable in one/, so two/
      {"plain.txt", ""},
      {"adir", ""},
      {"absent", ""},
  };
  // The cases show several rules. A ".exe" may be dropped or added to find the file, and names
  // match with case. Only executable regular files count, so the non-executable notrun in one
  // gives way to the one in two.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "(none)";
    DWORD error = FindProgram(c.name, &path);
    if (c.found.empty()) {
      EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    } else {
      EXPECT_EQ(error, 0u);
      EXPECT_EQ(path, c.found);
    }
  }
}

TEST_F(ProgramSearch, TheCallersOwnDirectoryComesFirst) {
  const std::string own = Own();
  ASSERT_FALSE(own.empty());
  // The test binary's own file name; a script of that name first on PATH must lose to the binary
  // itself.
  const std::string name = own.substr(own.rfind('/') + 1);
  Make("first/" + name);
  setenv("PATH", (dir_.path() + "/first").c_str(), 1);
  std::string path;
  // Asked for with ".exe", which is dropped before matching.
  ASSERT_EQ(FindProgram(name + ".exe", &path), 0u);
  EXPECT_EQ(path, own);
}

TEST_F(ProgramSearch, PathsAreTakenAsGiven) {
  const std::string brimlet = Make("app dir/Brimlet");
  // An empty PATH and a chdir into dir_ leave only the path as given, resolved from the working
  // directory when relative.
  setenv("PATH", "", 1);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  struct Case {
    const char* name;
    std::string windowsName;
    DWORD error;
  } cases[] = {
      {"absolute, backslashes", dir_.path() + "\\app dir\\Brimlet.exe", 0},
      {"absolute, slashes", dir_.path() + "/app dir/Brimlet", 0},
      {"relative", "app dir\\Brimlet.exe", 0},
      {"missing file", dir_.path() + "\\app dir\\Other.exe", ERROR_FILE_NOT_FOUND},
      {"missing directory", dir_.path() + "\\nowhere\\Brimlet.exe", ERROR_PATH_NOT_FOUND},
  };
  // A missing last component gives ERROR_FILE_NOT_FOUND, a missing directory ERROR_PATH_NOT_FOUND.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    EXPECT_EQ(FindProgram(c.windowsName, &path), c.error);
    if (c.error == 0) {
      // Backslashes become slashes and ".exe" is dropped, so every accepted spelling leads to the
      // same file, which must be executable.
      EXPECT_TRUE(path.ends_with("app dir/Brimlet")) << path;
    }
    if (c.error == 0) {
      EXPECT_EQ(access(path.c_str(), X_OK), 0) << path;
    }
  }
}

TEST_F(ProgramSearch, UnquotedPathsWithBlanks) {
  Make("Program Files/app/Brimlet");
  ProgramCommand command;
  // The unquoted line splits at the blank in "Program Files", and words are joined back until they
  // name a program. The first argument keeps the program text as written, backslash and ".exe"
  // included, while program holds the resolved path.
  ASSERT_EQ(
      FindCommandProgram(dir_.path() + "/Program Files/app\\Brimlet.exe -auto \"x y\"", &command),
      0u);
  EXPECT_EQ(command.program, dir_.path() + "/Program Files/app/Brimlet");
  EXPECT_EQ(
      command.arguments,
      (std::vector<std::string>{dir_.path() + "/Program Files/app\\Brimlet.exe", "-auto", "x y"}));

  // A program planted at a shorter prefix does not run in its place: the
  // longest run of words that names a program wins.
  Make("Program");
  ASSERT_EQ(FindCommandProgram(dir_.path() + "/Program Files/app\\Brimlet.exe -auto", &command),
            0u);
  EXPECT_EQ(command.program, dir_.path() + "/Program Files/app/Brimlet");
  EXPECT_EQ(command.arguments,
            (std::vector<std::string>{dir_.path() + "/Program Files/app\\Brimlet.exe", "-auto"}));

  // A quoted program is exactly what the quotes hold.
  EXPECT_EQ(FindCommandProgram("\"" + dir_.path() + "/Program Files/app/None\" -auto", &command),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // An empty line names no program, which is reported as a missing file.
  EXPECT_EQ(FindCommandProgram("", &command), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace

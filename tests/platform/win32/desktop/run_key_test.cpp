// Values of the Run key as autostart entries: written with the value, removed
// with it, refused with it, and an Exec line that gives back the exact
// arguments. The entries live under the private root's etc/xdg/autostart; the
// programs lie in a directory that only root can change, as an install does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <fstream>
#include <string>
#include <vector>

#include "halvern/registry_store.h"
#include "halvern_test/process.h"
#include "halvern_test/scratch.h"

namespace reg = halvern::registry;

namespace {

// The Run key's path below HKEY_LOCAL_MACHINE, used both through the API and through the registry
// store.
const char kRun[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// The arguments of an Exec line, read back by the rules of the desktop entry
// format: the string escapes first, then quoting, then %% for %.
std::vector<std::string> ExecArguments(const std::string& value) {
  std::string unescaped;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char c = value[++i];
      unescaped.push_back(c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c);
    } else {
      unescaped.push_back(value[i]);
    }
  }
  // Second pass splits on blanks. Inside double quotes a backslash takes the next character
  // literally, and a missing closing quote runs to the end.
  std::vector<std::string> args;
  size_t i = 0;
  while (i < unescaped.size()) {
    if (unescaped[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    if (unescaped[i] == '"') {
      for (++i; i < unescaped.size() && unescaped[i] != '"'; ++i) {
        if (unescaped[i] == '\\' && i + 1 < unescaped.size()) ++i;
        arg.push_back(unescaped[i]);
      }
      // Steps over the closing quote.
      ++i;
    } else {
      while (i < unescaped.size() && unescaped[i] != ' ') arg.push_back(unescaped[i++]);
    }
    // Third pass turns each %% into one %: an Exec of "a b" 100%% reads back as a b and 100%.
    std::string plain;
    for (size_t k = 0; k < arg.size(); ++k) {
      plain.push_back(arg[k]);
      if (arg[k] == '%' && k + 1 < arg.size() && arg[k + 1] == '%') ++k;
    }
    args.push_back(plain);
  }
  return args;
}

std::string Field(const std::string& entry, const std::string& key) {
  // The key must start a line, so the header and text inside other values cannot match; a missing
  // key gives "(missing)".
  size_t at = entry.find("\n" + key + "=");
  if (at == std::string::npos) return "(missing)";
  // Moves past the newline, the key and '=': for "Type", at moves on by 6.
  at += key.size() + 2;
  // With no newline after the value, find returns npos and substr takes the rest of the text.
  return entry.substr(at, entry.find('\n', at) - at);
}

// A program file, its directories made as needed (root's, 0755).
void MakeProgram(const std::string& path, mode_t mode = 0755, uid_t owner = 0, gid_t group = 0) {
  // Ancestors are made from the second character on, so the leading slash never yields an empty
  // name; mkdir failures on existing directories are ignored.
  const std::string directory = path.substr(0, path.rfind('/'));
  for (size_t slash = directory.find('/', 1); slash != std::string::npos;
       slash = directory.find('/', slash + 1))
    mkdir(directory.substr(0, slash).c_str(), 0755);
  mkdir(directory.c_str(), 0755);
  std::ofstream(path) << "#!/bin/sh\n";
  ASSERT_EQ(chown(path.c_str(), owner, group), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

class RunKey : public halvern::test::PrivateRootTest<> {
 protected:
  // SetUp skips when no root-only directory is available. Otherwise it places program_ under it,
  // in a folder whose name has a blank, and opens the Run key for writing and querying.
  void SetUp() override {
    PrivateRootTest::SetUp();
    if (install_.path().empty()) GTEST_SKIP() << install_.why();
    top_ = install_.path();
    program_ = top_ + "/app dir/Brimlet";
    MakeProgram(program_);
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kRun, 0, nullptr, 0, KEY_WRITE | KEY_QUERY_VALUE,
                              nullptr, &run_, nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    // run_ stays null when SetUp skipped or stopped before opening the key.
    if (run_ != nullptr) RegCloseKey(run_);
    PrivateRootTest::TearDown();
  }
  std::string Autostart() const { return root_ + "/etc/xdg/autostart"; }
  LSTATUS SetText(const char* name, const std::string& text, DWORD type = REG_SZ) {
    // The size counts the terminating NUL, which is why Stored gives back the text with a trailing
    // '\0'.
    return RegSetValueExA(run_, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1));
  }
  // Reads the bytes through the registry store itself rather than the open key; "(none)" when the
  // value is absent.
  std::string Stored(const char* name) {
    reg::Value v;
    if (reg::QueryValue(std::string("HKEY_LOCAL_MACHINE\\") + kRun, name, &v) != 0) return "(none)";
    return std::string(v.data.begin(), v.data.end());
  }

  halvern::test::RootOnlyDir install_{"halvern-install-"};
  std::string top_;  // only root can change it
  std::string program_;
  HKEY run_ = nullptr;
};

TEST_F(RunKey, AValueIsAnEntryUntilItIsDeleted) {
  // An unquoted path with a blank and a backslash; Exec must still name the program file itself.
  const std::string data = top_ + "/app dir\\Brimlet.exe -auto";
  ASSERT_EQ(SetText("Tolvane", data), ERROR_SUCCESS);
  // The entry's file name is the value name in lower case.
  const std::string file = Autostart() + "/halvern-run-tolvane.desktop";
  std::string entry = halvern::test::ReadFileText(file);
  ASSERT_FALSE(entry.empty()) << file;
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_EQ(Field(entry, "Type"), "Application");
  EXPECT_EQ(Field(entry, "Name"), "Tolvane");
  EXPECT_EQ(ExecArguments(Field(entry, "Exec")), (std::vector<std::string>{program_, "-auto"}));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "readable by every user";

  // Value names compare without case, so this replaces the same value and rewrites the same file.
  ASSERT_EQ(SetText("TOLVANE", data + " second"), ERROR_SUCCESS)
      << "the same value in another case";
  entry = halvern::test::ReadFileText(file);
  EXPECT_EQ(ExecArguments(Field(entry, "Exec")),
            (std::vector<std::string>{program_, "-auto", "second"}));

  // Deleting in yet another case removes the value and its entry; a second delete finds nothing.
  ASSERT_EQ(RegDeleteValueA(run_, "tolvane"), ERROR_SUCCESS);
  EXPECT_NE(access(file.c_str(), F_OK), 0) << "the entry goes with the value";
  EXPECT_EQ(RegDeleteValueA(run_, "Tolvane"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RunKey, ArgumentsSurviveTheExecLine) {
  // Each of these holds something that the shell, the Exec quoting or its % codes would otherwise
  // act on.
  const std::vector<std::string> tricky = {"a b",         "$HOME",    "`id`", "100%",
                                           "back\\slash", "quote\"d", "%f",   "semi;colon"};
  // Each argument is quoted for the Windows splitter: an inner quote gets a backslash before it,
  // and a backslash not before a quote stays literal.
  std::string line = "\"" + program_ + "\"";
  for (const std::string& arg : tricky) {
    std::string quoted = "\"";
    for (char c : arg) {
      if (c == '"') quoted += "\\";
      quoted.push_back(c);
    }
    line += " " + quoted + "\"";
  }
  ASSERT_EQ(SetText("Odd / Name", line), ERROR_SUCCESS);
  // The file name is the lowered value name with blank and slash percent-encoded as %20 and %2F;
  // Name keeps the original text.
  std::string entry =
      halvern::test::ReadFileText(Autostart() + "/halvern-run-odd%20%2F%20name.desktop");
  ASSERT_FALSE(entry.empty());
  std::vector<std::string> expected = {program_};
  expected.insert(expected.end(), tricky.begin(), tricky.end());
  EXPECT_EQ(ExecArguments(Field(entry, "Exec")), expected);
  EXPECT_EQ(Field(entry, "Name"), "Odd / Name");
}

// A value whose program is not here is stored, as on Windows, but starts
// nothing: no entry, and the entry of the value's earlier text goes.
TEST_F(RunKey, ValuesThatRunNothingHereHaveNoEntry) {
  // Each case first writes a runnable value, so the entry exists before the value is overwritten.
  const std::string file = Autostart() + "/halvern-run-tolvane.desktop";
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"a program that is not there", top_ + "/app dir\\Other.exe -auto"},
      {"a directory that is not there", root_ + "/nowhere\\Brimlet.exe"},
      {"a line end", program_ + " -auto\nrm"},
      {"nothing", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(SetText("Tolvane", program_ + " -auto"), ERROR_SUCCESS);
    ASSERT_EQ(access(file.c_str(), F_OK), 0);
    EXPECT_EQ(SetText("Tolvane", c.data), ERROR_SUCCESS);
    // The data is stored as given, with the NUL SetText adds, even though no entry is made.
    EXPECT_EQ(Stored("Tolvane"), c.data + std::string(1, '\0'));
    EXPECT_NE(access(file.c_str(), F_OK), 0);
  }
}

TEST_F(RunKey, AnEntryThatCannotBeWrittenTakesTheValueBack) {
  // etc/xdg exists but a regular file sits where the autostart directory goes, so writing the
  // entry must fail.
  ASSERT_EQ(mkdir((root_ + "/etc").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root_ + "/etc/xdg").c_str(), 0755), 0);
  std::ofstream(Autostart()) << "not a directory";
  EXPECT_NE(SetText("Tolvane", program_), ERROR_SUCCESS);
  // The failed write leaves no value behind.
  EXPECT_EQ(Stored("Tolvane"), "(none)");
}

TEST_F(RunKey, NonTextsAndOtherKeysMakeNoEntry) {
  ASSERT_EQ(SetText("Tolvane", program_), ERROR_SUCCESS);
  const std::string file = Autostart() + "/halvern-run-tolvane.desktop";
  ASSERT_EQ(access(file.c_str(), F_OK), 0);
  DWORD number = 1;
  // Turning the same value into a REG_DWORD removes the entry its text had made.
  ASSERT_EQ(
      RegSetValueExA(run_, "Tolvane", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4),
      ERROR_SUCCESS);
  EXPECT_NE(access(file.c_str(), F_OK), 0) << "a number runs nothing";

  HKEY other = nullptr;
  // A value in another key, even with the same name and runnable text, makes no file of this name.
  ASSERT_EQ(
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
                      0, nullptr, 0, KEY_WRITE, nullptr, &other, nullptr),
      ERROR_SUCCESS);
  ASSERT_EQ(
      RegSetValueExA(other, "Tolvane", 0, REG_SZ, reinterpret_cast<const BYTE*>(program_.c_str()),
                     static_cast<DWORD>(program_.size() + 1)),
      ERROR_SUCCESS);
  RegCloseKey(other);
  EXPECT_NE(access(file.c_str(), F_OK), 0);
}

// The entry runs at every user's logon: a program that anyone but root could
// change gets none, and its value is refused. An unquoted path with a blank
// never runs a program planted at a shorter prefix of it.
TEST_F(RunKey, OnlyProgramsNoOneButRootCanChangeGetAnEntry) {
  // A uid other than root, owner of the folders and files that must be refused.
  const uid_t other = 65534;
  ASSERT_EQ(mkdir((top_ + "/other").c_str(), 0755), 0);
  ASSERT_EQ(chown((top_ + "/other").c_str(), other, other), 0);
  MakeProgram(top_ + "/other/Brimlet");
  // Owned by root but mode 0775 with that uid as group, so the group can change it.
  MakeProgram(top_ + "/group/Brimlet", 0775, 0, other);
  MakeProgram(top_ + "/shared dir/Brimlet");
  // A program named "shared" owned by the other uid, at the prefix of "shared dir" where an
  // unquoted split could stop first.
  MakeProgram(top_ + "/shared", 0755, other, other);
  MakeProgram(top_ + "/install/Brimlet");
  // As /tmp: sticky and world-writable, anyone may put a name in it.
  ASSERT_EQ(mkdir((top_ + "/sticky").c_str(), 0755), 0);
  // 01777 is the sticky bit plus write for all, so anyone can add a name here.
  ASSERT_EQ(chmod((top_ + "/sticky").c_str(), 01777), 0);
  MakeProgram(top_ + "/sticky/app dir/Brimlet");
  // A link to another user's program. The second link sits in the sticky folder but leads to the
  // root-owned install, and its Exec names that target, not the link.
  ASSERT_EQ(symlink((top_ + "/other/Brimlet").c_str(), (top_ + "/to-other").c_str()), 0);
  ASSERT_EQ(symlink((top_ + "/install/Brimlet").c_str(), (top_ + "/sticky/to-install").c_str()), 0);

  struct Case {
    const char* name;
    std::string data;
    std::vector<std::string> exec;  // empty: refused, no entry
  } cases[] = {
      {"a folder owned by another user", top_ + "/other\\Brimlet.exe -auto", {}},
      {"a group-writable program", top_ + "/group\\Brimlet.exe -auto", {}},
      {"a folder with a blank and a planted prefix",
       top_ + "/shared dir\\Brimlet.exe -auto",
       {top_ + "/shared dir/Brimlet", "-auto"}},
      {"a normal root-owned install",
       "\"" + top_ + "/install\\Brimlet.exe\" -auto",
       {top_ + "/install/Brimlet", "-auto"}},
      {"a folder in a sticky world-writable one",
       "\"" + top_ + "/sticky/app dir\\Brimlet.exe\" -auto",
       {}},
      {"a link to a program in another user's folder", top_ + "/to-other -auto", {}},
      {"a link to a root-owned program runs the program itself",
       top_ + "/sticky/to-install -auto",
       {top_ + "/install/Brimlet", "-auto"}},
  };
  const std::string file = Autostart() + "/halvern-run-tolvane.desktop";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refused values give ERROR_ACCESS_DENIED, are not stored and make no entry; accepted ones
    // write Exec with the resolved program.
    LSTATUS rc = SetText("Tolvane", c.data);
    if (c.exec.empty()) {
      EXPECT_EQ(rc, ERROR_ACCESS_DENIED);
      EXPECT_EQ(Stored("Tolvane"), "(none)");
      EXPECT_NE(access(file.c_str(), F_OK), 0);
    } else {
      EXPECT_EQ(rc, ERROR_SUCCESS);
      EXPECT_EQ(ExecArguments(Field(halvern::test::ReadFileText(file), "Exec")), c.exec);
    }
    // Deleted after each case so the next one starts with no value and no entry.
    RegDeleteValueA(run_, "Tolvane");
  }
}

TEST_F(RunKey, OnlyRootWritesTheRunKey) {
  // Skipped unless running as root, since only then does the store belong to root alone.
  if (geteuid() != 0) GTEST_SKIP() << "the store is root's only when the test runs as root";
  // Opened up so the child under another uid can reach the store below root_.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  const std::string data = program_ + " -auto";
  // Runs the lambda in a child process as the other uid; exit 0 means opening the Run key for
  // writing was denied.
  int code = halvern::test::ExitCodeInChild(
      [&] {
        HKEY key = nullptr;
        LSTATUS rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kRun, 0, nullptr, 0, KEY_WRITE, nullptr,
                                     &key, nullptr);
        return rc == ERROR_ACCESS_DENIED ? 0 : 1;
      },
      65534);
  EXPECT_EQ(code, 0);
  // The refused attempt must not even create the autostart directory.
  EXPECT_NE(access(Autostart().c_str(), F_OK), 0) << "no entry, no directory";
}

}  // namespace

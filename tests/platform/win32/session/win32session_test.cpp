// Processes, pipes, named mutexes, global atoms and windows, across real
// processes: the probe program beside this test plays the other process.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "halvern/window_table.h"
#include "halvern_test/process.h"
#include "halvern_test/scratch.h"
#include "halvern_test/users.h"

namespace {

using session_test::Child;

// A test user, with a copy of the probe that the user can run: the build may lie
// where the user cannot enter.
class TestUser {
 public:
  // The staged copy is made only when the user exists, so `staged_` stays empty whenever
  // `user_.ok()` is false; the list holds just the probe's build path.
  TestUser() {
    if (!user_.ok()) return;
    staged_.emplace(std::vector<std::string>{session_test::ProbePath()});
  }
  // The `&&` order matters: `staged_` is dereferenced only after `user_.ok()` has shown that it
  // was filled in the constructor.
  bool ok() const { return user_.ok() && staged_->error().empty(); }
  // The tests assert `!failed()` and then skip on `!ok()`, so a user that is merely unavailable
  // skips a test, while an error while setting one up fails it.
  bool failed() const { return user_.failed(); }
  // Answers the staging error once the user exists, else the user's own reason; with both fine it
  // is empty.
  std::string why() const { return user_.ok() ? staged_->error() : user_.why(); }
  uid_t uid() const { return user_.uid(); }
  // Maps the probe's build path to its staged copy; valid only when `ok()` is true, since
  // `staged_` is read unchecked.
  std::string probe() const { return staged_->Path(session_test::ProbePath()); }

 private:
  halvern::test::ScopedUser user_;
  std::optional<halvern::test::StagedPrograms> staged_;
};

// Names carry this process's id and a running count, so tests in one run and parallel runs never
// share a name; the first call with "Brimlet_Mutex" in process 4242 gives "Brimlet_Mutex-4242-1".
std::string Unique(const std::string& stem) {
  static int counter = 0;
  return stem + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// ---- processes and pipes ----

struct RunResult {
  // `started` stays FALSE when the pipe cannot be made, and then `error` is still 0.
  BOOL started = FALSE;
  // Taken right after CreateProcessA whether it succeeded or not; only meaningful when `started`
  // is FALSE.
  DWORD error = 0;
  std::string out;
  // Filled only for a started process; a killed one shows 128 plus the signal, as a later test
  // expects.
  DWORD exitCode = 0;
};

// Runs a command line with its output on a pipe, reading it after the end.
RunResult RunLine(const std::string& line, const char* applicationName = nullptr) {
  // Collects all output only after the process has ended, so the expected output is small enough
  // to sit in the pipe until it is read.
  RunResult run;
  // Both pipe ends are made inheritable, so the child can be handed them through the standard
  // handles.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return run;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  // Standard input is the pipe's read end, so the child's input and output lie on the one pipe;
  // ChildHasExactlyTheStandardHandles checks for exactly this.
  startup.hStdInput = readEnd;
  startup.hStdOutput = writeEnd;
  PROCESS_INFORMATION info{};
  // CreateProcessA takes a writable command-line buffer, so a private copy is passed rather than
  // the caller's string.
  std::string copy = line;
  run.started = CreateProcessA(applicationName, copy.data(), &inherit, &inherit, TRUE,
                               NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup, &info);
  // Read at once, before the CloseHandle calls below can change the thread's last error.
  run.error = GetLastError();
  // This process's own write end has to close before reading; while it stays open, ReadFile never
  // sees the pipe's end and the loop below would wait forever.
  CloseHandle(writeEnd);
  if (run.started) {
    EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
    char buffer[4096];
    DWORD got = 0;
    // Ends on a failed read or on an empty one; the expectation below requires the failure to be
    // the broken pipe, meaning every writer has closed.
    while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0)
      run.out.append(buffer, got);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &run.exitCode));
    EXPECT_TRUE(CloseHandle(info.hProcess));
    EXPECT_TRUE(CloseHandle(info.hThread));
  }
  CloseHandle(readEnd);
  return run;
}

// Shows each word with its length so that blanks, empty words and quotes stay visible: {"a", "bc"}
// gives "1:a\n2:bc\n", and {"own"} gives "3:own\n".
std::string Words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += std::to_string(w.size()) + ":" + w + "\n";
  return out;
}

struct SplitRow {
  const char* name;
  const char* tail;  // after "session_probe argv "
  std::vector<std::string> words;
};
// Lets gtest name a failing row by its `name` rather than by its bytes.
void PrintTo(const SplitRow& row, std::ostream* os) { *os << row.name; }

class CommandLineSplit : public testing::TestWithParam<SplitRow> {};

TEST_P(CommandLineSplit, ReachesTheProgramAsWindowsSplitsIt) {
  const SplitRow& row = GetParam();
  // The probe's `argv` mode prints its words in the `Words` form, which makes the two outputs
  // directly comparable.
  std::string line = std::string("session_probe argv ") + row.tail;
  RunResult run = RunLine(line);
  ASSERT_TRUE(run.started) << run.error;
  EXPECT_EQ(run.out, Words(row.words));
  // The program sees the very line it was given.
  RunResult echo = RunLine(std::string("session_probe cmdline ") + row.tail);
  // The tail goes back byte for byte, so the splitting is done on the child's side from the
  // unchanged line.
  EXPECT_EQ(echo.out, std::string("session_probe cmdline ") + row.tail);

  // Started by hand with the same words, it gets them back through its
  // command line.
  std::vector<std::string> argv = {session_test::ProbePath(), "argv"};
  // RunProcess hands the words over as separate arguments with no line to split, so the same
  // `Words` output shows the probe rebuilt its line in a form that splits back to them.
  argv.insert(argv.end(), row.words.begin(), row.words.end());
  halvern::test::ProcessResult byHand = halvern::test::RunProcess(argv);
  EXPECT_EQ(byHand.exitCode, 0) << byHand.err;
  EXPECT_EQ(byHand.out, Words(row.words));
}

// Rows follow the Windows splitting rules: backslashes are literal unless a quote follows; 2n of
// them before a quote give n and the quote opens or closes, 2n+1 give n and a literal quote. So
// a\\"b c" gives a\b c, and a\\\"b gives a\"b.
INSTANTIATE_TEST_SUITE_P(
    Rows, CommandLineSplit,
    testing::Values(
        SplitRow{"Plain", "a bc  d\te", {"a", "bc", "d", "e"}},
        SplitRow{
            "QuotedBlanks", "\"C:\\My Images\\disk.img\" 12", {"C:\\My Images\\disk.img", "12"}},
        SplitRow{"QuotesInsideAWord", "ab\"c d\"e", {"abc de"}},
        SplitRow{"EscapedQuote", "a\\\"b", {"a\"b"}},
        SplitRow{"EvenBackslashesBeforeQuote", "a\\\\\"b c\"", {"a\\b c"}},
        SplitRow{"OddBackslashesBeforeQuote", "a\\\\\\\"b", {"a\\\"b"}},
        SplitRow{"BackslashesElsewhereLiteral", "C:\\dir\\\\x\\", {"C:\\dir\\\\x\\"}},
        SplitRow{"TrailingBackslashInQuotes", "\"C:\\dir\\\\\" next", {"C:\\dir\\", "next"}},
        SplitRow{"DoubledQuoteInQuotes", "\"say \"\"hi\"\"\"", {"say \"hi\""}},
        SplitRow{"EmptyQuoted", "\"\" x", {"", "x"}}, SplitRow{"TrailingBlanks", "x   ", {"x"}},
        SplitRow{"EightBitBytes", "\"d\xc3\xa9j\xc3\xa0 vu\"", {"d\xc3\xa9j\xc3\xa0 vu"}}),
    [](const testing::TestParamInfo<SplitRow>& info) { return std::string(info.param.name); });

// What another user reads in /proc/<pid>/cmdline: the program's name alone,
// whether CreateProcessA started it or it was started by hand (then it wipes
// its arguments as it starts).
TEST(CreateProcess, OtherUsersSeeTheProgramNameAlone) {
  // A marker the tests search for in what the probe reports; only its absence or presence is
  // checked.
  const std::string secret = "c0ffee00c0ffee11c0ffee22c0ffee33";
  // /proc/<pid>/cmdline separates and ends words with NUL bytes, so trailing NULs are dropped
  // before the name is compared.
  auto shownWords = [](std::string text) {
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
  };
  // The marker goes in both inside a quoted word and as a plain word, so neither form may be left
  // visible.
  RunResult started = RunLine("session_probe shown \"" + secret + " x\" " + secret);
  ASSERT_TRUE(started.started) << started.error;
  EXPECT_EQ(shownWords(started.out), "session_probe");

  halvern::test::ProcessResult byHand =
      halvern::test::RunProcess({session_test::ProbePath(), "shown", secret + " x", secret});
  EXPECT_EQ(byHand.exitCode, 0) << byHand.err;
  // Started by hand, the name shown is the full path it was started by, and the marker appears
  // nowhere in the output.
  EXPECT_EQ(shownWords(byHand.out), session_test::ProbePath());
  EXPECT_EQ(byHand.out.find(secret), std::string::npos);
}

// The line reaches the child in its environment; once taken, its bytes are gone
// from the original block too, which the process's own user (and root) reads in
// /proc/<pid>/environ for as long as it runs.
TEST(CreateProcess, TheLineLeavesNoCopyInTheOriginalEnvironment) {
  const std::string secret = "c0ffee00c0ffee11c0ffee22c0ffee33";
  // The probe prints its original environment block; "PATH=" shows that it really read one, and
  // the marker must not be in it.
  RunResult started = RunLine("session_probe environ " + secret);
  ASSERT_TRUE(started.started) << started.error;
  EXPECT_NE(started.out.find("PATH="), std::string::npos) << "the environment is read";
  EXPECT_EQ(started.out.find(secret), std::string::npos);
  // The same marker still arrives as the child's command line, so its absence above is not because
  // the line never reached the child.
  EXPECT_EQ(RunLine("session_probe cmdline " + secret).out, "session_probe cmdline " + secret);
}

TEST(CreateProcess, QuotedProgramWordAndExeSpellings) {
  std::string dir = session_test::ProbePath();
  // Keeps the directory of the probe, cutting at the last slash.
  dir = dir.substr(0, dir.find_last_of('/'));
  // A quoted absolute path is the program word, and the remaining words are the arguments.
  EXPECT_EQ(RunLine("\"" + dir + "/session_probe\" argv x").out, "1:x\n");
  // A ".exe" suffix on the program word is accepted for the probe and still finds it.
  EXPECT_EQ(RunLine("session_probe.exe argv y").out, "1:y\n");
  EXPECT_EQ(RunLine("SESSION_PROBE.EXE argv y").started, FALSE) << "names are case-sensitive here";
  // With an application name given, the program comes from it and the line's first word "x" is
  // only argv[0], so "z" is the one argument printed.
  EXPECT_EQ(RunLine("x argv z", (dir + "/session_probe.exe").c_str()).out, "1:z\n");
}

TEST(CreateProcess, SearchesPathAfterTheProgramDirectory) {
  // "false.exe" is not beside the caller, so it is found on PATH; its exit code 1 shows which
  // program ran.
  RunResult onPath = RunLine("false.exe");
  ASSERT_TRUE(onPath.started) << onPath.error;
  EXPECT_EQ(onPath.exitCode, 1u);

  // A program of the same name earlier on PATH does not win over the one beside
  // the caller.
  halvern::test::ScratchDir scratch("probe-path-");
  // A shell script that prints "impostor", placed first on PATH below.
  std::string impostor = scratch.path() + "/session_probe";
  {
    FILE* f = fopen(impostor.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("#!/bin/sh\necho impostor\n", f);
    fclose(f);
    chmod(impostor.c_str(), 0755);
  }
  // A null PATH is treated as empty, so the restore below always has a value to set.
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (scratch.path() + ":" + oldPath).c_str(), 1);
  RunResult run = RunLine("session_probe argv own");
  RunResult script = RunLine("session_probe.exe");  // still the one beside the caller
  // PATH is put back before any expectation, so that neither a failure nor a later test runs with
  // the scratch directory in front.
  setenv("PATH", oldPath.c_str(), 1);
  // "3:own\n" is the probe's own output, not the script's.
  EXPECT_EQ(run.out, "3:own\n");
  EXPECT_NE(script.out, "impostor\n");
}

TEST(CreateProcess, FailsWithTheWindowsErrors) {
  halvern::test::ScratchDir scratch("probe-bad-");
  // `plain` stays unexecutable, while `garbage` gets execute bits below yet is not a valid
  // program.
  std::string plain = scratch.path() + "/plain";
  std::string garbage = scratch.path() + "/garbage";
  for (const std::string& path : {plain, garbage}) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("not a program\n", f);
    fclose(f);
  }
  chmod(garbage.c_str(), 0755);
  struct Row {
    std::string line;
    DWORD error;
  } rows[] = {{"no_such_program_here argv", ERROR_FILE_NOT_FOUND},
              {"", ERROR_FILE_NOT_FOUND},
              {plain + " x", ERROR_ACCESS_DENIED},
              {garbage + " x", ERROR_BAD_EXE_FORMAT}};
  for (const Row& row : rows) {
    RunResult run = RunLine(row.line);
    EXPECT_FALSE(run.started) << row.line;
    EXPECT_EQ(run.error, row.error) << row.line;
  }
}

// Runs a line with a current directory, an environment block and creation
// flags of the caller's choosing; answers the output.
RunResult RunWith(const std::string& line, const char* directory, const char* environment,
                  DWORD flags) {
  // Unlike RunLine, no output check is made while reading; failures show up only in the returned
  // fields.
  RunResult run;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return run;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  // Only standard output is redirected; the child's input and error are whatever the probe side
  // assigns when no handle is given.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  PROCESS_INFORMATION info{};
  std::string copy = line;
  // Null security attributes leave the pipe ends as CreatePipe made them, which is inheritable, so
  // `TRUE` still passes them on.
  run.started = CreateProcessA(nullptr, copy.data(), nullptr, nullptr, TRUE, flags,
                               const_cast<char*>(environment), directory, &startup, &info);
  run.error = GetLastError();
  CloseHandle(writeEnd);
  if (run.started) {
    WaitForSingleObject(info.hProcess, INFINITE);
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr)) run.out.append(buffer, got);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
  }
  CloseHandle(readEnd);
  return run;
}

TEST(CreateProcess, CurrentDirectoryEnvironmentAndFlags) {
  halvern::test::ScratchDir scratch("probe-cwd-");
  // `pwd` prints its working directory, so the output shows that the directory argument was
  // applied.
  EXPECT_EQ(RunWith("pwd", scratch.path().c_str(), nullptr, 0).out, scratch.path() + "\n");
  // A current directory that does not exist refuses to start the process, with ERROR_DIRECTORY.
  RunResult missing = RunWith("pwd", (scratch.path() + "/none").c_str(), nullptr, 0);
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.error, static_cast<DWORD>(ERROR_DIRECTORY));

  // The string literal adds one more NUL, so the block ends with the two NULs that close an
  // environment block.
  const char block[] = "FIRST=1\0SECOND=two words\0";
  RunResult env = RunWith("env", nullptr, block, CREATE_NO_WINDOW | NORMAL_PRIORITY_CLASS);
  ASSERT_TRUE(env.started) << env.error;
  EXPECT_NE(env.out.find("FIRST=1\n"), std::string::npos) << env.out;
  EXPECT_NE(env.out.find("SECOND=two words\n"), std::string::npos) << env.out;
  // The given block replaces the environment entirely; nothing of this process's variables leaks
  // into it.
  EXPECT_EQ(env.out.find("PATH="), std::string::npos) << "only the block's variables";

  // The test expects creation with this flag to fail with ERROR_INVALID_PARAMETER.
  RunResult suspended = RunWith("pwd", nullptr, nullptr, 0x00000004 /* CREATE_SUSPENDED */);
  EXPECT_FALSE(suspended.started);
  EXPECT_EQ(suspended.error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(CreateProcess, ChildHasExactlyTheStandardHandles) {
  // A descriptor of this process without close-on-exec must not reach the child.
  int leaky = open("/dev/null", O_RDONLY);
  // Opened without O_CLOEXEC on purpose, and still open while the child starts.
  ASSERT_GE(leaky, 0);
  RunResult run = RunLine("session_probe fds");
  close(leaky);
  ASSERT_TRUE(run.started);
  std::vector<std::string> lines;
  size_t start = 0;
  // Splits the probe's output into lines at each newline.
  while (start < run.out.size()) {
    size_t end = run.out.find('\n', start);
    lines.push_back(run.out.substr(start, end - start));
    start = end + 1;
  }
  // Four lines are expected: the list of open descriptors, then one line each for descriptors 0, 1
  // and 2.
  ASSERT_EQ(lines.size(), 4u) << run.out;
  EXPECT_EQ(lines[0], "0 1 2 ");
  EXPECT_EQ(lines[1].rfind("pipe:", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], lines[1]) << "standard input and output are the one pipe";
  EXPECT_EQ(lines[3], "/dev/null") << "a null standard error is the null device";
}

TEST(CreateProcess, WaitTimesOutThenSeesTheEndAndTheExitCode) {
  HANDLE readEnd, writeEnd;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  PROCESS_INFORMATION info{};
  // Sleeps long enough that the 0 ms and 50 ms waits below both time out while the probe is still
  // running.
  char line[] = "session_probe sleep 400";
  ASSERT_TRUE(
      CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info));
  CloseHandle(writeEnd);
  // The process and its first thread report the same id, as the main thread of a Linux process
  // carries the process id.
  EXPECT_EQ(info.dwProcessId, info.dwThreadId);
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 50), static_cast<DWORD>(WAIT_TIMEOUT));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  // Waiting on the thread handle returns once the process ends, and the process handle then reads
  // as signalled at once.
  EXPECT_EQ(WaitForSingleObject(info.hThread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, 0u);
  char buffer[64] = {};
  DWORD got = 0;
  // All of the child's output arrives in a single read of up to 64 bytes.
  EXPECT_TRUE(ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr));
  EXPECT_EQ(std::string(buffer, got), "slept");
  // The next read fails with zero bytes and ERROR_BROKEN_PIPE, as the only writer, the child, has
  // exited.
  EXPECT_FALSE(ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  CloseHandle(readEnd);
  // After CloseHandle the value names nothing, so waiting on it fails with ERROR_INVALID_HANDLE.
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(CreateProcess, ExitCodesOfAnEndAndOfAKill) {
  // A normal exit hands its code over unchanged.
  EXPECT_EQ(RunLine("session_probe exit 7").exitCode, 7u);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // Long enough that the probe is still running when it gets killed; no standard handles and no
  // inheritance are needed here.
  char line[] = "session_probe sleep 60000";
  ASSERT_TRUE(
      CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
  // The process id given back is a real Linux pid, so it can be signalled directly.
  kill(static_cast<pid_t>(info.dwProcessId), SIGKILL);
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 20000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  // A killed process reports 128 plus the signal number, so SIGKILL (9) gives 137.
  EXPECT_EQ(code, 128u + SIGKILL);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
}

TEST(CreatePipe, EndsOnlyWhenEveryWriterHasClosed) {
  HANDLE readEnd, writeEnd;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Both children inherit the one write end, so the pipe has three writers until this process
  // closes its own.
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 4096));
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  PROCESS_INFORMATION quick{}, slow{};
  // The expected output shows `print 3` writes "abc" and `sleep` writes "slept".
  char quickLine[] = "session_probe print 3";
  char slowLine[] = "session_probe sleep 300";
  ASSERT_TRUE(CreateProcessA(nullptr, quickLine, nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                             &startup, &quick));
  ASSERT_TRUE(CreateProcessA(nullptr, slowLine, nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                             &startup, &slow));
  CloseHandle(writeEnd);
  // Only the quick child is waited for; the read loop below keeps going until the slow one closes
  // as well.
  ASSERT_EQ(WaitForSingleObject(quick.hProcess, INFINITE), WAIT_OBJECT_0);
  std::string all;
  char buffer[64];
  DWORD got = 0;
  while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr)) all.append(buffer, got);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  // The end came only once the slower writer had closed too, with both outputs
  // (in either order: the two start at about the same time).
  EXPECT_TRUE(all == "abcslept" || all == "sleptabc") << all;
  for (HANDLE h : {quick.hProcess, quick.hThread, slow.hProcess, slow.hThread, readEnd})
    CloseHandle(h);
}

TEST(CreatePipe, WriteWithoutReaderFailsAndABigBufferHoldsItsSize) {
  HANDLE readEnd, writeEnd;
  // Without security attributes the ends are not inheritable, which this test does not need.
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  CloseHandle(readEnd);
  DWORD written = 1;
  // With the read end closed, a write fails at once with ERROR_NO_DATA rather than blocking;
  // `written` starts at 1 so a write that reports nothing is not mistaken for success.
  EXPECT_FALSE(WriteFile(writeEnd, "x", 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
  CloseHandle(writeEnd);

  // The size asked of CreatePipe is honoured: 256 KiB written in one call must all fit before
  // anyone reads.
  const DWORD size = 256 * 1024;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, size));
  std::string block(size, 'q');
  ASSERT_TRUE(
      WriteFile(writeEnd, block.data(), size, &written, nullptr));  // no reader yet: must not wait
  EXPECT_EQ(written, size);
  CloseHandle(writeEnd);
  std::string back;
  char buffer[8192];
  DWORD got;
  while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr)) back.append(buffer, got);
  EXPECT_EQ(back, block);
  CloseHandle(readEnd);
}

TEST(Counters, OemToCharCopiesAndTheClocksAdvance) {
  // UTF-8 bytes for a word with an accented letter; OemToCharA copies them unchanged, both to
  // another buffer and in place.
  char buffer[16] = "caf\xc3\xa9";
  char copy[16] = {};
  EXPECT_TRUE(OemToCharA(buffer, copy));
  EXPECT_STREQ(copy, "caf\xc3\xa9");
  EXPECT_TRUE(OemToCharA(buffer, buffer));
  EXPECT_STREQ(buffer, "caf\xc3\xa9");
  // A null source fails instead of copying.
  EXPECT_FALSE(OemToCharA(nullptr, copy));

  LARGE_INTEGER frequency, before, after;
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  // A frequency of 10^9 makes the counter count nanoseconds, so a 30 ms sleep must advance it by
  // at least 30,000,000.
  EXPECT_EQ(frequency.QuadPart, 1000000000LL);
  ASSERT_TRUE(QueryPerformanceCounter(&before));
  DWORD tickBefore = GetTickCount();
  usleep(30000);
  ASSERT_TRUE(QueryPerformanceCounter(&after));
  DWORD tickAfter = GetTickCount();
  EXPECT_GE(after.QuadPart - before.QuadPart, 30000000LL);
  // 29 rather than 30 leaves a millisecond for the tick count to round down.
  EXPECT_GE(tickAfter - tickBefore, 29u);
}

// ---- named mutexes ----

TEST(NamedMutex, ExistsWhileAnyProcessHoldsIt) {
  std::string name = Unique("Brimlet_Mutex");
  // The probe's `mutex` mode reports whether it made the name ("created") or found it ("exists"),
  // then holds its handle.
  Child first({"mutex", name});
  ASSERT_EQ(first.ReadLine(), "created");
  Child second({"mutex", name});
  ASSERT_EQ(second.ReadLine(), "exists");
  // Closing the child's input lets the probe end, as the Wait below expects with exit code 0.
  first.CloseInput();
  EXPECT_EQ(first.Wait(), 0);
  Child third({"mutex", name});
  EXPECT_EQ(third.ReadLine(), "exists") << "the second still holds it";
  second.CloseInput();
  third.CloseInput();
  second.Wait();
  third.Wait();
  // Only once every holder has ended does the name disappear, and a new start makes it afresh.
  Child fourth({"mutex", name});
  EXPECT_EQ(fourth.ReadLine(), "created") << "the last holder has gone";
}

TEST(NamedMutex, DiesWithAKilledLastHolder) {
  std::string name = Unique("Brimlet_Mutex");
  Child holder({"mutex", name});
  ASSERT_EQ(holder.ReadLine(), "created");
  // Opening it here only confirms that the probe's mutex is there; this handle is closed before
  // the kill, so the probe is the last holder.
  HANDLE mine = CreateMutexA(nullptr, TRUE, name.c_str());
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  ASSERT_TRUE(CloseHandle(mine));
  holder.Kill(SIGKILL);
  holder.Wait();
  // ERROR_SUCCESS rather than ERROR_ALREADY_EXISTS shows the name died with the killed process,
  // and a new object was made.
  mine = CreateMutexA(nullptr, TRUE, name.c_str());
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(ReleaseMutex(mine));
  CloseHandle(mine);
}

TEST(NamedMutex, ExactlyOneOfManyRacingStartsIsFirst) {
  // Thirty rounds of eight near-simultaneous starts on a fresh name make a lost race between
  // create and open likely to show.
  for (int round = 0; round < 30; ++round) {
    std::string name = Unique("Brimlet_Race");
    std::vector<std::unique_ptr<Child>> starts;
    for (int i = 0; i < 8; ++i)
      starts.push_back(std::make_unique<Child>(std::vector<std::string>{"mutex", name}));
    int created = 0, exists = 0;
    for (auto& start : starts) {
      // Each answer is read in turn; any answer other than the two counted leaves both counts
      // short.
      std::string answer = start->ReadLine();
      created += answer == "created";
      exists += answer == "exists";
    }
    EXPECT_EQ(created, 1) << "round " << round;
    EXPECT_EQ(exists, 7) << "round " << round;
    for (auto& start : starts) start->CloseInput();
    for (auto& start : starts) start->Wait();
  }
}

TEST(NamedMutex, OwnershipStaysWithTheCreatingThread) {
  std::string name = Unique("Brimlet_Owner");
  // The creating thread asks for initial ownership, and it is granted on a new mutex.
  HANDLE created = CreateMutexA(nullptr, TRUE, name.c_str());
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  // Opening an existing name with initial ownership requested adds no second claim; the
  // ERROR_ALREADY_EXISTS shows this handle names the same object.
  HANDLE opened = CreateMutexA(nullptr, TRUE, name.c_str());
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  BOOL otherThread = TRUE;
  DWORD otherError = 0;
  // Ownership belongs to the thread: another thread of the same process cannot release it and gets
  // ERROR_NOT_OWNER.
  std::thread([&] {
    otherThread = ReleaseMutex(created);
    otherError = GetLastError();
  }).join();
  EXPECT_FALSE(otherThread);
  EXPECT_EQ(otherError, static_cast<DWORD>(ERROR_NOT_OWNER));
  EXPECT_TRUE(ReleaseMutex(created));
  // After the single release nothing is owned, so a release through the second handle fails,
  // confirming the open added no ownership.
  EXPECT_FALSE(ReleaseMutex(opened));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
  CloseHandle(opened);
  CloseHandle(created);
  // Unnamed mutexes are never the same object.
  HANDLE a = CreateMutexA(nullptr, FALSE, nullptr);
  HANDLE b = CreateMutexA(nullptr, FALSE, nullptr);
  // Only the last call's error is checked: a second unnamed mutex is never reported as already
  // existing.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  CloseHandle(a);
  CloseHandle(b);
}

TEST(NamedMutex, AnotherUserHasItsOwnNamespace) {
  TestUser user;
  // Each test with a second user asserts no setup failure and then skips when no such user is
  // available.
  ASSERT_FALSE(user.failed()) << user.why();
  if (!user.ok()) GTEST_SKIP() << user.why();
  std::string name = Unique("Brimlet_User");
  HANDLE mine = CreateMutexA(nullptr, TRUE, name.c_str());
  ASSERT_NE(mine, nullptr);
  // Runs the staged probe as the other user; it makes the same name afresh although this process
  // holds it, so the names are per user.
  Child other({"mutex", name}, user.uid(), user.probe());
  EXPECT_EQ(other.ReadLine(), "created");
  Child otherAgain({"mutex", name}, user.uid(), user.probe());
  // Within the other user the name is shared as usual.
  EXPECT_EQ(otherAgain.ReadLine(), "exists");
  other.CloseInput();
  otherAgain.CloseInput();
  other.Wait();
  otherAgain.Wait();
  CloseHandle(mine);
}

// ---- the session directory ----

// Sets or unsets an environment variable for a while (the probes inherit it);
// the earlier value comes back after.
class ScopedVariable {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer getenv gave.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // A variable that was unset is remembered as absent, so the destructor unsets it again instead
    // of setting it empty.
    if (const char* old = getenv(name)) previous_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedVariable() {
    if (previous_)
      setenv(name_, previous_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Stored as a bare pointer, so the name must outlive this object; every caller passes a string
  // literal.
  const char* name_;
  std::optional<std::string> previous_;
};

// A directory made for the test and removed after it, owned by `uid` with `mode`.
struct MadeDirectory {
  // Made at 0700 and handed to the owner before the final mode is set, so it never stands open
  // wider while still owned by the creator; `made` is true only if all three steps succeed.
  MadeDirectory(const std::string& path, uid_t uid, mode_t mode) : path(path) {
    made = mkdir(path.c_str(), 0700) == 0 && chown(path.c_str(), uid, uid) == 0 &&
           chmod(path.c_str(), mode) == 0;
  }
  // Removed whether or not it was made completely, which also clears a partial attempt.
  ~MadeDirectory() { halvern::test::RemoveTree(path); }
  std::string path;
  bool made = false;
};

// Counts entries other than "." and ".."; a path that cannot be opened counts as not empty, so a
// missing directory fails the empty checks.
bool IsEmptyDirectory(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return false;
  int entries = 0;
  while (dirent* entry = readdir(dir))
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) ++entries;
  closedir(dir);
  return entries == 0;
}

// The user's named objects work across the user's processes: a mutex that a
// second process finds existing, an atom that one process adds and another
// reads. `holder` keeps holding the mutex.
void ExpectObjectsShared(uid_t uid, const std::string& probe, const std::string& name,
                         std::unique_ptr<Child>* holder) {
  *holder = std::make_unique<Child>(std::vector<std::string>{"mutex", name}, uid, probe);
  // The holder creates the name; it is handed back through `holder` so the caller decides how long
  // it keeps the mutex held.
  EXPECT_EQ((*holder)->ReadLine(), "created");
  Child second({"mutex", name}, uid, probe);
  EXPECT_EQ(second.ReadLine(), "exists");
  // The adder prints the atom's number, which the reader is then given; the reader printing the
  // name back shows the table is shared between the user's processes.
  Child adder({"atom-add", name}, uid, probe);
  std::string atom = adder.ReadLine();
  Child reader({"atom-name", atom}, uid, probe);
  EXPECT_EQ(reader.ReadLine(), name) << "atom " << atom;
}

// What another user leaves in /tmp before the user's first start, where the
// user's session directory would be (/tmp/halvern-<uid>). `elsewhere` is a
// directory of the user's own, where a planted link may lead.
struct Squat {
  // Used as the test's name.
  const char* name;
  // Called before the user's first process starts, with the would-be session directory and the
  // user's own directory.
  void (*plant)(const std::string& plain, const std::string& elsewhere);
};
void PrintTo(const Squat& squat, std::ostream* os) { *os << squat.name; }

class TakenSessionName : public testing::TestWithParam<Squat> {};

// The user is not locked out: mutexes and atoms work and are shared, the
// planted things are left alone (nothing of the user's goes into them), and
// the user stays in one session when the name is given free again.
TEST_P(TakenSessionName, LocksNobodyOut) {
  // Every probe below runs as this user, who must not be locked out of its own session.
  TestUser user;
  ASSERT_FALSE(user.failed()) << user.why();
  if (!user.ok()) GTEST_SKIP() << user.why();
  // A login runtime directory would be chosen over /tmp, so the planted names would never be met.
  if (access(("/run/user/" + std::to_string(user.uid())).c_str(), F_OK) == 0)
    GTEST_SKIP() << "the user has a runtime directory";
  // Both variables are unset so that the session falls back to the /tmp location where the squat
  // is planted.
  ScopedVariable noRoot("HALVERN_ROOT", nullptr);
  ScopedVariable noRuntime("XDG_RUNTIME_DIR", nullptr);
  const std::string plain = "/tmp/halvern-" + std::to_string(user.uid());
  halvern::test::ScratchDir scratch("halvern-elsewhere-");
  // Opened to 0755 so the test user can pass through the scratch directory into its own
  // `elsewhere`.
  ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
  MadeDirectory elsewhere(scratch.path() + "/own", user.uid(), 0700);
  ASSERT_TRUE(elsewhere.made);
  GetParam().plant(plain, elsewhere.path);

  std::string name = Unique("Brimlet_Session");
  std::unique_ptr<Child> holder;
  ExpectObjectsShared(user.uid(), user.probe(), name, &holder);
  // `elsewhere` is the user's own directory that a planted link leads to; anything in it means the
  // session followed the link.
  EXPECT_TRUE(IsEmptyDirectory(elsewhere.path)) << "the user's session followed a planted link";
  struct stat st {};
  // lstat does not follow a link, so this check runs only when a real directory was planted, not
  // for the link squat.
  if (lstat(plain.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    EXPECT_TRUE(IsEmptyDirectory(plain)) << "the user's session is in the taken directory";
  }

  // The name given free again: a later process of the user still meets the first.
  halvern::test::RemoveTree(plain);
  Child later({"mutex", name}, user.uid(), user.probe());
  EXPECT_EQ(later.ReadLine(), "exists");
}

// Each row plants something different at /tmp/halvern-<uid> before the user's first start.
INSTANTIATE_TEST_SUITE_P(
    Squats, TakenSessionName,
    testing::Values(
        Squat{"AnotherUsersDirectory",
              [](const std::string& plain, const std::string&) { mkdir(plain.c_str(), 0700); }},
        Squat{"ADirectoryOpenToAll",
              [](const std::string& plain, const std::string&) {
                mkdir(plain.c_str(), 0700);
                chmod(plain.c_str(), 01777);
              }},
        Squat{"ALinkToADirectoryOfTheUsers",
              [](const std::string& plain, const std::string& elsewhere) {
                if (symlink(elsewhere.c_str(), plain.c_str()) != 0) ADD_FAILURE() << plain;
              }},
        // Names of the hidden form that another user can make: theirs, a
        // link, a file. None of them is taken for the user's.
        Squat{"LookAlikesOfTheHiddenName",
              [](const std::string& plain, const std::string& elsewhere) {
                mkdir(plain.c_str(), 0700);
                // Names with the session name as a prefix and a suffix; the test expects none of
                // them to be used for the user's session.
                mkdir((plain + ".AAAAAA").c_str(), 0700);
                if (symlink(elsewhere.c_str(), (plain + ".000000").c_str()) != 0)
                  ADD_FAILURE() << plain;
                // An empty file is made and closed at once; only its name matters.
                close(open((plain + ".111111").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
              }}),
    [](const testing::TestParamInfo<Squat>& info) { return std::string(info.param.name); });

// Where the session directory is: "halvern" in the user's runtime directory
// ($XDG_RUNTIME_DIR), else in ~/.cache (the home from the password database),
// each only when it is the user's own and nobody else may write there.
struct Place {
  const char* name;
  // When false, the home from the password database is the place.
  bool runtime;  // the place is $XDG_RUNTIME_DIR, else the home
  // False makes the directory owned by root (uid 0) instead of the test user.
  bool ownedByUser;
  mode_t mode;
  // Whether the session is expected to be made inside this place.
  bool used;
};
void PrintTo(const Place& place, std::ostream* os) { *os << place.name; }

class SessionPlace : public testing::TestWithParam<Place> {};

// Each row builds one candidate place with a given owner and mode, and checks whether the session
// was made there.
TEST_P(SessionPlace, IsTheUsersOwnDirectory) {
  const Place& place = GetParam();
  TestUser user;
  if (!user.ok()) GTEST_SKIP() << user.why();
  // With a login runtime directory present, the place under test might not be the one chosen, so
  // the test skips.
  if (access(("/run/user/" + std::to_string(user.uid())).c_str(), F_OK) == 0)
    GTEST_SKIP() << "the user has a runtime directory";
  ScopedVariable noRoot("HALVERN_ROOT", nullptr);
  halvern::test::ScratchDir scratch("halvern-place-");
  ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
  std::string directory = scratch.path() + "/runtime";
  // For the home rows, the directory is the user's home from the password database; it must not
  // exist yet, and its parent must, so the test can make it and remove it after.
  if (!place.runtime) {
    passwd* entry = getpwuid(user.uid());
    ASSERT_NE(entry, nullptr);
    directory = entry->pw_dir;
    ASSERT_NE(access(directory.c_str(), F_OK), 0) << "the test user has a home already";
    const std::string parent = directory.substr(0, directory.find_last_of('/'));
    if (access(parent.c_str(), F_OK) != 0) GTEST_SKIP() << "no " << parent << " for homes";
  }
  // Made as the user's or as root's, with the row's mode.
  MadeDirectory made(directory, place.ownedByUser ? user.uid() : 0, place.mode);
  ASSERT_TRUE(made.made) << directory;
  // Set only for runtime rows; for home rows it is unset, so the home is the only candidate.
  ScopedVariable runtime("XDG_RUNTIME_DIR", place.runtime ? directory.c_str() : nullptr);
  const std::string session = directory + (place.runtime ? "/halvern" : "/.cache/halvern");

  std::string name = Unique("Brimlet_Place");
  std::unique_ptr<Child> holder;
  ExpectObjectsShared(user.uid(), user.probe(), name, &holder);
  struct stat st {};
  if (place.used) {
    // The probe's mutex shows up as a file "mutex-<name>" in the session directory, which must be
    // the user's and mode 0700.
    EXPECT_EQ(access((session + "/mutex-" + name).c_str(), F_OK), 0) << session;
    ASSERT_EQ(lstat(session.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  } else {
    // For a refused place nothing may be made in it: neither "halvern" under a runtime directory
    // nor ".cache" under a home.
    EXPECT_NE(lstat((directory + (place.runtime ? "/halvern" : "/.cache")).c_str(), &st), 0)
        << "the session went into a directory that is not the user's own";
  }
}

// A place is used only when the user owns it and neither group nor others may write: 0777 and 0775
// are refused, as is any place owned by root.
INSTANTIATE_TEST_SUITE_P(
    Places, SessionPlace,
    testing::Values(Place{"RuntimeDirectory", true, true, 0700, true},
                    Place{"RuntimeDirectoryOthersMayWrite", true, true, 0777, false},
                    Place{"RuntimeDirectoryOfAnotherUser", true, false, 0755, false},
                    Place{"Home", false, true, 0755, true},
                    Place{"HomeTheGroupMayWrite", false, true, 0775, false},
                    Place{"HomeOfAnotherUser", false, false, 0755, false}),
    [](const testing::TestParamInfo<Place>& info) { return std::string(info.param.name); });

// The login manager's runtime directory /run/user/<uid> serves a process
// that is not told of it.
TEST(SessionDirectory, LoginRuntimeDirectoryWithoutTheVariable) {
  TestUser user;
  if (!user.ok()) GTEST_SKIP() << user.why();
  struct stat st {};
  // /run/user itself must exist; the per-user directory below is made by the test and removed
  // after.
  if (stat("/run/user", &st) != 0) GTEST_SKIP() << "no /run/user on this machine";
  ScopedVariable noRoot("HALVERN_ROOT", nullptr);
  ScopedVariable noRuntime("XDG_RUNTIME_DIR", nullptr);
  // XDG_RUNTIME_DIR is unset above, so the probe can find this directory only through the user's
  // id.
  const std::string runtime = "/run/user/" + std::to_string(user.uid());
  MadeDirectory made(runtime, user.uid(), 0700);
  ASSERT_TRUE(made.made);
  std::string name = Unique("Brimlet_Session");
  Child holder({"mutex", name}, user.uid(), user.probe());
  EXPECT_EQ(holder.ReadLine(), "created");
  // The mutex file lands in /run/user/<uid>/halvern, made as the user's own with mode 0700.
  EXPECT_EQ(access((runtime + "/halvern/mutex-" + name).c_str(), F_OK), 0);
  EXPECT_EQ(stat((runtime + "/halvern").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.uid());
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// ---- global atoms ----

// Each test has a table of its own: numbers are reused as soon as they are free,
// so another test adding atoms beside this one could take a number it deleted.
class GlobalAtom : public halvern::test::PrivateRootTest<> {};

TEST_F(GlobalAtom, CountsReferencesAndIgnoresCase) {
  std::string name = Unique("Image Path");
  // String atoms are numbered from 0xC000 upwards, below which are integer atoms.
  ATOM atom = GlobalAddAtomA(name.c_str());
  ASSERT_GE(atom, 0xC000);
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  // The uppercase spelling finds the same atom and takes a second reference.
  EXPECT_EQ(GlobalAddAtomA(upper.c_str()), atom);
  char buffer[300];
  // Returns the length without the terminating NUL.
  EXPECT_EQ(GlobalGetAtomNameA(atom, buffer, sizeof buffer), name.size());
  EXPECT_EQ(std::string(buffer), name) << "the first spelling stays";
  // A 4-byte buffer holds 3 characters and the NUL, and 3 is returned.
  EXPECT_EQ(GlobalGetAtomNameA(atom, buffer, 4), 3u);
  EXPECT_EQ(std::string(buffer), name.substr(0, 3));
  // A delete that succeeds returns 0; after the first one a single reference remains.
  EXPECT_EQ(GlobalDeleteAtom(atom), 0);
  EXPECT_EQ(GlobalGetAtomNameA(atom, buffer, sizeof buffer), name.size())
      << "one reference is left";
  EXPECT_EQ(GlobalDeleteAtom(atom), 0);
  EXPECT_EQ(GlobalGetAtomNameA(atom, buffer, sizeof buffer), 0u);
  // Once the last reference goes, the number names nothing and lookups fail with
  // ERROR_INVALID_HANDLE.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // A failed delete returns the atom itself.
  EXPECT_EQ(GlobalDeleteAtom(atom), atom);
}

TEST_F(GlobalAtom, NamesOfAtMost255Characters) {
  // The unique prefix is kept and the rest padded with 'x' to exactly 255 characters.
  std::string longest = Unique("L");
  longest.resize(255, 'x');
  ATOM atom = GlobalAddAtomA(longest.c_str());
  ASSERT_NE(atom, 0);
  char buffer[300];
  EXPECT_EQ(GlobalGetAtomNameA(atom, buffer, sizeof buffer), 255u);
  EXPECT_EQ(std::string(buffer), longest);
  GlobalDeleteAtom(atom);
  std::string tooLong = longest + "y";
  // Clears the error first so that the check below sees the error from this call.
  SetLastError(0);
  EXPECT_EQ(GlobalAddAtomA(tooLong.c_str()), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // An empty name gives no atom.
  EXPECT_EQ(GlobalAddAtomA(""), 0);
  // Integer atoms are numbers, not entries.
  EXPECT_EQ(GlobalAddAtomA("#123"), 123);
  // An integer atom needs no entry, yet reading its name gives "#123", 4 characters.
  EXPECT_EQ(GlobalGetAtomNameA(123, buffer, sizeof buffer), 4u);
  EXPECT_STREQ(buffer, "#123");
  // MAKEINTATOM passes the number itself, so the same number comes back.
  EXPECT_EQ(GlobalAddAtomA(MAKEINTATOM(77)), 77);
}

TEST_F(GlobalAtom, AddedByOneProcessReadAndDeletedByAnother) {
  // Blanks, quotes and a percent sign show that the name passes unchanged through the child's
  // arguments and the table.
  std::string name = Unique("/home/user/My Images/a \"b\" %41.img");
  Child adder({"atom-add", name});
  std::string number = adder.ReadLine();
  adder.Wait();
  // The probe prints the number in hex.
  ATOM atom = static_cast<ATOM>(strtoul(number.c_str(), nullptr, 16));
  ASSERT_GE(atom, 0xC000) << number;
  char buffer[300];
  ASSERT_EQ(GlobalGetAtomNameA(atom, buffer, sizeof buffer), name.size());
  EXPECT_EQ(std::string(buffer), name);
  // The adder has ended, yet its atom stays until this process deletes it.
  EXPECT_EQ(GlobalDeleteAtom(atom), 0);
  Child reader({"atom-name", number});
  // The probe answers a failed lookup with "error" and the error number.
  EXPECT_EQ(reader.ReadLine(), "error " + std::to_string(ERROR_INVALID_HANDLE));
}

TEST_F(GlobalAtom, AnotherUserHasItsOwnTable) {
  TestUser user;
  ASSERT_FALSE(user.failed()) << user.why();
  if (!user.ok()) GTEST_SKIP() << user.why();
  std::string name = Unique("Root Only");
  ATOM atom = GlobalAddAtomA(name.c_str());
  ASSERT_NE(atom, 0);
  char hex[16];
  // Written in hex, the form the probe's `atom-name` mode reads.
  snprintf(hex, sizeof hex, "%x", atom);
  Child reader({"atom-name", hex}, user.uid(), user.probe());
  // The other user's table does not hold this process's atom.
  EXPECT_EQ(reader.ReadLine(), "error " + std::to_string(ERROR_INVALID_HANDLE));
  Child adder({"atom-add", "theirs"}, user.uid(), user.probe());
  std::string theirs = adder.ReadLine();
  // The other user's own atom starts with "c0" in hex, that is in the lowest block of string-atom
  // numbers.
  EXPECT_EQ(theirs.rfind("c0", 0), 0u) << theirs;
  EXPECT_EQ(GlobalDeleteAtom(atom), 0);
}

// ---- windows of other processes ----

HWND HandleFrom(const std::string& line) {
  // The probe announces its window as "hwnd " and a hex number; "hwnd 30005" gives 0x30005, and
  // any other line gives null.
  if (line.rfind("hwnd ", 0) != 0) return nullptr;
  return reinterpret_cast<HWND>(static_cast<uintptr_t>(strtoull(line.c_str() + 5, nullptr, 16)));
}

// Lowercase hex with no prefix, the form in which the probe prints handles and reads them back.
std::string HexOf(HWND window) {
  char text[32];
  snprintf(text, sizeof text, "%llx",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(window)));
  return text;
}

TEST(OtherProcessWindow, IsFoundAndGetsPostsInOrder) {
  std::string caption = Unique("Quendle");
  // The probe makes a window with this class and caption, prints its handle, and then prints each
  // message it gets as the message, wParam and lParam.
  Child owner({"window", "TMarrowgate", caption});
  HWND window = HandleFrom(owner.ReadLine());
  ASSERT_NE(window, nullptr);
  // The class name is matched ignoring case, the caption exactly.
  EXPECT_EQ(FindWindowA("tmarrowgate", caption.c_str()), window);
  EXPECT_EQ(FindWindowA("TMarrowgate", (caption + "x").c_str()), nullptr);
  // 200 posts with wParam i and lParam -i must all come out in the order they were posted.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(PostMessageA(window, 0x8047, i, -i)) << i;
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(owner.ReadLine(), "8047 " + std::to_string(i) + " " + std::to_string(-i));
  // A third process finds and posts too.
  Child finder({"find", "TMarrowgate", caption});
  EXPECT_EQ(finder.ReadLine(), HexOf(window));
  // The lines expected below show what the probe makes of these arguments: messages 8046 with
  // wParam counting up from 5 and lParam counting down from 0, three of them.
  Child poster({"post", HexOf(window), "8046", "5", "3"});
  EXPECT_EQ(poster.ReadLine(), "ok");
  EXPECT_EQ(owner.ReadLine(), "8046 5 0");
  EXPECT_EQ(owner.ReadLine(), "8046 6 -1");
  EXPECT_EQ(owner.ReadLine(), "8046 7 -2");
}

TEST(OtherProcessWindow, GoneWithAKilledProcess) {
  std::string caption = Unique("Killed");
  Child owner({"window", "TMarrowgate", caption});
  HWND window = HandleFrom(owner.ReadLine());
  ASSERT_NE(window, nullptr);
  ASSERT_EQ(FindWindowA("TMarrowgate", caption.c_str()), window);
  // With the process killed, its window must disappear from the lookup and posts must be refused.
  owner.Kill(SIGKILL);
  owner.Wait();
  EXPECT_EQ(FindWindowA("TMarrowgate", caption.c_str()), nullptr);
  EXPECT_FALSE(PostMessageA(window, WM_APP, 0, 0));
  // A post to the dead handle fails with ERROR_INVALID_WINDOW_HANDLE.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST(OtherProcessWindow, HandlesAreUniqueAcrossProcesses) {
  std::string caption = Unique("Same");
  // Two other processes make windows with the same class and caption; a third one is made here
  // below.
  Child a({"window", "TOstrel64", caption});
  Child b({"window", "TOstrel64", caption});
  HWND ha = HandleFrom(a.ReadLine());
  HWND hb = HandleFrom(b.ReadLine());
  halvern::windows::RegisteredWindow local("TOstrel64", caption,
                                           [](UINT, WPARAM, LPARAM) { return true; });
  ASSERT_NE(ha, nullptr);
  ASSERT_NE(hb, nullptr);
  EXPECT_NE(ha, hb);
  EXPECT_NE(ha, local.handle());
  EXPECT_NE(hb, local.handle());
  // Window handles fit the 32 bits Windows gives them, as the shell's records
  // that hold them in 32 bits need.
  for (HWND h : {ha, hb, local.handle()}) EXPECT_LT(reinterpret_cast<uintptr_t>(h), 1ull << 31);
  // This process's own window comes first; elsewhere the process that
  // published itself last (the bits above the low 16 of its handles are its number).
  EXPECT_EQ(FindWindowA("TOstrel64", caption.c_str()), local.handle());
  // Picks the handle whose bits above the low 16 are largest, which by the comment above marks the
  // process that published itself last.
  HWND latest = ha;
  for (HWND h : {hb, local.handle()})
    if ((reinterpret_cast<uintptr_t>(h) >> 16) > (reinterpret_cast<uintptr_t>(latest) >> 16))
      latest = h;
  Child finder({"find", "TOstrel64", caption});
  // From a fourth process, with no window of its own, the lookup returns that latest window.
  EXPECT_EQ(finder.ReadLine(), HexOf(latest));
}

TEST(OtherProcessWindow, AnotherUserCanNeitherFindNorPost) {
  TestUser user;
  ASSERT_FALSE(user.failed()) << user.why();
  if (!user.ok()) GTEST_SKIP() << user.why();
  std::string caption = Unique("Private");
  Child owner({"window", "TMarrowgate", caption});
  HWND window = HandleFrom(owner.ReadLine());
  ASSERT_NE(window, nullptr);
  Child finder({"find", "TMarrowgate", caption}, user.uid(), user.probe());
  // The other user's lookup finds nothing and prints "0".
  EXPECT_EQ(finder.ReadLine(), "0");
  Child poster({"post", HexOf(window), "8046", "1", "1"}, user.uid(), user.probe());
  // The handle is known to the other user, yet the post is refused as if the window did not exist.
  EXPECT_EQ(poster.ReadLine(), "error " + std::to_string(ERROR_INVALID_WINDOW_HANDLE));
  // Nothing reached the window: the next line is the one posted now.
  ASSERT_TRUE(PostMessageA(window, 0x8046, 9, 9));
  EXPECT_EQ(owner.ReadLine(), "8046 9 9");
}

// A process whose system root moves (a test on a new private root) can still be
// found there, with every window it has, under the same handles.
class MovedRoot : public halvern::test::PrivateRootTest<> {};

TEST_F(MovedRoot, WindowsAreFoundFromTheNewSession) {
  std::string caption = Unique("Moved");
  // Made before the root moves, under the old session.
  halvern::windows::RegisteredWindow before("TMarrowgate", caption,
                                            [](UINT, WPARAM, LPARAM) { return true; });
  halvern::test::ScratchDir newRoot("halvern-moved-");
  // From here on the process's system root is the new scratch directory.
  halvern::test::RootVariable moved(newRoot.path());
  halvern::windows::RegisteredWindow after("TOstrel64", caption,
                                           [](UINT, WPARAM, LPARAM) { return true; });
  // The bits above the low 16 are the same, so both windows carry the process's one number despite
  // the move.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(before.handle()) >> 16,
            reinterpret_cast<uintptr_t>(after.handle()) >> 16);
  Child finder({"find", "TMarrowgate", caption});
  // A new probe still finds the window made before the move, under its old handle.
  EXPECT_EQ(finder.ReadLine(), HexOf(before.handle()));
}

// Even a process of another user that reaches a listener's socket (here the
// directories are opened up for it on purpose) is refused by its credentials.
class ListenerCredentials : public halvern::test::PrivateRootTest<> {};

TEST_F(ListenerCredentials, AnotherUsersConnectionIsDropped) {
  TestUser user;
  ASSERT_FALSE(user.failed()) << user.why();
  if (!user.ok()) GTEST_SKIP() << user.why();
  std::string caption = Unique("Guarded");
  Child owner({"window", "TMarrowgate", caption});
  HWND window = HandleFrom(owner.ReadLine());
  ASSERT_NE(window, nullptr);
  // The bits above the low 16 of the handle name the socket: a handle of 0x30005 gives
  // "win-00000003.sock".
  uint64_t handle = reinterpret_cast<uintptr_t>(window);
  char socketName[32];
  snprintf(socketName, sizeof socketName, "win-%08x.sock", static_cast<unsigned>(handle >> 16));
  // `root_` comes from PrivateRootTest; the session is named by this process's effective uid.
  std::string session = root_ + "/session-" + std::to_string(geteuid());
  std::string socketPath = session + "/" + socketName;
  ASSERT_EQ(access(socketPath.c_str(), F_OK), 0) << socketPath;
  // 0711 lets the other user pass through both directories without listing them, and 0777 lets it
  // connect to the socket.
  ASSERT_EQ(chmod(root_.c_str(), 0711), 0);
  ASSERT_EQ(chmod(session.c_str(), 0711), 0);
  ASSERT_EQ(chmod(socketPath.c_str(), 0777), 0);
  // Runs the body as the other user in a child and answers its exit code: 0 when the send fails or
  // the listener closes without an answer, 1 when an answer came, 2 when no connection could be
  // made, 3 when nothing came within 10 s.
  int outcome = halvern::test::ExitCodeInChild(
      [&] {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 2;
        // A 4-byte length and then its 29 bytes: 1 for the kind, 8 for the handle, 4 for the
        // message and 8 each for wParam and lParam; 4 + 29 = 33, laid out in host byte order.
        char frame[33];
        uint32_t length = 29;
        uint8_t kind = 2;
        uint32_t message = 0x8046;
        uint64_t wParam = 77, lParam = 0;
        memcpy(frame, &length, 4);
        memcpy(frame + 4, &kind, 1);
        memcpy(frame + 5, &handle, 8);
        memcpy(frame + 13, &message, 4);
        memcpy(frame + 17, &wParam, 8);
        memcpy(frame + 25, &lParam, 8);
        // MSG_NOSIGNAL makes a write to a closed connection fail instead of raising SIGPIPE; a
        // short or failed send also counts as dropped.
        if (send(fd, frame, sizeof frame, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof frame))
          return 0;
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 10000) <= 0) return 3;
        char answer[4];
        // A read of zero bytes is the listener closing the connection, which is the outcome
        // expected here.
        return recv(fd, answer, sizeof answer, 0) > 0 ? 1 : 0;
      },
      user.uid());
  // Both directories are set back to 0700 before the outcome is checked, so that a failed check
  // leaves them closed again.
  chmod(session.c_str(), 0700);
  chmod(root_.c_str(), 0700);
  EXPECT_EQ(outcome, 0) << "2: could not connect, 1: answered, 3: no end";
  // If the foreign post had got through, the owner would print "8046 77 0" here first; the next
  // line being this post shows it never arrived.
  ASSERT_TRUE(PostMessageA(window, 0x8046, 9, 9));
  EXPECT_EQ(owner.ReadLine(), "8046 9 9") << "the other user's post never arrived";
}

}  // namespace

// The tool's command line, handshake and argument checks, run on the real binary
// without a driver host: each row either stops before any operation or fails in
// the operation because no host answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "event_log.h"
#include "scratch_root.h"
#include "tool_runner.h"

namespace varnock_test {
namespace {

const std::string kChallenge = "1804289383";
const std::string kKey32 = "0123456789abcdef0123456789abcdef";

std::string Answer() { return AnswerFor(kChallenge); }

std::string UpperCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::vector<std::string> Args(std::vector<std::string> rest) {
  rest.insert(rest.begin(), {kChallenge, Answer()});
  return rest;
}

class CommandLineTest : public ::testing::Test {
 protected:
  ToolResult Run(const std::vector<std::string>& arguments, unsigned long long addressLimit = 0) {
    ToolOptions options;
    options.environment = {{"HALVERN_ROOT", root_.path()}, {"HALVERN_EVENTLOG", root_.eventLog()}};
    options.addressSpaceLimit = addressLimit;
    ToolResult result = RunTool(arguments, options);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    return result;
  }
  std::vector<Event> Events() const { return ReadEvents(root_.eventLog()); }

  ScratchRoot root_;
};

struct RefusedCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string reply;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// Argument and handshake errors: the reply, exit code 0, and no event.
std::vector<RefusedCase> RefusedCases() {
  const std::string answer = Answer();
  return {
      {"NoArguments", {}, "Error: Invalid arguments"},
      {"ThreeArgumentsWithValidWord", {kChallenge, answer, "Status"}, "Error: Invalid arguments"},
      {"DigestInUpperCase", {kChallenge, UpperCase(answer), "Status", "X"}, "CRC failed"},
      {"AnswerOf31Digits", {kChallenge, answer.substr(0, 31), "Status", "X"}, "CRC failed"},
      {"DigestOfOtherText", {kChallenge, AnswerFor(kChallenge + " "), "Status", "X"}, "CRC failed"},
      {"WrongAnswerBeforeUnknownWord",
       {kChallenge, AnswerFor("42"), "Frobnicate", "X"},
       "CRC failed"},
      {"EmptyChallengeWithDigestOfText", {"", answer, "Nope", "X"}, "CRC failed"},
      {"RightDigitsFollowedByMore",
       {kChallenge, answer + "0123zz", "Nope", "X"},
       "Error: Invalid argument Nope"},
      {"EmptyChallengeIsTheEmptyMessage",
       {"", "d41d8cd98f00b204e9800998ecf8427e", "Nope", "X"},
       "Error: Invalid argument Nope"},
      {"MountInLowerCase", Args({"mount", "0", "/x.qmi", "6", "0", "X", kKey32}),
       "Error: Invalid argument mount"},
      {"MountWithLettersBehind", Args({"Mountx", "0", "/x.qmi", "6", "0", "X", kKey32}),
       "Error: Invalid argument Mountx"},
      {"WordWithBlank", Args({"Status now", "X"}), "Error: Invalid argument Status now"},
      {"MountWithEightArguments", Args({"Mount", "0", "/x.qmi", "6", "0", "X"}),
       "Error: Invalid argument"},
      {"MountWithKeyOf15", Args({"Mount", "0", "/x.qmi", "6", "0", "X", kKey32.substr(0, 15)}),
       "Error: Invalid argument"},
      {"MountWithEmptyKey", Args({"Mount", "0", "/x.qmi", "6", "0", "X", ""}),
       "Error: Invalid argument"},
  };
}

class RefusedTest : public CommandLineTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedTest, RepliesAndWritesNoEvent) {
  ToolResult result = Run(GetParam().arguments);
  EXPECT_EQ(result.out, GetParam().reply);
  EXPECT_TRUE(Events().empty());
}

INSTANTIATE_TEST_SUITE_P(Varnock, RefusedTest, ::testing::ValuesIn(RefusedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct ReachedCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string context;  // of the one event the failed operation writes
  DWORD error;          // whose text the event carries
};
void PrintTo(const ReachedCase& c, std::ostream* os) { *os << c.name; }

// Commands that pass every check and reach their operation, which fails here
// because no host serves the volume: "OK -1" and one event.
std::vector<ReachedCase> ReachedCases() {
  return {
      {"MountWithKeyOf16", Args({"Mount", "0", "/x.qmi", "6", "0", "K", kKey32.substr(0, 16)}),
       "K:", ERROR_NOT_READY},
      {"MountWithArgumentsBeyondNine",
       Args({"Mount", "0", "/x.qmi", "6", "0", "L", kKey32, "extra", "more"}),
       "L:", ERROR_NOT_READY},
      {"UmountUsesFirstCharacter", Args({"Umount", "Qrst"}), "Q:", ERROR_NOT_READY},
      {"StatusUsesFirstCharacter", Args({"Status", "rq", "extra"}), "r:", ERROR_NOT_READY},
      // Refused before the host is asked anything.
      {"MountWithNegativeSize", Args({"Mount", "0", "/x.qmi", "6", "-1", "N", kKey32}),
       "N:", ERROR_INVALID_PARAMETER},
      {"MountWithSizeThatWraps", Args({"Mount", "0", "/x.qmi", "6", "17592186044417", "W", kKey32}),
       "W:", ERROR_INVALID_PARAMETER},
  };
}

class ReachedTest : public CommandLineTest, public ::testing::WithParamInterface<ReachedCase> {};

TEST_P(ReachedTest, FailsWithOneEventInTheDriveContext) {
  ToolResult result = Run(GetParam().arguments);
  EXPECT_EQ(result.out, "OK -1");
  std::vector<Event> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].source, "Halvern");
  EXPECT_EQ(events[0].type, "error");
  ASSERT_EQ(events[0].strings.size(), 2u);
  EXPECT_EQ(events[0].strings[0], GetParam().context);
  EXPECT_NE(SystemText(GetParam().error), "");
  EXPECT_EQ(events[0].strings[1], SystemText(GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(Varnock, ReachedTest, ::testing::ValuesIn(ReachedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// An event log that cannot be written loses the event, never the reply.
TEST_F(CommandLineTest, UnwritableEventLogKeepsTheReply) {
  ToolOptions options;
  options.environment = {{"HALVERN_ROOT", root_.path()},
                         {"HALVERN_EVENTLOG", root_.path() + "/missing/dir/events.log"}};
  ToolResult result = RunTool(Args({"Umount", "Q"}), options);
  EXPECT_EQ(result.out, "OK -1");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, 0);
}

// A mount request that cannot be built fails before the tool reaches the host,
// with one event in the drive context that names the reason.
TEST_F(CommandLineTest, NameTooLongForItsLengthFieldFailsBeforeAnyBinding) {
  std::string path = "/" + std::string(70000, 'a');
  ToolResult result = Run(Args({"Mount", "0", path, "70001", "0", "N", kKey32}));
  EXPECT_EQ(result.out, "OK -1");
  std::vector<Event> events = Events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].strings.size(), 2u);
  EXPECT_EQ(events[0].strings[0], "N:");
  EXPECT_EQ(events[0].strings[1], SystemText(ERROR_FILENAME_EXCED_RANGE));
}

TEST_F(CommandLineTest, RequestBufferThatCannotBeAllocatedFailsTheMount) {
#ifdef VARNOCK_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit this test sets";
#endif
  // Two gigabytes of path length under a 1 GiB address space: the allocation fails.
  ToolResult result =
      Run(Args({"Mount", "0", "/x.qmi", "2000000000", "0", "M", kKey32}), 1ull << 30);
  EXPECT_EQ(result.out, "OK -1");
  std::vector<Event> events = Events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].strings.size(), 2u);
  EXPECT_EQ(events[0].strings[0], "M:");
  EXPECT_EQ(events[0].strings[1], SystemText(ERROR_NOT_ENOUGH_MEMORY));
}

// ---- the key in the process list ----

std::string ShownCommandLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A named pipe whose buffer is full: a tool writing its reply to it waits
// until the test reads, so the test looks at the tool while it runs.
class FullPipe {
 public:
  explicit FullPipe(const std::string& path) : path_(path) {
    if (mkfifo(path.c_str(), 0600) != 0) return;
    reader_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int filler = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const std::string block(4096, 'f');
    ssize_t n;
    while (filler >= 0 && (n = write(filler, block.data(), block.size())) != 0) {
      if (n < 0) {
        if (errno == EAGAIN) full_ = true;
        break;
      }
      filled_ += static_cast<size_t>(n);
    }
    if (filler >= 0) close(filler);
  }
  ~FullPipe() {
    if (reader_ >= 0) close(reader_);
  }
  bool ok() const { return reader_ >= 0 && full_; }
  const std::string& path() const { return path_; }

  // What came after the filling, once every writer has closed.
  std::string ReadReply() {
    fcntl(reader_, F_SETFL, 0);
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = read(reader_, buffer, sizeof buffer)) > 0) all.append(buffer, size_t(n));
    return all.size() >= filled_ ? all.substr(filled_) : "(lost the filling)";
  }

 private:
  std::string path_;
  int reader_ = -1;
  size_t filled_ = 0;
  bool full_ = false;
};

enum class StartedBy { CreateProcessA, Hand };
void PrintTo(StartedBy by, std::ostream* os) {
  *os << (by == StartedBy::Hand ? "Hand" : "CreateProcessA");
}

class KeyInProcessListTest : public CommandLineTest,
                             public ::testing::WithParamInterface<StartedBy> {};

// The tool waits with the key on its command line (a wrong answer: it replies
// "CRC failed" to a full pipe). Started by CreateProcessA its argv never holds
// more than its name; started by hand it wipes its arguments as it starts.
TEST_P(KeyInProcessListTest, OtherUsersNeverReadTheKey) {
  const std::string key = "c0ffee00c0ffee11c0ffee22c0ffee33";
  FullPipe output(root_.path() + "/reply");
  ASSERT_TRUE(output.ok()) << "cannot fill a pipe at " << output.path();
  const std::vector<std::string> arguments = {
      kChallenge, AnswerFor("other"), "Mount", "0", "/a.qmi", "6", "1", "J", key};

  pid_t pid = -1;
  HANDLE process = nullptr;
  if (GetParam() == StartedBy::CreateProcessA) {
    std::string line = std::string("\"") + ToolPath() + "\"";
    for (const std::string& argument : arguments) line += " " + argument;
    // Without STARTF_USESTDHANDLES the tool shares this process's standard
    // output: the pipe stands in for it while the tool starts.
    int pipe = open(output.path().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(pipe, 0);
    fflush(stdout);
    int saved = dup(1);
    ASSERT_GE(saved, 0);
    dup2(pipe, 1);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                  nullptr, &startup, &info);
    DWORD error = GetLastError();
    dup2(saved, 1);
    close(saved);
    close(pipe);
    ASSERT_TRUE(started) << error;
    CloseHandle(info.hThread);
    process = info.hProcess;
    pid = static_cast<pid_t>(info.dwProcessId);
    // From the first look on: the program word alone (nothing, for a moment
    // of its exec).
    int looks = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (looks < 100 && std::chrono::steady_clock::now() < deadline) {
      std::string shown = ShownCommandLine(pid);
      ASSERT_EQ(shown.find(key.substr(0, 16)), std::string::npos) << "look " << looks;
      if (shown.empty()) continue;
      ASSERT_EQ(shown, std::string(ToolPath()) + std::string(1, '\0')) << "look " << looks;
      ++looks;
    }
    EXPECT_EQ(looks, 100);
  } else {
    int pipe = open(output.path().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(pipe, 0);
    std::vector<std::string> words = {ToolPath()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe, 1);
    int e = posix_spawn(&pid, ToolPath(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe);
    ASSERT_EQ(e, 0);
    // Best effort: gone once the tool has started, while it still waits.
    bool gone = false;
    std::string shown;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!gone && std::chrono::steady_clock::now() < deadline) {
      shown = ShownCommandLine(pid);
      // The tool itself (after its exec), without the key.
      gone = shown.rfind(ToolPath(), 0) == 0 && shown.find(key.substr(0, 16)) == std::string::npos;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "the key is still in the process list";
    while (!shown.empty() && shown.back() == '\0') shown.pop_back();
    EXPECT_EQ(shown, ToolPath()) << "every argument wiped";
  }

  // The tool ran with every argument it was given.
  EXPECT_EQ(output.ReadReply(), "CRC failed");
  if (process != nullptr) {
    EXPECT_EQ(WaitForSingleObject(process, INFINITE), WAIT_OBJECT_0);
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(process);
  } else {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

INSTANTIATE_TEST_SUITE_P(Varnock, KeyInProcessListTest,
                         ::testing::Values(StartedBy::CreateProcessA, StartedBy::Hand),
                         [](const auto& info) {
                           return std::string(info.param == StartedBy::Hand ? "StartedByHand"
                                                                            : "CreateProcessA");
                         });

}  // namespace
}  // namespace varnock_test

// The tool's command line, handshake and argument checks, run on the real binary
// without a driver host: each row either stops before any operation or fails in
// the operation because no host answers.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <string>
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

}  // namespace
}  // namespace varnock_test

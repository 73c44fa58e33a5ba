// The tool client against the real disk control tool and a console probe.
#include "ToolClient.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "halvern_test/scratch.h"

namespace {

std::string Pattern(size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

// The real tool on a private root with no host: every command fails the same way.
class RealTool : public halvern::test::PrivateRootTest<> {
 protected:
  void SetUp() override {
    PrivateRootTest::SetUp();
    setenv("HALVERN_EVENTLOG", (root_ + "/events.log").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("HALVERN_EVENTLOG");
    PrivateRootTest::TearDown();
  }
};

TEST_F(RealTool, AnswersEveryCommandWithoutAHost) {
  int dispatched = 0;
  ProcessMessages count = [&] { ++dispatched; };
  EXPECT_EQ(RunStatusCommand('X', count), "OK -1");
  EXPECT_EQ(RunUnmountCommand('X', count), "OK -1");
  EXPECT_EQ(RunMountCommand(0, root_ + "/an image.img", 0, 'X', "secret", count), "OK -1");
  EXPECT_EQ(RunMountCommand(1, root_ + "/new.img", 10, 'Y', "secret", count), "OK -1");
  EXPECT_GE(dispatched, 4) << "at least once after each wait";
  // The tool took the handshake: a failed one would answer "CRC failed".
  std::string events = halvern::test::ReadFileText(root_ + "/events.log");
  EXPECT_NE(events.find("Halvern"), std::string::npos) << events;
}

struct OutputRow {
  const char* name;
  const char* line;
  std::string expected;
};
void PrintTo(const OutputRow& row, std::ostream* os) { *os << row.name; }

class ToolOutput : public testing::TestWithParam<OutputRow> {};

TEST_P(ToolOutput, ComesBackWhole) {
  const OutputRow& row = GetParam();
  EXPECT_EQ(RunConsoleTool(row.line, nullptr), row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ToolOutput,
    testing::Values(
        OutputRow{"Nothing", "console_probe print 0", ""},
        OutputRow{"OnePiece", "console_probe print 2399", Pattern(2399)},
        OutputRow{"ExactlyOneFullPiece", "console_probe print 2400", Pattern(2400)},
        OutputRow{"OneByteMore", "console_probe print 2401", Pattern(2401)},
        OutputRow{"TwoFullPieces", "console_probe print 4800", Pattern(4800)},
        OutputRow{"ManyPieces", "console_probe print 30001", Pattern(30001)},
        OutputRow{"NulCutsThePiece", "console_probe nulat 5", Pattern(5) + "x"},
        OutputRow{"NulInTheSecondPiece", "console_probe nulat 2400", Pattern(2400) + "x"},
        OutputRow{"EightBitBytesUnchanged", "console_probe high",
                  "X: \\??\\/home/j\xc3\xb6rg/d\xc3\xa9j\xc3\xa0.img Size: 1048576 bytes\r\nOK 0"},
        OutputRow{"MissingProgram", "no_such_tool_anywhere 1 2", ""},
        OutputRow{"EmptyLine", "", ""}),
    [](const testing::TestParamInfo<OutputRow>& info) { return std::string(info.param.name); });

TEST(ToolWait, KeepsDispatchingEventsWhileTheToolRuns) {
  int dispatched = 0;
  std::string output = RunConsoleTool("console_probe sleep 600", [&] { ++dispatched; });
  EXPECT_EQ(output, "slept");
  // Each time-out of a 100 ms wait is followed by a dispatch, and one more
  // follows the end: a run of 600 ms has room for at least two time-outs even
  // on a loaded machine.
  EXPECT_GE(dispatched, 3);
}

TEST(ToolWait, ACommandStartedFromAnEventRunsInsideTheFirst) {
  std::string inner;
  int dispatched = 0;
  std::string outer = RunConsoleTool("console_probe sleep 300", [&] {
    if (dispatched++ == 0) inner = RunConsoleTool("console_probe print 7", nullptr);
  });
  EXPECT_EQ(outer, "slept");
  EXPECT_EQ(inner, Pattern(7));
}

}  // namespace

// Kestraume against stub file-system libraries: what it posts, returns and
// hands to FormatEx.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "probe_stage.h"

namespace {
using kestra_test::Fmifs;
using kestra_test::PostedMessage;
using kestra_test::ProbeStage;

constexpr unsigned kProgress = 0x8044;
constexpr unsigned kDone = 0x8045;
const std::string kOk = "OK 0";
const std::string kFailed = "Error in callback";
const std::string kNoLibrary = "Library fmifs.dll cannot be loaded.\n";
const std::string kRefused = "Error: invalid root path or volume label";

const std::vector<std::string> kWindow = {"--window", "TOstrel64", "Formatting new volume"};

std::vector<std::string> Args(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

PostedMessage Progress(int percent, int call = 0, int window = 0) {
  return {window, kProgress, static_cast<uint64_t>(percent), 0, call};
}
PostedMessage Done(int call = 0, int window = 0) { return {window, kDone, 0, 0, call}; }

// The units the stub logs for a text: hex UTF-16 units, terminator included.
std::string Units(const std::string& text) {
  std::string out;
  char unit[8];
  for (unsigned char c : text) {
    std::snprintf(unit, sizeof unit, "%04x.", c);
    out += unit;
  }
  return out + "0000";
}

struct FormatRow {
  const char* name;
  std::vector<std::string> windowAndCalls;
  const char* reports;
  std::vector<std::string> results;
  std::vector<PostedMessage> messages;
};
void PrintTo(const FormatRow& row, std::ostream* os) { *os << row.name; }

class KestraFormat : public testing::TestWithParam<FormatRow> {};

TEST_P(KestraFormat, ReturnsAndPosts) {
  const FormatRow& row = GetParam();
  ProbeStage stage(Fmifs::Stub);
  auto run = stage.Run(row.windowAndCalls, {{"STUB_FMIFS_REPORTS", row.reports}});
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(run.results, row.results);
  EXPECT_EQ(run.messages, row.messages);
  EXPECT_NE(run.log.find("enter"), std::string::npos) << "FormatEx was not called";
}

const std::vector<std::string> kCall = {"--", "TOstrel64", "Formatting new volume", "Q:", "QMI"};

INSTANTIATE_TEST_SUITE_P(
    Rows, KestraFormat,
    testing::Values(FormatRow{"ProgressThenDone",
                              Args(kWindow, kCall),
                              "0:0,0:40,0:100,11:1",
                              {kOk},
                              {Progress(0), Progress(40), Progress(100), Done()}},
                    FormatRow{"OtherReportsPostNothing",
                              Args(kWindow, kCall),
                              "0:10,5:0,1:3,7:1,0:20,11:1",
                              {kOk},
                              {Progress(10), Progress(20), Done()}},
                    FormatRow{"FailedFormatStillPostsDone",
                              Args(kWindow, kCall),
                              "0:10,11:0",
                              {kFailed},
                              {Progress(10), Done()}},
                    FormatRow{"NoMatchingWindow",
                              Args({"--window", "TOstrel64", "Another title"}, kCall),
                              "0:50,11:1",
                              {kOk},
                              {}},
                    FormatRow{"WindowFoundWithoutRegardToCase",
                              Args({"--window", "tostrel64", "FORMATTING NEW VOLUME"}, kCall),
                              "0:5,11:1",
                              {kOk},
                              {Progress(5), Done()}},
                    FormatRow{"FailedCallThenSuccessfulCall",
                              Args(Args(kWindow, kCall), kCall),
                              "0:50,11:0;0:60,11:1",
                              {kFailed, kOk},
                              {Progress(50, 0), Done(0), Progress(60, 1), Done(1)}}),
    [](const testing::TestParamInfo<FormatRow>& info) { return std::string(info.param.name); });

TEST(KestraFormat, HandsFormatExAFullNtfsFormatOfTheWideRootAndLabel) {
  ProbeStage stage(Fmifs::Stub);
  auto run = stage.Run(Args(kWindow, kCall), {{"STUB_FMIFS_REPORTS", "11:1"}});
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(run.log, "enter root=" + Units("Q:") + " media=12 fs=" + Units("NTFS") +
                         " label=" + Units("QMI") + " quick=0 cluster=4096\nleave\n");
}

struct ConversionRow {
  const char* name;
  std::string root;
  std::string label;
};
void PrintTo(const ConversionRow& row, std::ostream* os) { *os << row.name; }

class KestraConversion : public testing::TestWithParam<ConversionRow> {};

TEST_P(KestraConversion, WidensEveryByteWhole) {
  const ConversionRow& row = GetParam();
  ProbeStage stage(Fmifs::Stub);
  auto run =
      stage.Run(Args(kWindow, {"--", "TOstrel64", "Formatting new volume", row.root, row.label}),
                {{"STUB_FMIFS_REPORTS", "11:1"}});
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(run.results, std::vector<std::string>{kOk});
  EXPECT_NE(run.log.find(" root=" + Units(row.root) + " "), std::string::npos) << run.log;
  EXPECT_NE(run.log.find(" label=" + Units(row.label) + " "), std::string::npos) << run.log;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, KestraConversion,
    testing::Values(ConversionRow{"LongestRootAndLabel", "Q:" + std::string(257, 'r'),
                                  std::string(127, 'l')},
                    ConversionRow{"ByteAbove127KeepsItsValue", "Q:", "Caf\xe9"},
                    ConversionRow{"EmptyLabel", "Q:", ""}),
    [](const testing::TestParamInfo<ConversionRow>& info) { return std::string(info.param.name); });

struct RefusalRow {
  const char* name;
  Fmifs fmifs;
  std::vector<std::string> call;
  std::string result;
};
void PrintTo(const RefusalRow& row, std::ostream* os) { *os << row.name; }

class KestraRefusal : public testing::TestWithParam<RefusalRow> {};

TEST_P(KestraRefusal, FormatsAndPostsNothing) {
  const RefusalRow& row = GetParam();
  ProbeStage stage(row.fmifs);
  auto run = stage.Run(Args(kWindow, row.call), {{"STUB_FMIFS_REPORTS", "0:50,11:1"}});
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(run.results, std::vector<std::string>{row.result});
  EXPECT_TRUE(run.messages.empty());
  EXPECT_EQ(run.log, "") << "FormatEx ran";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, KestraRefusal,
    testing::Values(
        RefusalRow{"NoLibrary", Fmifs::None, kCall, kNoLibrary},
        RefusalRow{"LibraryWithoutFormatEx", Fmifs::StubWithoutFormatEx, kCall, kNoLibrary},
        RefusalRow{
            "RootOf260",
            Fmifs::Stub,
            {"--", "TOstrel64", "Formatting new volume", "Q:" + std::string(258, 'r'), "QMI"},
            kRefused},
        RefusalRow{"LabelOf128",
                   Fmifs::Stub,
                   {"--", "TOstrel64", "Formatting new volume", "Q:", std::string(128, 'l')},
                   kRefused},
        RefusalRow{"NullRoot",
                   Fmifs::Stub,
                   {"--", "TOstrel64", "Formatting new volume", "@null", "QMI"},
                   kRefused},
        RefusalRow{"NullLabel",
                   Fmifs::Stub,
                   {"--", "TOstrel64", "Formatting new volume", "Q:", "@null"},
                   kRefused}),
    [](const testing::TestParamInfo<RefusalRow>& info) { return std::string(info.param.name); });

// Two calls at once: the second waits for the first, so each window gets the
// reports of its own format only.
TEST(KestraFormat, CallsAtOnceAreServedOneAfterTheOther) {
  ProbeStage stage(Fmifs::Stub);
  auto run =
      stage.Run({"--parallel", "--window", "TOstrel64", "first", "--window", "TOstrel64", "second",
                 "--", "TOstrel64", "first", "P:", "ONE", "--", "TOstrel64", "second", "Q:", "TWO"},
                {{"STUB_FMIFS_REPORTS", "0:10,0:20,0:30,11:1"}, {"STUB_FMIFS_PAUSE_MS", "20"}});
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(run.results, (std::vector<std::string>{kOk, kOk}));
  std::vector<std::string> lines;
  std::stringstream log(run.log);
  for (std::string line; std::getline(log, line);) lines.push_back(line.substr(0, line.find(' ')));
  EXPECT_EQ(lines, (std::vector<std::string>{"enter", "leave", "enter", "leave"}));
  for (int window : {0, 1}) {
    std::vector<unsigned> got;
    for (const auto& m : run.messages)
      if (m.window == window)
        got.push_back(m.message == kDone ? 1000 : static_cast<unsigned>(m.wParam));
    EXPECT_EQ(got, (std::vector<unsigned>{10, 20, 30, 1000})) << "window " << window;
  }
}

}  // namespace

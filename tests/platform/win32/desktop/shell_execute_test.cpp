// ShellExecuteA hands addresses to xdg-open: here a probe on PATH that records
// its arguments and its open descriptors, so the test sees exactly what the
// desktop's handler would get.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "halvern_test/scratch.h"

namespace {

class ShellExecute : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "";
    // The probe writes its argument count, each argument on a line, then its
    // descriptors, to a file named by the run number, renamed into place when
    // complete.
    std::ofstream(dir_.path() + "/xdg-open")
        << "#!/bin/sh\n"
           "out=\""
        << dir_.path() << "/run.$(ls " << dir_.path()
        << " | grep -c '^run\\.')\"\n"
           "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; ls /proc/$$/fd | sort "
           "-n | tr '\\n' ' '; }"
           " > \"$out.tmp\"\n"
           "mv \"$out.tmp\" \"$out\"\n";
    ASSERT_EQ(chmod((dir_.path() + "/xdg-open").c_str(), 0755), 0);
    setenv("PATH", (dir_.path() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override { setenv("PATH", savedPath_.c_str(), 1); }

  // What the probe recorded on its run n (from 0), waiting a bounded while.
  std::string Recorded(int n) {
    const std::string file = dir_.path() + "/run." + std::to_string(n);
    for (int i = 0; i < 200 && access(file.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return halvern::test::ReadFileText(file);
  }

  halvern::test::ScratchDir dir_{"shell-execute-"};
  std::string savedPath_;
};

INT_PTR Open(const char* verb, const char* target) {
  return reinterpret_cast<INT_PTR>(
      ShellExecuteA(nullptr, verb, target, nullptr, nullptr, SW_SHOWNORMAL));
}

TEST_F(ShellExecute, AddressesReachTheHandlerAsOneArgument) {
  const char* targets[] = {
      "https://example.org/brimlet?a=1&b=$(touch x)`id`;echo",
      "mailto:support@example.org",
      "HTTP://Example.org/a b",
  };
  int run = 0;
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    EXPECT_GT(Open(run == 1 ? nullptr : "open", target), 32);
    std::string recorded = Recorded(run++);
    EXPECT_EQ(recorded.substr(0, recorded.rfind('\n') + 1), "1\n" + std::string(target) + "\n");
  }
  EXPECT_NE(access((dir_.path() + "/x").c_str(), F_OK), 0) << "no shell saw the address";
}

TEST_F(ShellExecute, TheHandlerGetsOnlyTheStandardDescriptors) {
  // Without close-on-exec, and at 9: the probe's shell takes the lowest free
  // descriptors for its own pipes while it lists them.
  int opened = open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 3);
  int stray = fcntl(opened, F_DUPFD, 9);
  close(opened);
  ASSERT_EQ(stray, 9);
  EXPECT_GT(Open("open", "https://example.org/"), 32);
  std::string recorded = Recorded(0);
  close(stray);
  // The shell running the probe adds its own: only those below 10 are ours to judge.
  std::string fds = recorded.substr(recorded.rfind('\n') + 1);
  EXPECT_EQ(fds.rfind("0 1 2 ", 0), 0u) << fds;
  EXPECT_EQ(fds.find(" " + std::to_string(stray) + " "), std::string::npos) << fds;
}

TEST_F(ShellExecute, RefusedVerbsAndTargetsStartNothing) {
  struct Case {
    const char* verb;
    const char* target;
  } cases[] = {
      {"print", "https://example.org/"},
      {"edit", "mailto:a@example.org"},
      {"open", "/etc/passwd"},
      {"open", "--help"},
      {"open", "file:///etc/passwd"},
      {"open", "https://"},
      {"open", "https://example.org/\nsecond"},
      {"open", ""},
      {"open", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + (c.target ? c.target : "(null)"));
    EXPECT_EQ(Open(c.verb, c.target), SE_ERR_NOASSOC);
  }
  EXPECT_GT(Open("open", "https://example.org/last"), 32);
  EXPECT_EQ(Recorded(0).substr(0, 27), "1\nhttps://example.org/last\n")
      << "only the last call ran the handler";
}

TEST_F(ShellExecute, NoHandlerIsNoAssociation) {
  setenv("PATH", (dir_.path() + "/empty").c_str(), 1);
  EXPECT_EQ(Open("open", "https://example.org/"), SE_ERR_NOASSOC);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_ASSOCIATION));
}

}  // namespace

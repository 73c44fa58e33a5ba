// Kestraume on a freshly created, mounted image, against a real host and the
// real libfmifs beside this program.
#include <windows.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "Kestra.h"
#include "halvern/host_client.h"
#include "halvern/window_table.h"
#include "halvern_test/process.h"
#include "host_session.h"

namespace {
using kestra_test::HostSession;

constexpr UINT kProgress = 0x8044;
constexpr UINT kDone = 0x8045;
constexpr char kClass[] = "TOstrel64";
constexpr char kTitle[] = "Formatting new volume";
constexpr char kLetter = 'Q';
constexpr unsigned long long kImageBytes = 64ull << 20;

struct Posted {
  UINT message;
  WPARAM wParam;
};

class RecordingWindow {
 public:
  RecordingWindow()
      : registration_(kClass, kTitle, [this](UINT message, WPARAM wParam, LPARAM) {
          std::lock_guard<std::mutex> guard(lock_);
          posted_.push_back({message, wParam});
          return true;
        }) {}
  std::vector<Posted> Received() {
    std::lock_guard<std::mutex> guard(lock_);
    return posted_;
  }

 private:
  std::mutex lock_;
  std::vector<Posted> posted_;
  halvern::windows::RegisteredWindow registration_;
};

class KestraOnHost : public testing::Test {
 protected:
  void SetUp() override {
    std::string why = kestra_test::HostUnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string started = host_.Start();
    ASSERT_EQ(started, "");
    ASSERT_EQ(host_.MountNewImage(0, kLetter, host_.root() + "/new.qmi", kImageBytes), "");
  }

  // The label of the NTFS volume on the drive's device, read without writing;
  // "" when it holds none.
  std::string Label() {
    return halvern::test::WithoutLineEnds(
        halvern::test::RunProcess({"ntfslabel", "-n", host_.DeviceFile(0)}).out);
  }

  bool Enterable() {
    char mountPoint[4096];
    if (halvern::client::EnterDrive(kLetter, mountPoint, sizeof mountPoint) != 0) return false;
    struct stat st {};
    return stat(mountPoint, &st) == 0 && S_ISDIR(st.st_mode);
  }

  HostSession host_{std::chrono::seconds(300)};
};

// Progress that never goes back, then exactly one end report, last.
void ExpectProgressThenOneDone(const std::vector<Posted>& posted) {
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.back().message, kDone);
  WPARAM last = 0;
  for (size_t i = 0; i + 1 < posted.size(); ++i) {
    EXPECT_EQ(posted[i].message, kProgress) << "message " << i;
    EXPECT_GE(posted[i].wParam, last) << "message " << i;
    EXPECT_LE(posted[i].wParam, 100u);
    last = posted[i].wParam;
  }
}

TEST_F(KestraOnHost, FormatsReportsAndLabelsTheNewVolume) {
  RecordingWindow window;
  std::string result = Kestraume(kClass, kTitle, "Q:", "QMI");
  std::vector<Posted> atReturn = window.Received();
  EXPECT_EQ(result, "OK 0");
  ExpectProgressThenOneDone(atReturn);
  EXPECT_GE(atReturn.size(), 2u) << "no progress was reported";
  EXPECT_TRUE(Enterable());
  EXPECT_EQ(Label(), "QMI");
}

TEST_F(KestraOnHost, FormatsWithoutAMatchingWindow) {
  RecordingWindow window;
  EXPECT_STREQ(Kestraume(kClass, "Some other title", "Q:", "QMI"), "OK 0");
  EXPECT_TRUE(window.Received().empty());
  EXPECT_TRUE(Enterable());
  EXPECT_EQ(Label(), "QMI");
}

// The ANSI byte 0xE9 is the character U+00E9, which the volume keeps as "é".
TEST_F(KestraOnHost, LabelByteAbove127IsTheCharacterOfThatValue) {
  EXPECT_STREQ(Kestraume(kClass, kTitle, "Q:", "Caf\xe9"), "OK 0");
  EXPECT_EQ(Label(), "Caf\xc3\xa9");
}

// Another handle on the volume keeps the format out; the end is still posted,
// and once the handle is gone the next call succeeds.
TEST_F(KestraOnHost, FailedFormatThenSuccessfulFormat) {
  {
    RecordingWindow window;
    HANDLE holder =
        CreateFileA("\\\\.\\Q:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(Kestraume(kClass, kTitle, "Q:", "QMI"), "Error in callback");
    CloseHandle(holder);
    std::vector<Posted> posted = window.Received();
    ExpectProgressThenOneDone(posted);
    EXPECT_FALSE(Enterable());
  }
  RecordingWindow window;
  EXPECT_STREQ(Kestraume(kClass, kTitle, "Q:", "QMI"), "OK 0");
  ExpectProgressThenOneDone(window.Received());
  EXPECT_TRUE(Enterable());
  EXPECT_EQ(Label(), "QMI");
}

// A format that fails on a volume that holds NTFS already: the label is set
// all the same.
TEST_F(KestraOnHost, FailedFormatStillSetsTheLabel) {
  ASSERT_STREQ(Kestraume(kClass, kTitle, "Q:", "QMI"), "OK 0");
  RecordingWindow window;
  HANDLE holder =
      CreateFileA("\\\\.\\Q:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(Kestraume(kClass, kTitle, "Q:", "KEPT"), "Error in callback");
  CloseHandle(holder);
  ExpectProgressThenOneDone(window.Received());
  EXPECT_EQ(Label(), "KEPT");
}

}  // namespace

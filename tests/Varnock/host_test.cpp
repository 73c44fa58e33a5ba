// The disk control tool end to end: the real Varnock binary against a halvern
// host on a private root, the events read back from the event-log file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <thread>

#include "TeaCipher.h"
#include "halvern/host_client.h"
#include "tool_fixture.h"

namespace varnock_test {
namespace {

constexpr unsigned long long kMiB = 1048576ull;

unsigned long long FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0ull;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The one event a failed command wrote: its context and the system's text for
// the error code the failed step left.
void ExpectOneEvent(const std::vector<Event>& events, const std::string& context, DWORD error) {
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].source, "Halvern");
  EXPECT_EQ(events[0].type, "error");
  ASSERT_EQ(events[0].strings.size(), 2u);
  EXPECT_EQ(events[0].strings[0], context);
  const std::string text = SystemText(error);
  EXPECT_NE(text, "") << "no message text for " << error;
  EXPECT_EQ(events[0].strings[1], text) << "expected the text of error " << error;
}

TEST_F(ToolTest, NewImageIsCreatedMountedReportedAndUnmounted) {
  const std::string path = ImagePath("New.qmi");
  EXPECT_EQ(Mount(0, path, 100, 'Z').out, "OK 0");
  EXPECT_EQ(FileSize(path), 100 * kMiB);
  EXPECT_TRUE(LetterBound('Z'));

  EXPECT_EQ(Command({"Status", "Z"}).out, StatusLine('Z', path, 100 * kMiB) + "OK 0");
  // Only the first character of the letter argument counts.
  EXPECT_EQ(Command({"Status", "Zulu"}).out, StatusLine('Z', path, 100 * kMiB) + "OK 0");
  // The letter is printed as given: DOS device names know no case.
  EXPECT_EQ(Command({"Status", "z"}).out, StatusLine('z', path, 100 * kMiB) + "OK 0");
  EXPECT_TRUE(Events().empty());

  EXPECT_EQ(Command({"Umount", "Zebra"}).out, "OK 0");
  EXPECT_FALSE(LetterBound('Z'));
  EXPECT_TRUE(Events().empty());

  // Unbound now: the status fails in the drive context.
  EXPECT_EQ(Command({"Status", "Z"}).out, "OK -1");
  ExpectOneEvent(Events(), "Z:", ERROR_FILE_NOT_FOUND);

  // The image keeps its size and mounts again as an existing image.
  EXPECT_EQ(Mount(0, path, 0, 'Z').out, "OK 0");
  EXPECT_EQ(Command({"Status", "Z"}).out, StatusLine('Z', path, 100 * kMiB) + "OK 0");
  EXPECT_EQ(Command({"Umount", "Z"}).out, "OK 0");
}

TEST_F(ToolTest, KeyIsTheFirstSixteenCharactersOfTheKeyText) {
  const std::string path = ImagePath("Keyed.qmi");
  const std::string key = "5f4dcc3b5aa765d61d8327deb882cf99";
  ASSERT_EQ(Mount(1, path, 1, 'K', key).out, "OK 0");

  // One sector through the driver's device, then the image file's bytes.
  unsigned char plain[512];
  for (int i = 0; i < 512; ++i) plain[i] = static_cast<unsigned char>(i * 7 + 3);
  {
    int fd = open((root + "/dev/Halvern1").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, plain, sizeof plain, 0), static_cast<ssize_t>(sizeof plain));
    fsync(fd);
    close(fd);
  }
  ASSERT_EQ(Command({"Umount", "K"}).out, "OK 0");

  unsigned char stored[512];
  std::ifstream image(path, std::ios::binary);
  ASSERT_TRUE(image.read(reinterpret_cast<char*>(stored), sizeof stored));
  unsigned char deciphered[512];
  TeaDecipherBuffer(stored, deciphered, sizeof stored,
                    reinterpret_cast<const unsigned char*>(key.data()));
  EXPECT_EQ(std::memcmp(deciphered, plain, sizeof plain), 0);
}

// A mount that fails: "OK -1" and one event in the step's context; the letter
// ends up unbound, whether the binding was never made or made and removed.
struct FailedMountCase {
  const char* name;
  int device;
  const char* image;  // under the images directory, or as given when relative
  bool relative;
  long long sizeInMiB;
  char letter;
  const char* context;  // "%c:" is the drive context
  DWORD error;          // the last error the event names
};
void PrintTo(const FailedMountCase& c, std::ostream* os) { *os << c.name; }

class FailedMountTest : public ToolTest, public ::testing::WithParamInterface<FailedMountCase> {};

TEST_P(FailedMountTest, RepliesFailureAndLeavesTheLetterUnbound) {
  const FailedMountCase& c = GetParam();
  const std::string path = c.relative ? std::string(c.image) : ImagePath(c.image);
  EXPECT_EQ(Mount(c.device, path, c.sizeInMiB, c.letter).out, "OK -1");
  std::string context = c.context;
  if (context == "%c:") context = std::string(1, c.letter) + ":";
  ExpectOneEvent(Events(), context, c.error);
  EXPECT_FALSE(LetterBound(c.letter));
  if (!c.relative) {
    EXPECT_FALSE(Exists(path));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Varnock, FailedMountTest,
    ::testing::Values(FailedMountCase{"MissingImageWithSizeZero", 0, "Missing.qmi", false, 0, 'M',
                                      "Halvern:", ERROR_FILE_NOT_FOUND},
                      FailedMountCase{"RelativePathFailsInTheDriver", 0, "Relative.qmi", true, 1,
                                      'R', "Halvern:", ERROR_FILE_NOT_FOUND},
                      FailedMountCase{"DeviceNumberWithoutDevice", 99, "Nodevice.qmi", false, 1,
                                      'X', "%c:", ERROR_FILE_NOT_FOUND},
                      FailedMountCase{"NegativeDeviceNumber", -1, "Negative.qmi", false, 1, 'W',
                                      "%c:", ERROR_FILE_NOT_FOUND},
                      // Sizes whose byte count does not fit: refused before anything is made,
                      // rather than wrapping into another size or leaving an empty file.
                      FailedMountCase{"NegativeSize", 0, "MinusOne.qmi", false, -1, 'N',
                                      "%c:", ERROR_INVALID_PARAMETER},
                      FailedMountCase{"LargestSize", 0, "Largest.qmi", false, 9223372036854775807LL,
                                      'O', "%c:", ERROR_INVALID_PARAMETER},
                      FailedMountCase{"SizeThatWrapsToOneMiB", 0, "Wraps.qmi", false,
                                      17592186044417LL, 'S', "%c:", ERROR_INVALID_PARAMETER},
                      // A drive name that is no letter A-Z is refused where it would be bound.
                      FailedMountCase{"HashAsLetter", 0, "Hash.qmi", false, 1, '#',
                                      "%c:", ERROR_INVALID_PARAMETER},
                      FailedMountCase{"DigitAsLetter", 0, "Digit.qmi", false, 1, '1',
                                      "%c:", ERROR_INVALID_PARAMETER},
                      FailedMountCase{"FirstByteOfAnAccentedLetter", 0, "Accent.qmi", false, 1,
                                      '\xC3', "%c:", ERROR_INVALID_PARAMETER}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToolTest, LetterInUseIsRefusedWithoutBinding) {
  const std::string first = ImagePath("First.qmi");
  ASSERT_EQ(Mount(0, first, 1, 'Y').out, "OK 0");

  EXPECT_EQ(Mount(1, ImagePath("Second.qmi"), 1, 'Y').out, "OK -1");
  ExpectOneEvent(Events(), "Y:", ERROR_BUSY);
  EXPECT_FALSE(Exists(ImagePath("Second.qmi")));
  // Y still leads to the first image.
  EXPECT_EQ(Command({"Status", "Y"}).out, StatusLine('Y', first, kMiB) + "OK 0");
  EXPECT_EQ(Command({"Umount", "Y"}).out, "OK 0");
}

TEST_F(ToolTest, DeviceHoldingAnImageRefusesTheMountInTheDriverContext) {
  const std::string first = ImagePath("Held.qmi");
  ASSERT_EQ(Mount(2, first, 1, 'P').out, "OK 0");

  EXPECT_EQ(Mount(2, ImagePath("Other.qmi"), 1, 'Q').out, "OK -1");
  ExpectOneEvent(Events(), "Halvern:", ERROR_INVALID_FUNCTION);
  EXPECT_FALSE(LetterBound('Q'));
  EXPECT_FALSE(Exists(ImagePath("Other.qmi")));
  EXPECT_EQ(Command({"Status", "P"}).out, StatusLine('P', first, kMiB) + "OK 0");
  EXPECT_EQ(Command({"Umount", "P"}).out, "OK 0");
}

// Commands on a letter that does not lead to a mounted image.
struct DriveFailureCase {
  const char* name;
  const char* command;
  bool bindToEmptyDevice;
  DWORD error;
};
void PrintTo(const DriveFailureCase& c, std::ostream* os) { *os << c.name; }

class DriveFailureTest : public ToolTest, public ::testing::WithParamInterface<DriveFailureCase> {};

TEST_P(DriveFailureTest, FailsInTheDriveContext) {
  const DriveFailureCase& c = GetParam();
  if (c.bindToEmptyDevice) {
    ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "E:", "\\Device\\Halvern\\Halvern3"));
  }
  EXPECT_EQ(Command({c.command, "E"}).out, "OK -1");
  ExpectOneEvent(Events(), "E:", c.error);
  EXPECT_EQ(LetterBound('E'), c.bindToEmptyDevice);
}

INSTANTIATE_TEST_SUITE_P(Varnock, DriveFailureTest,
                         ::testing::Values(DriveFailureCase{"UmountOfUnboundLetter", "Umount",
                                                            false, ERROR_FILE_NOT_FOUND},
                                           DriveFailureCase{"StatusOfUnboundLetter", "Status",
                                                            false, ERROR_FILE_NOT_FOUND},
                                           DriveFailureCase{"StatusOfDeviceWithoutImage", "Status",
                                                            true, ERROR_NOT_READY}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToolTest, UnmountWithAnOpenFileFailsAndTheDriveStaysUsable) {
  const std::string path = ImagePath("Busy.qmi");
  ASSERT_EQ(Mount(0, path, 64, 'U').out, "OK 0");
  bool formatted = false;
  ASSERT_EQ(halvern::client::FormatVolume(
                'U', "NTFS", "QMI", true, 4096, [](int) {}, &formatted),
            0u);
  ASSERT_TRUE(formatted);
  char mountPoint[512];
  ASSERT_EQ(halvern::client::EnterDrive('U', mountPoint, sizeof mountPoint), 0u);
  const std::string held = std::string(mountPoint) + "/held.txt";
  int fd = open(held.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);

  EXPECT_EQ(Command({"Umount", "U"}).out, "OK -1");
  ExpectOneEvent(Events(), "U:", ERROR_ACCESS_DENIED);
  EXPECT_TRUE(LetterBound('U'));
  EXPECT_EQ(Command({"Status", "U"}).out, StatusLine('U', path, 64 * kMiB) + "OK 0");
  // Still usable: the open file and a new one take data.
  EXPECT_EQ(write(fd, "still here", 10), 10);
  close(fd);
  ASSERT_EQ(halvern::client::EnterDrive('U', mountPoint, sizeof mountPoint), 0u);
  std::ofstream(std::string(mountPoint) + "/after.txt") << "written after the refusal";
  std::ifstream back(held);
  std::string text;
  std::getline(back, text);
  EXPECT_EQ(text, "still here");
  back.close();

  EXPECT_EQ(Command({"Umount", "U"}).out, "OK 0");
  EXPECT_FALSE(LetterBound('U'));
}

// Names the status reply can and cannot hold: the driver needs the name's length
// plus 31 bytes, the tool offers 292.
struct LongNameCase {
  const char* name;
  size_t ntNameBytes;
  bool reported;
};
void PrintTo(const LongNameCase& c, std::ostream* os) { *os << c.name; }

class LongNameTest : public ToolTest, public ::testing::WithParamInterface<LongNameCase> {};

TEST_P(LongNameTest, MountsAndIsReportedOnlyWhenTheNameFits) {
  const LongNameCase& c = GetParam();
  // "\??\" + root + "/" + directory + "/i.qmi"
  const size_t fixed = 4 + root.size() + 1 + 6;
  ASSERT_LT(fixed, c.ntNameBytes);
  const std::string directory = root + "/" + std::string(c.ntNameBytes - fixed, 'd');
  ASSERT_LE(c.ntNameBytes - fixed, 255u) << "the private root's path is too long for this test";
  ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
  const std::string path = directory + "/i.qmi";
  ASSERT_EQ(4 + path.size(), c.ntNameBytes);

  ASSERT_EQ(Mount(0, path, 1, 'L').out, "OK 0");
  ToolResult status = Command({"Status", "L"});
  if (c.reported) {
    EXPECT_EQ(status.out, StatusLine('L', path, kMiB) + "OK 0");
    EXPECT_TRUE(Events().empty());
  } else {
    EXPECT_EQ(status.out, "OK -1");
    ExpectOneEvent(Events(), "L:", ERROR_INSUFFICIENT_BUFFER);
  }
  EXPECT_EQ(Command({"Umount", "L"}).out, "OK 0");
}

INSTANTIATE_TEST_SUITE_P(Varnock, LongNameTest,
                         ::testing::Values(LongNameCase{"NameOf261Bytes", 261, true},
                                           LongNameCase{"NameOf262Bytes", 262, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The state letter of /proc/<pid>/stat: 'Z' once the process has ended.
char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

std::string CommandLineOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(ToolTest, KeyTextLeavesTheProcessListWhileTheToolWaitsForTheDriver) {
  const std::string key = "c0ffee00c0ffee11c0ffee22c0ffee33";
  const std::string path = ImagePath("Waiting.qmi");
  // A stopped host answers nothing: the tool waits on its first request.
  ASSERT_EQ(kill(HostPid(), SIGSTOP), 0);
  RunningTool tool(WithHandshake({"Mount", "0", path, std::to_string(path.size()), "1", "J", key}),
                   Options());
  bool keyGone = false;
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    seen = CommandLineOf(tool.pid());
    // The tool itself (after its exec, before its end), without the key.
    if (seen.rfind(ToolPath(), 0) == 0 && seen.find(key) == std::string::npos) {
      keyGone = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Still waiting: the host has not answered, nothing is created yet.
  EXPECT_NE(ProcessState(tool.pid()), 'Z');
  EXPECT_FALSE(Exists(path));
  ASSERT_EQ(kill(HostPid(), SIGCONT), 0);
  EXPECT_TRUE(keyGone) << "command line still holds the key";
  EXPECT_EQ(seen.find(key.substr(0, 16)), std::string::npos);

  ToolResult result = tool.Finish();
  EXPECT_EQ(result.out, "OK 0");
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(Command({"Umount", "J"}).out, "OK 0");
}

}  // namespace
}  // namespace varnock_test

// The disk control tool and the host as ordinary users see them: two members of
// the group halvern, made for the test and removed after it. A user's drive is
// that user's; what the user writes into an image gives no rights outside it;
// one user's connections do not lock the other out.
#include "halvern_test/users.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ImageControl.h"
#include "halvern/host_client.h"
#include "halvern_test/host_test.h"
#include "halvern_test/scratch.h"
#include "tool_fixture.h"

namespace varnock_test {
namespace {

constexpr unsigned long long kMiB = 1048576ull;

halvern::test::RunAs AsUser(const halvern::test::TestUser& user, mode_t mask = 022) {
  halvern::test::RunAs as;
  as.uid = user.uid;
  as.gid = user.gid;
  as.groups = user.groups;
  as.umask = mask;
  return as;
}

class UsersTest : public ToolTest {
 protected:
  void SetUp() override {
    std::string why = halvern::test::TestUsersUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    // The users run a copy of the tool: the build may lie where they cannot enter.
    staged_.emplace(std::vector<std::string>{ToolPath()});
    if (!staged_->error().empty()) GTEST_SKIP() << staged_->error();
    // The users and their group come before the host, which opens its socket
    // to the group halvern when it starts.
    users_.emplace(2);
    ASSERT_EQ(users_->error(), "");
    // The host gets the descriptor limit a service gets by default.
    getrlimit(RLIMIT_NOFILE, &savedLimit_);
    rlimit serviceLimit{1024, savedLimit_.rlim_max};
    setrlimit(RLIMIT_NOFILE, &serviceLimit);
    ToolTest::SetUp();
    setrlimit(RLIMIT_NOFILE, &savedLimit_);
    if (IsSkipped() || HasFatalFailure()) return;
    // The private root is the test's own; the users reach the socket in it and
    // append to its event log, and each has a directory for images.
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(chmod(ImagePath("").c_str(), 0755), 0);
    const std::string events = root + "/events.log";
    int fd = open(events.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(chmod(events.c_str(), 0666), 0);
    for (size_t i = 0; i < users_->size(); ++i) {
      const std::string dir = UserDirectory(i);
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      ASSERT_EQ(chown(dir.c_str(), User(i).uid, User(i).gid), 0);
    }
  }
  void TearDown() override {
    ToolTest::TearDown();
    users_.reset();
  }

  const halvern::test::TestUser& User(size_t i) const { return (*users_)[i]; }
  std::string UserDirectory(size_t i) const { return ImagePath(User(i).name); }

  // The tool run as user i with a valid handshake.
  ToolResult CommandAs(size_t i, const std::vector<std::string>& command, mode_t mask = 022) {
    ToolOptions options = Options();
    options.user = AsUser(User(i), mask);
    options.timeoutSeconds = 60;  // only a hang takes this long
    std::vector<std::string> argv = WithHandshake(command);
    argv.insert(argv.begin(), staged_->Path(ToolPath()));
    ToolResult result = halvern::test::RunProcess(argv, options);
    EXPECT_FALSE(result.timedOut) << "the tool waited for the host past its bound";
    EXPECT_EQ(result.exitCode, 0);
    return result;
  }
  ToolResult MountAs(size_t i, const std::string& path, long long sizeInMiB, char letter,
                     mode_t mask = 022) {
    return CommandAs(i,
                     {"Mount", "0", path, std::to_string(path.size()), std::to_string(sizeInMiB),
                      std::string(1, letter), DefaultKey()},
                     mask);
  }
  ToolResult MountAs(size_t i, int device, const std::string& path, long long sizeInMiB,
                     char letter) {
    return CommandAs(i, {"Mount", std::to_string(device), path, std::to_string(path.size()),
                         std::to_string(sizeInMiB), std::string(1, letter), DefaultKey()});
  }
  // body run in a child process as user i; its exit code.
  int InChildAs(size_t i, const std::function<int()>& body) {
    return halvern::test::ExitCodeInChild(body, AsUser(User(i)));
  }
  void ClearEvents() { std::ofstream(root + "/events.log", std::ios::trunc); }

 private:
  std::optional<halvern::test::StagedPrograms> staged_;
  std::optional<halvern::test::TestUsers> users_;
  rlimit savedLimit_{};
};

void ExpectEvent(const std::vector<Event>& events, const std::string& context, DWORD error) {
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].strings.size(), 2u);
  EXPECT_EQ(events[0].strings[0], context);
  EXPECT_EQ(events[0].strings[1], SystemText(error));
}

void ExpectAccessDeniedEvent(const std::vector<Event>& events, const std::string& context) {
  ExpectEvent(events, context, ERROR_ACCESS_DENIED);
}

// A process of a user that holds a file open on a drive: it opens the file,
// says so, and on the word writes to the open file and reads it back.
class HeldFile {
 public:
  HeldFile(const halvern::test::RunAs& user, char letter) {
    if (pipe2(toChild_, O_CLOEXEC) != 0 || pipe2(fromChild_, O_CLOEXEC) != 0) return;
    child_.emplace(
        [this, letter] {
          close(toChild_[1]);
          close(fromChild_[0]);
          char ready = 'n';
          int fd = -1;
          char mountPoint[4096];
          if (halvern::client::EnterDrive(letter, mountPoint, sizeof mountPoint) == 0) {
            fd = open((std::string(mountPoint) + "/held.txt").c_str(), O_CREAT | O_RDWR | O_CLOEXEC,
                      0600);
            if (fd >= 0 && write(fd, "before ", 7) == 7) ready = 'y';
          }
          if (write(fromChild_[1], &ready, 1) != 1 || ready != 'y') return 2;
          char go = 0;
          if (read(toChild_[0], &go, 1) != 1) return 3;
          char back[16] = {};
          bool ok = write(fd, "after", 5) == 5 && fsync(fd) == 0 && pread(fd, back, 12, 0) == 12 &&
                    std::string(back) == "before after";
          return ok ? 0 : 4;
        },
        user);
    close(toChild_[0]);
    close(fromChild_[1]);
    toChild_[0] = fromChild_[1] = -1;
  }
  ~HeldFile() {
    child_.reset();  // killed when still running
    for (int fd : {toChild_[0], toChild_[1], fromChild_[0], fromChild_[1]})
      if (fd >= 0) close(fd);
  }
  bool Ready() {
    char ready = 0;
    return child_ && child_->started() && read(fromChild_[0], &ready, 1) == 1 && ready == 'y';
  }
  // Writes and reads through the held file; true when both worked.
  bool StillWorks() {
    char go = 'g';
    if (!child_ || write(toChild_[1], &go, 1) != 1) return false;
    return child_->Wait(60) == 0;
  }

 private:
  int toChild_[2] = {-1, -1};
  int fromChild_[2] = {-1, -1};
  std::optional<halvern::test::ForkedChild> child_;
};

// Formats drive `letter` (NTFS) as the user, in a child process; 0 when done.
int FormatAs(const halvern::test::RunAs& user, char letter) {
  return halvern::test::ExitCodeInChild(
      [letter] {
        bool formatted = false;
        uint32_t error = halvern::client::FormatVolume(
            letter, "NTFS", "QMI", true, 4096, [](int) {}, &formatted);
        return error == 0 && formatted ? 0 : 1;
      },
      user);
}

TEST_F(UsersTest, AnotherUsersDriveIsNeitherUnmountedNorReported) {
  const std::string path = UserDirectory(0) + "/Own.qmi";
  ASSERT_EQ(MountAs(0, path, 64, 'X').out, "OK 0");
  ASSERT_EQ(FormatAs(AsUser(User(0)), 'X'), 0);

  // The second user's tool: both commands fail, each with access denied.
  EXPECT_EQ(CommandAs(1, {"Umount", "X"}).out, "OK -1");
  ExpectAccessDeniedEvent(Events(), "X:");
  ClearEvents();
  EXPECT_EQ(CommandAs(1, {"Status", "X"}).out, "OK -1");
  ExpectAccessDeniedEvent(Events(), "X:");

  // The first user holds a file open while the second tries every other way
  // to the drive: its letter, a letter of their own for the device, entering.
  HeldFile held(AsUser(User(0)), 'X');
  ASSERT_TRUE(held.Ready());
  int refusals = InChildAs(1, [] {
    int failures = 0;
    if (DefineDosDeviceA(DDD_REMOVE_DEFINITION, "X:", nullptr)) failures |= 1;
    if (DefineDosDeviceA(DDD_RAW_TARGET_PATH, "X:", "\\Device\\Halvern\\Halvern1")) failures |= 2;
    char mountPoint[4096];
    if (halvern::client::EnterDrive('X', mountPoint, sizeof mountPoint) != ERROR_ACCESS_DENIED)
      failures |= 4;
    if (!DefineDosDeviceA(DDD_RAW_TARGET_PATH, "V:", "\\Device\\Halvern\\Halvern0")) return 64;
    HANDLE volume =
        CreateFileA("\\\\.\\V:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (volume != INVALID_HANDLE_VALUE) {
      failures |= 8;
      DWORD returned = 0;
      DeviceIoControl(volume, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
      CloseHandle(volume);
    } else if (GetLastError() != ERROR_ACCESS_DENIED) {
      failures |= 16;
    }
    DefineDosDeviceA(DDD_REMOVE_DEFINITION, "V:", nullptr);
    return failures;
  });
  EXPECT_EQ(refusals, 0) << "1: removed the letter, 2: redefined it, 4: entered the drive, "
                            "8: opened the device through a letter of their own, 16: another error";

  // The first user's drive is as it was: mounted, on its letter, its open file working.
  EXPECT_TRUE(held.StillWorks());
  EXPECT_TRUE(LetterBound('X'));
  EXPECT_FALSE(halvern::test::MountsUnder(root + "/drives/X").empty());
  EXPECT_EQ(CommandAs(0, {"Status", "X"}).out, StatusLine('X', path, 64 * kMiB) + "OK 0");
  EXPECT_EQ(CommandAs(0, {"Umount", "X"}).out, "OK 0");
}

// One user's definitions take no letter from another. The second user defines
// every letter and ends; the first then mounts on one of them, and that drive's
// letter is in use for everybody. Each user's own definitions still lead where
// that user put them; each sees their own letters, root's and the drives'.
TEST_F(UsersTest, OneUsersLettersTakeNoneFromAnother) {
  constexpr DWORD kEveryLetter = 0x3FFFFFF;
  constexpr DWORD kP = 1u << ('P' - 'A');
  // Whether user i's GetLogicalDrives is `mask`.
  auto sees = [this](size_t i, DWORD mask) {
    return InChildAs(i, [mask] { return GetLogicalDrives() == mask ? 0 : 1; }) == 0;
  };
  ASSERT_EQ(
      InChildAs(1,
                [] {
                  for (char letter = 'A'; letter <= 'Z'; ++letter) {
                    const char name[] = {letter, ':', '\0'};
                    if (!DefineDosDeviceA(DDD_RAW_TARGET_PATH, name, "\\Device\\Halvern\\Halvern3"))
                      return 1;
                  }
                  return 0;
                }),
      0);
  EXPECT_TRUE(sees(1, kEveryLetter)) << "the second user does not see their letters";
  EXPECT_TRUE(sees(0, 0)) << "the first user sees another user's letters";
  EXPECT_EQ(GetLogicalDrives(), 0u) << "root sees a user's letters";

  const std::string path = UserDirectory(0) + "/Lettered.qmi";
  ASSERT_EQ(MountAs(0, path, 1, 'P').out, "OK 0");
  EXPECT_EQ(CommandAs(0, {"Status", "P"}).out, StatusLine('P', path, kMiB) + "OK 0");
  EXPECT_TRUE(sees(0, kP));
  EXPECT_TRUE(sees(1, kEveryLetter));
  EXPECT_EQ(GetLogicalDrives(), kP) << "root does not see the drive";

  // The second user's own definitions lead to their device still, P: too;
  // but no image goes onto a drive through P:, which the first user's holds.
  const std::vector<unsigned char> request =
      halvern::test::MountRequestFor(UserDirectory(1) + "/Through.qmi", kMiB, "0123456789abcdef");
  int steps = InChildAs(1, [&request] {
    int failures = 0;
    for (const char* volumePath : {"\\\\.\\Q:", "\\\\.\\P:"}) {
      HANDLE volume =
          CreateFileA(volumePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
      if (volume == INVALID_HANDLE_VALUE) {
        failures |= 1;
        continue;
      }
      if (volumePath[4] == 'P') {
        DWORD returned = 0;
        if (DeviceIoControl(volume, IOCTL_IMAGE_MOUNT, const_cast<unsigned char*>(request.data()),
                            static_cast<DWORD>(request.size()), nullptr, 0, &returned, nullptr))
          failures |= 2;
        else if (GetLastError() != ERROR_BUSY)
          failures |= 4;
      }
      CloseHandle(volume);
    }
    return failures;
  });
  EXPECT_EQ(steps, 0) << "1: an own definition did not open, 2: an image was mounted through a "
                         "letter in use, 4: it failed otherwise";
  EXPECT_NE(access((UserDirectory(1) + "/Through.qmi").c_str(), F_OK), 0);

  // Without a definition of their own, the second user's tool meets the letter
  // in use: "resource in use", and nothing is made.
  ASSERT_EQ(
      InChildAs(1, [] { return DefineDosDeviceA(DDD_REMOVE_DEFINITION, "P:", nullptr) ? 0 : 1; }),
      0);
  ClearEvents();
  const std::string other = UserDirectory(1) + "/Other.qmi";
  EXPECT_EQ(MountAs(1, 1, other, 1, 'P').out, "OK -1");
  ExpectEvent(Events(), "P:", ERROR_BUSY);
  EXPECT_NE(access(other.c_str(), F_OK), 0);
  EXPECT_TRUE(sees(1, kEveryLetter)) << "the drive's letter is not shown to the second user";
  EXPECT_EQ(CommandAs(0, {"Status", "P"}).out, StatusLine('P', path, kMiB) + "OK 0");

  // Root unmounts a user's drive, its binding too.
  EXPECT_EQ(Command({"Umount", "P"}).out, "OK 0");
  EXPECT_TRUE(sees(0, 0));
  EXPECT_TRUE(sees(1, kEveryLetter & ~kP));
}

// A user's definitions are bounded, past room for every letter: a long run of
// them ends in a refusal for lack of quota that changes nothing, also for the
// user's next process; a removal makes room again; the other user and root
// still define letters. A target as long as the longest Linux path is taken, a
// byte more is refused as too long, and so is one far longer, with an answer.
TEST_F(UsersTest, OneUsersDefinitionsAreBoundedAndStopNobodyElse) {
  constexpr DWORD kA = 1u, kY = 1u << ('Y' - 'A'), kZ = 1u << ('Z' - 'A');
  constexpr DWORD kAToY = kZ - 1;
  const char* disk = "\\Device\\Halvern\\Halvern3";
  const int steps = InChildAs(1, [disk] {
    int failures = 0;
    const std::string longest = "\\" + std::string(PATH_MAX - 2, 't');
    for (const std::string& target : {longest + "t", longest + std::string(100000, 't')})
      if (DefineDosDeviceA(DDD_RAW_TARGET_PATH, "LONG", target.c_str()) ||
          GetLastError() != ERROR_FILENAME_EXCED_RANGE)
        failures |= 64;
    if (!DefineDosDeviceA(DDD_RAW_TARGET_PATH, "LONG", longest.c_str()) ||
        !DefineDosDeviceA(DDD_REMOVE_DEFINITION, "LONG", nullptr))
      failures |= 64;

    // The letters A-Y, then other names until the refusal.
    int defined = 0;
    DWORD error = 0;
    while (defined < 10000) {
      const std::string name = defined < 25 ? std::string(1, static_cast<char>('A' + defined)) + ":"
                                            : "N" + std::to_string(defined);
      if (!DefineDosDeviceA(DDD_RAW_TARGET_PATH, name.c_str(), disk)) {
        error = GetLastError();
        break;
      }
      ++defined;
    }
    if (error != ERROR_NOT_ENOUGH_QUOTA || defined < 26) failures |= 1;
    if (DefineDosDeviceA(DDD_RAW_TARGET_PATH, "Z:", disk) ||
        GetLastError() != ERROR_NOT_ENOUGH_QUOTA)
      failures |= 2;
    if (GetLogicalDrives() != kAToY) failures |= 4;
    if (!DefineDosDeviceA(DDD_REMOVE_DEFINITION, "A:", nullptr) ||
        !DefineDosDeviceA(DDD_RAW_TARGET_PATH, "Z:", disk))
      failures |= 8;
    if (GetLogicalDrives() != ((kAToY & ~kA) | kZ)) failures |= 16;
    if (DefineDosDeviceA(DDD_RAW_TARGET_PATH, "A:", disk) ||
        GetLastError() != ERROR_NOT_ENOUGH_QUOTA)
      failures |= 32;
    return failures;
  });
  EXPECT_EQ(steps, 0) << "1: no refusal for lack of quota, or one before every letter, 2: a "
                         "letter past the quota, 4: the letters changed, 8: a removal made no "
                         "room, 16: the letters are wrong after it, 32: the quota passed again, "
                         "64: a target's length was judged wrongly";
  // The user's definitions outlive the process, and so does the count.
  EXPECT_EQ(InChildAs(1,
                      [disk] {
                        return !DefineDosDeviceA(DDD_RAW_TARGET_PATH, "A:", disk) &&
                                       GetLastError() == ERROR_NOT_ENOUGH_QUOTA
                                   ? 0
                                   : 1;
                      }),
            0);

  EXPECT_EQ(InChildAs(0,
                      [disk] {
                        bool ok = DefineDosDeviceA(DDD_RAW_TARGET_PATH, "Z:", disk) &&
                                  GetLogicalDrives() == kZ &&
                                  DefineDosDeviceA(DDD_REMOVE_DEFINITION, "Z:", nullptr);
                        return ok ? 0 : 1;
                      }),
            0)
      << "the first user could not define a letter";
  EXPECT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "Y:", disk)) << "root could not";
  EXPECT_EQ(GetLogicalDrives(), kY);
  EXPECT_TRUE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "Y:", nullptr));
}

// A handle another user opened on the device while it was empty: once the
// first user's image is mounted there, no control code acts on it or reports it.
TEST_F(UsersTest, AHandleOpenedBeforeTheMountIsRefusedEveryControlCode) {
  struct Code {
    const char* name;
    DWORD code;
    DWORD outLength;
  };
  static const Code codes[] = {
      {"FSCTL_LOCK_VOLUME", FSCTL_LOCK_VOLUME, 0},
      {"FSCTL_UNLOCK_VOLUME", FSCTL_UNLOCK_VOLUME, 0},
      {"FSCTL_DISMOUNT_VOLUME", FSCTL_DISMOUNT_VOLUME, 0},
      {"IOCTL_IMAGE_QUERY", static_cast<DWORD>(IOCTL_IMAGE_QUERY), 292},
      {"IOCTL_IMAGE_UNMOUNT", static_cast<DWORD>(IOCTL_IMAGE_UNMOUNT), 0},
      {"IOCTL_DISK_GET_LENGTH_INFO", 0x7405C, 8},
      {"IOCTL_DISK_GET_DRIVE_GEOMETRY", 0x70000, 24},
      {"IOCTL_DISK_CHECK_VERIFY", 0x74800, 0},
  };
  int ready[2], go[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  struct Pipes {
    int* ends[2];
    ~Pipes() {
      for (int* pair : ends)
        for (int i = 0; i < 2; ++i)
          if (pair[i] >= 0) close(pair[i]);
    }
  } pipes{{ready, go}};
  halvern::test::ForkedChild holder(
      [&] {
        close(ready[0]);
        close(go[1]);
        if (!DefineDosDeviceA(DDD_RAW_TARGET_PATH, "W:", "\\Device\\Halvern\\Halvern2")) return 100;
        HANDLE volume =
            CreateFileA("\\\\.\\W:", GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        char word = volume != INVALID_HANDLE_VALUE ? 'y' : 'n';
        if (write(ready[1], &word, 1) != 1 || word != 'y') return 101;
        if (read(go[0], &word, 1) != 1) return 102;
        int granted = 0;
        for (size_t i = 0; i < sizeof codes / sizeof codes[0]; ++i) {
          unsigned char output[292];
          DWORD returned = 0;
          BOOL ok = DeviceIoControl(volume, codes[i].code, nullptr, 0,
                                    codes[i].outLength ? output : nullptr, codes[i].outLength,
                                    &returned, nullptr);
          if (ok || GetLastError() != ERROR_ACCESS_DENIED) granted |= 1 << i;
        }
        CloseHandle(volume);
        DefineDosDeviceA(DDD_REMOVE_DEFINITION, "W:", nullptr);
        return granted;
      },
      AsUser(User(1)));
  ASSERT_TRUE(holder.started());
  close(ready[1]);
  close(go[0]);
  ready[1] = go[0] = -1;
  char word = 0;
  ASSERT_EQ(read(ready[0], &word, 1), 1);
  ASSERT_EQ(word, 'y') << "the second user could not open the empty device";

  const std::string path = UserDirectory(0) + "/Guarded.qmi";
  ASSERT_EQ(MountAs(0, 2, path, 8, 'Y').out, "OK 0");
  // The second user's handle, still open, does not keep the first from their
  // own image: a lock (as the unmount takes it) is granted.
  EXPECT_EQ(InChildAs(0,
                      [] {
                        HANDLE own = CreateFileA("\\\\.\\Y:", GENERIC_READ | GENERIC_WRITE,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                 OPEN_EXISTING, 0, nullptr);
                        DWORD returned = 0;
                        bool locked = own != INVALID_HANDLE_VALUE &&
                                      DeviceIoControl(own, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr,
                                                      0, &returned, nullptr) &&
                                      DeviceIoControl(own, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr,
                                                      0, &returned, nullptr);
                        return locked ? 0 : 1;
                      }),
            0);
  word = 'g';
  ASSERT_EQ(write(go[1], &word, 1), 1);
  const int granted = holder.Wait(60);
  ASSERT_GE(granted, 0) << "the second user's process did not end";
  for (size_t i = 0; i < sizeof codes / sizeof codes[0]; ++i)
    EXPECT_FALSE(granted & (1 << i)) << codes[i].name << " was not refused with access denied";

  EXPECT_EQ(CommandAs(0, {"Status", "Y"}).out, StatusLine('Y', path, 8 * kMiB) + "OK 0");
  EXPECT_EQ(CommandAs(0, {"Umount", "Y"}).out, "OK 0");
}

// A process of a user that takes its first steps, says how they went (0 to
// 255), then goes on with `then` and ends with its answer. `then` is given a
// test for the word to end, which waits up to the milliseconds it is given
// (-1: until the word comes).
class StagedChild {
 public:
  using EndTest = std::function<bool(int waitMs)>;
  StagedChild(const halvern::test::RunAs& user, const std::function<int()>& first,
              const std::function<int(const EndTest&)>& then) {
    if (pipe2(said_, O_CLOEXEC) != 0 || pipe2(end_, O_CLOEXEC) != 0) return;
    child_.emplace(
        [&] {
          close(said_[0]);
          close(end_[1]);
          unsigned char outcome = static_cast<unsigned char>(first());
          if (write(said_[1], &outcome, 1) != 1) return 101;
          const int endFd = end_[0];
          return then([endFd](int waitMs) {
            pollfd p{endFd, POLLIN, 0};
            return poll(&p, 1, waitMs) != 0;
          });
        },
        user);
    close(said_[1]);
    close(end_[0]);
    said_[1] = end_[0] = -1;
  }
  ~StagedChild() {
    child_.reset();  // killed when still running
    for (int fd : {said_[0], said_[1], end_[0], end_[1]})
      if (fd >= 0) close(fd);
  }
  // What the first steps answered; -1 when the process did not say.
  int First() {
    unsigned char outcome = 0;
    if (!child_ || !child_->started() || read(said_[0], &outcome, 1) != 1) return -1;
    return outcome;
  }
  // Says the word to end; then's answer, -1 when the process did not end. A
  // word rather than the pipe's end: children forked later hold its end too.
  int Finish() {
    char word = 'e';
    if (!child_ || write(end_[1], &word, 1) != 1) return -1;
    return child_->Wait(60);
  }

 private:
  int said_[2] = {-1, -1};
  int end_[2] = {-1, -1};
  std::optional<halvern::test::ForkedChild> child_;
};

// Several connections of the second user, each with a handle opened while the
// device was empty, send one control code over and over while the first user
// mounts an image there. A request that waited for the mount is decided again
// after it: the image stays mounted, on its drive, and unreported.
TEST_F(UsersTest, RequestsRacingAMountThroughEarlierHandlesLeaveTheImageAlone) {
  struct Code {
    const char* name;
    DWORD code;
    DWORD outLength;
    bool emptyDeviceRefuses;  // so that any success reached the image
  };
  static const Code codes[] = {
      {"IOCTL_IMAGE_UNMOUNT", static_cast<DWORD>(IOCTL_IMAGE_UNMOUNT), 0, true},
      {"FSCTL_DISMOUNT_VOLUME", FSCTL_DISMOUNT_VOLUME, 0, false},
      {"FSCTL_LOCK_VOLUME", FSCTL_LOCK_VOLUME, 0, true},
      {"FSCTL_UNLOCK_VOLUME", FSCTL_UNLOCK_VOLUME, 0, true},
      {"IOCTL_IMAGE_QUERY", static_cast<DWORD>(IOCTL_IMAGE_QUERY), 292, true},
      {"IOCTL_DISK_GET_LENGTH_INFO", 0x7405C, 8, true},
  };
  constexpr int kConnections = 4;
  // The first user's image holds NTFS, so that its drive shows once mounted.
  const std::string path = UserDirectory(0) + "/Raced.qmi";
  ASSERT_EQ(MountAs(0, path, 16, 'X').out, "OK 0");
  ASSERT_EQ(FormatAs(AsUser(User(0)), 'X'), 0);
  ASSERT_EQ(CommandAs(0, {"Umount", "X"}).out, "OK 0");
  ASSERT_EQ(InChildAs(1,
                      [] {
                        return DefineDosDeviceA(DDD_RAW_TARGET_PATH,
                                                "W:", "\\Device\\Halvern\\Halvern0")
                                   ? 0
                                   : 1;
                      }),
            0);

  for (const Code& c : codes) {
    SCOPED_TRACE(c.name);
    // A letter for each round, so that a round that left its letter behind
    // does not decide the next one.
    const char letter = static_cast<char>('M' + (&c - codes));
    bool opened = true;
    std::vector<std::unique_ptr<StagedChild>> racers;
    for (int i = 0; i < kConnections; ++i) {
      HANDLE volume = INVALID_HANDLE_VALUE;
      // Each sends the code once before it says it is ready, so that every
      // connection is at it before the mount starts; it answers how often the
      // image was reached.
      auto send = [&volume, &c] {
        unsigned char output[292];
        DWORD returned = 0;
        return DeviceIoControl(volume, c.code, nullptr, 0, c.outLength ? output : nullptr,
                               c.outLength, &returned, nullptr) != FALSE;
      };
      racers.push_back(std::make_unique<StagedChild>(
          AsUser(User(1)),
          [&] {
            volume =
                CreateFileA("\\\\.\\W:", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
            if (volume == INVALID_HANDLE_VALUE) return 1;
            send();
            return 0;
          },
          [&](const StagedChild::EndTest& ended) {
            int reached = 0;
            while (!ended(0))
              if (send() && c.emptyDeviceRefuses && reached < 100) ++reached;
            return reached;
          }));
      opened = racers.back()->First() == 0 && opened;
    }
    EXPECT_TRUE(opened) << "the second user could not open the empty device";
    if (!opened) continue;

    const std::string drive(1, letter);
    EXPECT_EQ(MountAs(0, path, 0, letter).out, "OK 0");
    for (auto& racer : racers)
      EXPECT_EQ(racer->Finish(), 0) << "a request of the second user's reached the image";
    EXPECT_EQ(CommandAs(0, {"Status", drive}).out, StatusLine(letter, path, 16 * kMiB) + "OK 0");
    EXPECT_FALSE(halvern::test::MountsUnder(root + "/drives/" + drive).empty())
        << "the drive has gone";
    EXPECT_EQ(CommandAs(0, {"Umount", drive}).out, "OK 0");
  }
}

// Root takes a user's image away with the driver's request alone, so the
// user's letter stays bound to the empty device: it leads nowhere and shows
// no more, and the user mounts through it again.
TEST_F(UsersTest, ALetterWhoseImageRootTookAwayTakesItsUsersNextMount) {
  const std::string path = UserDirectory(0) + "/Taken.qmi";
  ASSERT_EQ(MountAs(0, path, 8, 'X').out, "OK 0");
  HANDLE volume =
      CreateFileA("\\\\.\\X:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(volume, static_cast<DWORD>(IOCTL_IMAGE_UNMOUNT), nullptr, 0, nullptr,
                              0, &returned, nullptr));
  CloseHandle(volume);
  EXPECT_EQ(InChildAs(0, [] { return GetLogicalDrives() == 0 ? 0 : 1; }), 0)
      << "the user still sees the letter";

  EXPECT_EQ(MountAs(0, path, 0, 'X').out, "OK 0");
  EXPECT_EQ(CommandAs(0, {"Status", "X"}).out, StatusLine('X', path, 8 * kMiB) + "OK 0");
  EXPECT_EQ(CommandAs(0, {"Umount", "X"}).out, "OK 0");
}

// A lock keeps everybody else from a device, so a user gets none on a device
// that holds no image of theirs, and one taken on their own image binds only
// while the image is there. While the second user's connection holds on,
// root opens the device and the first user mounts an image on it.
TEST_F(UsersTest, AUsersLockKeepsNobodyFromADeviceWithoutTheirImage) {
  struct Case {
    const char* name;
    bool ownImageFirst;
  };
  static const Case cases[] = {{"a lock asked for on the empty device", false},
                               {"a lock kept after the own image was unmounted", true}};
  const std::vector<unsigned char> request =
      halvern::test::MountRequestFor(UserDirectory(1) + "/Locker.qmi", kMiB, "0123456789abcdef");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE volume = INVALID_HANDLE_VALUE;
    StagedChild locker(
        AsUser(User(1)),
        [&] {
          if (!DefineDosDeviceA(DDD_RAW_TARGET_PATH, "V:", "\\Device\\Halvern\\Halvern1")) return 1;
          volume =
              CreateFileA("\\\\.\\V:", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
          if (volume == INVALID_HANDLE_VALUE) return 2;
          DWORD returned = 0;
          auto send = [&](DWORD code) {
            return DeviceIoControl(volume, code, nullptr, 0, nullptr, 0, &returned, nullptr) !=
                   FALSE;
          };
          if (!c.ownImageFirst)
            return !send(FSCTL_LOCK_VOLUME) && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 3;
          if (!DeviceIoControl(volume, static_cast<DWORD>(IOCTL_IMAGE_MOUNT),
                               const_cast<unsigned char*>(request.data()),
                               static_cast<DWORD>(request.size()), nullptr, 0, &returned, nullptr))
            return 4;
          if (!send(FSCTL_LOCK_VOLUME)) return 5;  // on its own image
          return send(static_cast<DWORD>(IOCTL_IMAGE_UNMOUNT)) ? 0 : 6;
        },
        [](const StagedChild::EndTest& ended) {
          ended(-1);
          return DefineDosDeviceA(DDD_REMOVE_DEFINITION, "V:", nullptr) ? 0 : 1;
        });
    EXPECT_EQ(locker.First(), 0) << "3: the lock on the empty device was not refused with access "
                                    "denied, 4-6: the own image's mount, lock or unmount failed";

    ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "R:", "\\Device\\Halvern\\Halvern1"));
    HANDLE own = CreateFileA("\\\\.\\R:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(own, INVALID_HANDLE_VALUE) << "root could not open the device";
    if (own != INVALID_HANDLE_VALUE) CloseHandle(own);
    EXPECT_TRUE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "R:", nullptr));

    const std::string path = UserDirectory(0) + "/Unblocked.qmi";
    EXPECT_EQ(MountAs(0, 1, path, 1, 'T').out, "OK 0");
    EXPECT_EQ(CommandAs(0, {"Status", "T"}).out, StatusLine('T', path, kMiB) + "OK 0");
    EXPECT_EQ(CommandAs(0, {"Umount", "T"}).out, "OK 0");
    EXPECT_EQ(locker.Finish(), 0);
  }
}

// New image files take the creating user's umask, whatever the host's is.
struct UmaskCase {
  const char* name;
  mode_t umask;
  mode_t mode;
};
void PrintTo(const UmaskCase& c, std::ostream* os) { *os << c.name; }

class ImageModeTest : public UsersTest, public ::testing::WithParamInterface<UmaskCase> {};

TEST_P(ImageModeTest, FollowsTheCreatorsUmask) {
  const UmaskCase& c = GetParam();
  const std::string path = UserDirectory(0) + "/Masked.qmi";
  ASSERT_EQ(MountAs(0, path, 1, 'K', c.umask).out, "OK 0");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, c.mode);
  EXPECT_EQ(st.st_uid, User(0).uid);
  EXPECT_EQ(CommandAs(0, {"Umount", "K"}).out, "OK 0");
}

INSTANTIATE_TEST_SUITE_P(Varnock, ImageModeTest,
                         ::testing::Values(UmaskCase{"Private", 077, 0600},
                                           UmaskCase{"GroupReads", 027, 0640},
                                           UmaskCase{"GroupWrites", 002, 0664}),
                         [](const auto& info) { return std::string(info.param.name); });

// A volume's content is the user's to choose: a user mapping that would keep
// the owners written in the volume, a setuid-root program and a block device
// node leading to the other user's drive give the user nothing beyond the drive.
TEST_F(UsersTest, SetuidProgramsAndDeviceNodesInAnImageGiveNothing) {
  const std::string ntfs3g = "/usr/bin/ntfs-3g";
  if (access(ntfs3g.c_str(), X_OK) != 0) GTEST_SKIP() << "needs ntfs-3g";
  // The second user's drive: its loop device is what the node will name.
  ASSERT_EQ(MountAs(1, 1, UserDirectory(1) + "/Other.qmi", 16, 'O').out, "OK 0");
  ASSERT_EQ(FormatAs(AsUser(User(1)), 'O'), 0);
  std::vector<std::string> loops = halvern::test::LoopDevicesOver(root + "/dev/Halvern1");
  ASSERT_EQ(loops.size(), 1u);
  struct stat loop {};
  ASSERT_EQ(stat(loops[0].c_str(), &loop), 0);

  // The first user's volume, written as that user could write its bytes.
  ASSERT_EQ(MountAs(0, 0, UserDirectory(0) + "/Crafted.qmi", 16, 'C').out, "OK 0");
  ASSERT_EQ(FormatAs(AsUser(User(0)), 'C'), 0);
  {
    HANDLE volume =
        CreateFileA("\\\\.\\C:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(volume, INVALID_HANDLE_VALUE);
    DWORD returned = 0;
    ASSERT_TRUE(
        DeviceIoControl(volume, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
    CloseHandle(volume);
    halvern::test::ScratchDir crafting("halvern-craft-");
    ASSERT_EQ(halvern::test::RunProcess(
                  {ntfs3g, "-o", "permissions", root + "/dev/Halvern0", crafting.path()})
                  .exitCode,
              0);
    const std::string top = crafting.path();
    bool written = mkdir((top + "/.NTFS-3G").c_str(), 0755) == 0;
    std::ofstream(top + "/.NTFS-3G/UserMapping")
        << "::S-1-5-21-3141592653-589793238-462643383-10000\n";
    written =
        written &&
        halvern::test::RunProcess({"/bin/cp", "/usr/bin/id", top + "/rootid"}).exitCode == 0 &&
        chown((top + "/rootid").c_str(), 0, 0) == 0 &&
        chmod((top + "/rootid").c_str(), 04755) == 0 &&
        mknod((top + "/disk").c_str(), S_IFBLK | 0644, loop.st_rdev) == 0;
    struct stat planted {};
    written =
        written && stat((top + "/rootid").c_str(), &planted) == 0 && (planted.st_mode & S_ISUID);
    halvern::test::RunProcess({"/bin/umount", top});
    ASSERT_TRUE(written) << "cannot write the crafted volume";
  }

  // The first user enters the drive and tries both.
  char mountPoint[4096];
  ASSERT_EQ(halvern::client::EnterDrive('C', mountPoint, sizeof mountPoint), 0u);
  const std::string drive = mountPoint;
  ToolOptions asFirst;
  asFirst.user = AsUser(User(0));
  asFirst.timeoutSeconds = 60;
  ToolResult ran = halvern::test::RunProcess({drive + "/rootid", "-u"}, asFirst);
  EXPECT_EQ(halvern::test::WithoutLineEnds(ran.out), std::to_string(User(0).uid)) << ran.err;
  int opened = InChildAs(0, [&drive] {
    int fd = open((drive + "/disk").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    close(fd);
    return 1;
  });
  EXPECT_EQ(opened, 0) << "the device node opened: it reads the other user's drive";

  // Whatever the volume says, its files are the user's and keep the drive's mask.
  struct stat shown {};
  ASSERT_EQ(stat((drive + "/rootid").c_str(), &shown), 0);
  EXPECT_EQ(shown.st_uid, User(0).uid);
  EXPECT_EQ(shown.st_mode & 07077, 0u);

  EXPECT_EQ(CommandAs(0, {"Umount", "C"}).out, "OK 0");
  EXPECT_EQ(CommandAs(1, {"Umount", "O"}).out, "OK 0");
}

// Connects `count` times to the host's socket and keeps what connected; answers
// how many connected and how many of those the host closed again. Gives up on
// a connection the host does not take within a while.
std::pair<int, int> HoldConnections(const std::string& socketPath, int count,
                                    std::vector<int>* held) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    int rc = -1;
    for (int attempt = 0; attempt < 1000; ++attempt) {
      rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      if (rc == 0 || errno != EAGAIN) break;
      usleep(2000);  // the backlog is full: the host has not taken the last ones yet
    }
    if (rc != 0) {
      close(fd);
      break;
    }
    held->push_back(fd);
  }
  // The host refuses at once: wait until no further connection is closed for a while.
  int closed = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int quiet = 0; quiet < 10 && std::chrono::steady_clock::now() < deadline;) {
    std::vector<pollfd> polls;
    for (int fd : *held) polls.push_back({fd, POLLRDHUP, 0});
    poll(polls.data(), polls.size(), 0);
    int now = 0;
    for (const pollfd& p : polls) now += (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    quiet = now == closed ? quiet + 1 : 0;
    closed = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return {static_cast<int>(held->size()), closed};
}

TEST_F(UsersTest, OneUsersConnectionsLeaveTheOtherUserServed) {
  // Thousands, as far as the descriptors this process may take allow.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const int connections = static_cast<int>(std::min<rlim_t>(3000, limit.rlim_max - 100));
  if (connections < 1000) GTEST_SKIP() << "a process may not hold a thousand descriptors here";
  int report[2], release[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  const std::string socketPath = root + "/halvern.sock";
  // The descriptor limit rises to the hard limit in the child, as the user.
  halvern::test::ForkedChild flooder(
      [&] {
        close(report[0]);
        close(release[1]);
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        std::vector<int> held;
        std::pair<int, int> counts = HoldConnections(socketPath, connections, &held);
        int numbers[2] = {counts.first, counts.second};
        if (write(report[1], numbers, sizeof numbers) != sizeof numbers) return 101;
        char done = 0;
        if (read(release[0], &done, 1) < 0) return 102;
        return 0;  // the connections go with the process
      },
      AsUser(User(0)));
  close(report[1]);
  close(release[0]);
  struct Pipes {
    int ends[2];
    ~Pipes() {
      for (int fd : ends) close(fd);
    }
  } pipes{{report[0], release[1]}};
  ASSERT_TRUE(flooder.started());
  int numbers[2] = {0, 0};
  pollfd reported{report[0], POLLIN, 0};
  // Generous: only a host that hangs takes this long.
  ASSERT_EQ(poll(&reported, 1, 180 * 1000), 1)
      << "the flooding user's connections were never settled";
  ASSERT_EQ(read(report[0], numbers, sizeof numbers), static_cast<ssize_t>(sizeof numbers));
  const int connected = numbers[0], closed = numbers[1];
  EXPECT_EQ(connected, connections) << "the host stopped taking connections";
  EXPECT_GT(closed, connected / 2)
      << "the host kept " << connected - closed << " of one user's connections";

  // The other user is served, and served as usual, while the first holds on.
  const std::string path = UserDirectory(1) + "/Served.qmi";
  EXPECT_EQ(MountAs(1, 1, path, 1, 'B').out, "OK 0");
  EXPECT_EQ(CommandAs(1, {"Status", "B"}).out, StatusLine('B', path, kMiB) + "OK 0");
  EXPECT_EQ(CommandAs(1, {"Umount", "B"}).out, "OK 0");
  const std::string log = halvern::test::ReadFileText(root + "/host.log");
  EXPECT_NE(log.find("(uid " + std::to_string(User(0).uid) + ") refused: uid " +
                     std::to_string(User(0).uid) + " holds"),
            std::string::npos)
      << "no log line for the refused connections";

  char done = 'd';
  EXPECT_EQ(write(release[1], &done, 1), 1);
  EXPECT_EQ(flooder.Wait(60), 0);
  // Once its connections have gone, the first user is served again.
  const std::string own = UserDirectory(0) + "/Again.qmi";
  // The host notices the closed connections in its own time: a bound by the
  // clock, generous, rather than a count of tries.
  std::string mounted = MountAs(0, 0, own, 1, 'A').out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (mounted != "OK 0" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    mounted = MountAs(0, 0, own, 1, 'A').out;
  }
  EXPECT_EQ(mounted, "OK 0");
  EXPECT_EQ(CommandAs(0, {"Umount", "A"}).out, "OK 0");
}

}  // namespace
}  // namespace varnock_test

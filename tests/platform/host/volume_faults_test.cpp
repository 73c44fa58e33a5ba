// The volume manager's failure paths, without root: the real driver in this
// process holds the images, and a stand-in for the system calls plays the loop
// devices, ntfs-3g's mounts and the programs. A mount, loop attach, format or
// unmount that fails leaves no loop device, mount, child or drive letter held,
// in the manager's own bookkeeping and in what the stand-in saw, and answers
// the error.
#include <linux/loop.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ImageControl.h"
#include "halvern/codes.h"
#include "halvern/nt_host.h"
#include "halvern/posix_calls.h"
#include "halvern/registry_store.h"
#include "in_process_driver.h"
#include "halvern/system_root.h"
#include "halvern_test/scratch.h"
#include "volumes.h"

namespace halvern::host {
namespace {

namespace posix = halvern::posix;

// Loop devices, ntfs-3g's mounts and the programs the manager starts, as the
// system would answer them; every other call goes to the system. Descriptors
// and process ids are numbers the system never hands out.
class StandInSystem : public posix::Calls {
 public:
  // ntfs-3g mounts its drive and serves it until unmounted or killed; with
  // ntfs3gExit >= 0 it ends at once with that code and mounts nothing.
  int ntfs3gExit = -1;
  int mkntfsExit = 0;

  // What is held now.
  size_t OpenDescriptors() {
    std::lock_guard<std::mutex> guard(lock_);
    return files_.size();
  }
  size_t AttachedLoops() {
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    for (const auto& [number, loop] : loops_) n += loop.attached ? 1 : 0;
    return n;
  }
  std::vector<std::string> Mounts() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> points;
    for (const auto& [point, pid] : mounts_) points.push_back(point);
    return points;
  }
  size_t Children() {  // started and not yet waited for
    std::lock_guard<std::mutex> guard(lock_);
    return children_.size();
  }
  int LastSignal() {
    std::lock_guard<std::mutex> guard(lock_);
    return lastSignal_;
  }

  int Open(const char* path, int flags, mode_t mode) override {
    std::string p(path);
    if (p.rfind("/dev/loop", 0) != 0 && p.rfind("/sys/block/loop", 0) != 0 &&
        p.rfind(DeviceDirectory() + "/", 0) != 0)
      return Calls::Open(path, flags, mode);
    std::lock_guard<std::mutex> guard(lock_);
    int fd = nextFd_++;
    files_[fd] = p;
    return fd;
  }
  int Close(int fd) override {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = files_.find(fd);
    if (it == files_.end()) return Calls::Close(fd);
    int number = LoopNumber(it->second);
    files_.erase(it);
    // An autoclear loop device goes away with the last descriptor on it.
    if (number >= 0 && loops_[number].autoclear && !AnyOpen(number))
      loops_[number].attached = false;
    return 0;
  }
  ssize_t Write(int fd, const void* data, size_t size) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (files_.count(fd)) return static_cast<ssize_t>(size);
    }
    return Calls::Write(fd, data, size);
  }
  int Access(const char*, int) override { return 0; }  // every program is installed
  int Ioctl(int fd, unsigned long request, void* argument) override {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = files_.find(fd);
    if (it == files_.end()) return Fail(EBADF);
    if (it->second == "/dev/loop-control" && request == LOOP_CTL_GET_FREE) {
      int number = kFirstLoop;
      while (loops_[number].attached) ++number;
      return number;
    }
    int number = LoopNumber(it->second);
    if (number < 0) return Fail(ENOTTY);
    Loop& loop = loops_[number];
    if (request == LOOP_CONFIGURE) {
      if (loop.attached) return Fail(EBUSY);
      loop.attached = true;
      loop.autoclear = static_cast<loop_config*>(argument)->info.lo_flags & LO_FLAGS_AUTOCLEAR;
      return 0;
    }
    if (request == LOOP_CLR_FD) {
      if (!loop.attached) return Fail(ENXIO);
      loop.attached = false;
      return 0;
    }
    return Fail(ENOTTY);
  }
  int Umount2(const char* target, int) override {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = mounts_.find(target);
    if (it == mounts_.end()) return Fail(EINVAL);
    End(it->second, W_EXITCODE(0, 0));  // ntfs-3g ends once its file system is unmounted
    return 0;
  }
  int Spawn(pid_t* pid, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
            char* const argv[], char* const[]) override {
    std::lock_guard<std::mutex> guard(lock_);
    std::string program = argv[0];
    program = program.substr(program.rfind('/') + 1);
    size_t argc = 0;
    while (argv[argc] != nullptr) ++argc;
    *pid = nextPid_++;
    Child& child = children_[*pid];
    if (program == "ntfs-3g" && ntfs3gExit < 0) {
      child.running = true;
      mounts_[argv[argc - 1]] = *pid;
    } else {
      child.status = W_EXITCODE(program == "ntfs-3g"  ? ntfs3gExit
                                : program == "mkntfs" ? mkntfsExit
                                                      : 0,
                                0);
    }
    return 0;
  }
  pid_t Waitpid(pid_t pid, int* status, int options) override {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = children_.find(pid);
    if (it == children_.end()) return Calls::Waitpid(pid, status, options);
    if (it->second.running) {
      if (options & WNOHANG) return 0;
      End(pid, SIGKILL);  // nobody waits for a child that never ends: the host kills first
    }
    *status = children_[pid].status;
    children_.erase(pid);
    return pid;
  }
  int Kill(pid_t pid, int signal) override {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = children_.find(pid);
    if (it == children_.end()) return Calls::Kill(pid, signal);
    lastSignal_ = signal;
    if (it->second.running) End(pid, signal);
    return 0;
  }
  std::string MountTable() override {
    std::string table = Calls::MountTable();
    std::lock_guard<std::mutex> guard(lock_);
    int id = 90000;
    for (const auto& [point, pid] : mounts_) {
      std::string escaped;
      for (char c : point) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
      table += std::to_string(id) + " 1 0:" + std::to_string(id) + " / " + escaped +
               " rw,nosuid,nodev - fuseblk /dev/loop rw\n";
      ++id;
    }
    return table;
  }

 private:
  static constexpr int kFirstLoop = 9000;
  struct Loop {
    bool attached = false;
    bool autoclear = false;
  };
  struct Child {
    bool running = false;
    int status = 0;
  };

  static int Fail(int error) {
    errno = error;
    return -1;
  }
  static int LoopNumber(const std::string& path) {
    const std::string prefix = "/dev/loop";
    if (path.rfind(prefix, 0) != 0 || path == "/dev/loop-control") return -1;
    return std::stoi(path.substr(prefix.size()));
  }
  bool AnyOpen(int number) {  // lock_ held
    for (const auto& [fd, path] : files_)
      if (LoopNumber(path) == number) return true;
    return false;
  }
  void End(pid_t pid, int status) {  // lock_ held
    Child& child = children_[pid];
    child.running = false;
    child.status = status;
    for (auto it = mounts_.begin(); it != mounts_.end();)
      it = it->second == pid ? mounts_.erase(it) : std::next(it);
  }

  std::mutex lock_;
  int nextFd_ = 1 << 24;
  pid_t nextPid_ = 1 << 23;  // above the largest pid_max
  std::map<int, std::string> files_;
  std::map<int, Loop> loops_;
  std::map<std::string, pid_t> mounts_;
  std::map<pid_t, Child> children_;
  int lastSignal_ = 0;
};

constexpr char kLetter = 'M';
constexpr uint64_t kImageSize = 1 << 20;

class VolumeFaults : public InProcessDriverTest {
 protected:
  void SetUp() override {
    InProcessDriverTest::SetUp();
    if (HasFatalFailure()) return;
    volume_ = volumes_.FindByName("Halvern0");
    ASSERT_NE(volume_, nullptr);
    ASSERT_EQ(mkdir(DrivesDirectory().c_str(), 0755), 0);
    posix::SetCalls(&system_);
  }
  void TearDown() override {
    for (int call = 0; call <= static_cast<int>(posix::Call::kMountTable); ++call)
      posix::FailNth(static_cast<posix::Call>(call), 0, 0);
    // The stand-in's mounts and loops are let go while it is still in place.
    volumes_.Shutdown();
    posix::SetCalls(nullptr);
    InProcessDriverTest::TearDown();
  }

  // A new image on the volume through kLetter, holding the start of an NTFS
  // volume, so that the manager mounts its file system.
  void MountImage() {
    std::string name = "\\??\\" + root_ + "/image.qmi";
    std::vector<uint8_t> request(name.size() + 31, 0);
    memcpy(&request[0], &kImageSize, sizeof kImageSize);
    memcpy(&request[9], "volume fault key", 16);
    uint16_t length = static_cast<uint16_t>(name.size());
    memcpy(&request[offsetof(MountRequest, nameLength)], &length, sizeof length);
    memcpy(&request[offsetof(MountRequest, imageName)], name.data(), name.size());
    ASSERT_TRUE(volumes_
                    .ImageMount(*volume_, kLetter, 0, 0,
                                [&] {
                                  uint32_t returned = 0;
                                  return nt::DeviceControl(
                                      volume_->internal, static_cast<uint32_t>(IOCTL_IMAGE_MOUNT),
                                      request.data(), static_cast<uint32_t>(request.size()),
                                      nullptr, 0, &returned);
                                })
                    .ok());
    std::vector<uint8_t> boot(512, 0);
    memcpy(&boot[3], "NTFS    ", 8);
    uint32_t written = 0;
    ASSERT_GE(nt::Write(volume_->internal, boot.data(), 512, 0, &written), 0);
  }
  Outcome<> UnmountImage() {
    return volumes_.ImageUnmount(*volume_, 0, [&] {
      uint32_t returned = 0;
      return nt::DeviceControl(volume_->internal, static_cast<uint32_t>(IOCTL_IMAGE_UNMOUNT),
                               nullptr, 0, nullptr, 0, &returned);
    });
  }

  // Neither the manager nor the system holds anything for the volume's drive.
  void ExpectNothingHeld() {
    EXPECT_FALSE(volume_->loop.attached());
    EXPECT_EQ(volume_->mountedLetter, 0);
    EXPECT_EQ(volume_->fsPid, -1);
    EXPECT_EQ(volumes_.MountPointOf(kLetter), "");
    struct stat st {};
    EXPECT_NE(stat((DrivesDirectory() + "/" + kLetter).c_str(), &st), 0) << "drives/M is left";
    EXPECT_EQ(system_.AttachedLoops(), 0u);
    EXPECT_EQ(system_.OpenDescriptors(), 0u);
    EXPECT_TRUE(system_.Mounts().empty());
    EXPECT_EQ(system_.Children(), 0u);
  }
  // The drive is mounted, and held once.
  void ExpectMounted() {
    EXPECT_TRUE(volume_->loop.attached());
    EXPECT_EQ(volume_->mountedLetter, kLetter);
    EXPECT_EQ(volumes_.MountPointOf(kLetter), DrivesDirectory() + "/" + kLetter);
    EXPECT_EQ(system_.AttachedLoops(), 1u);
    EXPECT_EQ(system_.OpenDescriptors(), 1u);  // the loop device the manager keeps
    EXPECT_EQ(system_.Mounts(), std::vector<std::string>{DrivesDirectory() + "/" + kLetter});
    EXPECT_EQ(system_.Children(), 1u);
  }

  Volume* volume_ = nullptr;
  StandInSystem system_;
};

// The stand-in itself: a mount and an unmount through it hold and release.
TEST_F(VolumeFaults, MountAndUnmountHoldAndRelease) {
  ASSERT_NO_FATAL_FAILURE(MountImage());
  Outcome<std::string> entered = volumes_.Enter(*volume_, kLetter, 0);
  ASSERT_TRUE(entered.ok()) << entered.message();
  ExpectMounted();
  Outcome<> unmounted = UnmountImage();
  ASSERT_TRUE(unmounted.ok()) << unmounted.message();
  ExpectNothingHeld();
  EXPECT_LT(volumes_.Length(*volume_), 0);
}

struct MountFault {
  const char* name;
  posix::Call call;
  size_t nth;
  int error;       // 0: no call fails
  int ntfs3gExit;  // >= 0: ntfs-3g ends with it, mounting nothing
  const char* message;
};

void PrintTo(const MountFault& row, std::ostream* os) { *os << row.name; }

class MountFaults : public VolumeFaults, public ::testing::WithParamInterface<MountFault> {};

// Entering the drive mounts its file system: a failure at any step answers the
// error, holds nothing, and the next try mounts.
TEST_P(MountFaults, LeaveNothingHeld) {
  const MountFault& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(MountImage());
  system_.ntfs3gExit = row.ntfs3gExit;
  if (row.error != 0) posix::FailNth(row.call, row.nth, row.error);
  Outcome<std::string> entered = volumes_.Enter(*volume_, kLetter, 0);
  ASSERT_FALSE(entered.ok());
  EXPECT_EQ(entered.error(), kErrorNotReady);
  EXPECT_NE(entered.message().find(row.message), std::string::npos) << entered.message();
  posix::FailNth(row.call, 0, 0);
  ExpectNothingHeld();

  system_.ntfs3gExit = -1;
  entered = volumes_.Enter(*volume_, kLetter, 0);
  ASSERT_TRUE(entered.ok()) << entered.message();
  ExpectMounted();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MountFaults,
    ::testing::Values(
        MountFault{"BackingFileOpen", posix::Call::kOpen, 1, EIO, -1, "Input/output error"},
        MountFault{"LoopControlOpen", posix::Call::kOpen, 2, EACCES, -1,
                   "cannot open /dev/loop-control: Permission denied"},
        MountFault{"LoopDeviceOpen", posix::Call::kOpen, 3, EACCES, -1, "Permission denied"},
        MountFault{"FreeLoopDevice", posix::Call::kIoctl, 1, ENOSPC, -1, "No space left on device"},
        MountFault{"LoopAttach", posix::Call::kIoctl, 2, ENOMEM, -1,
                   "cannot attach /dev/loop9000 to "},
        MountFault{"FileSystemStart", posix::Call::kSpawn, 1, EAGAIN, -1,
                   "Resource temporarily unavailable"},
        MountFault{"FileSystemEnds", posix::Call::kSpawn, 0, 0, 1, "ntfs-3g ended with 1"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FormatFault {
  const char* name;
  posix::Call call;
  size_t nth;
  int error;
  int mkntfsExit;
  int ntfs3gExit;       // of the mount of the new volume
  const char* message;  // "": the format answers that it did not succeed
};

void PrintTo(const FormatFault& row, std::ostream* os) { *os << row.name; }

class FormatFaults : public VolumeFaults, public ::testing::WithParamInterface<FormatFault> {};

// A format of a mounted drive takes its file system off first; one that fails
// then leaves neither its own loop device nor mkntfs behind.
TEST_P(FormatFaults, LeaveNothingHeld) {
  const FormatFault& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(MountImage());
  ASSERT_TRUE(volumes_.Enter(*volume_, kLetter, 0).ok());
  system_.mkntfsExit = row.mkntfsExit;
  system_.ntfs3gExit = row.ntfs3gExit;
  if (row.error != 0) posix::FailNth(row.call, row.nth, row.error);
  Outcome<bool> formatted = volumes_.Format(*volume_, kLetter, 0, true, 0, "Label", [](int) {});
  posix::FailNth(row.call, 0, 0);
  if (row.message[0] == '\0') {
    ASSERT_TRUE(formatted.ok()) << formatted.message();
    EXPECT_FALSE(formatted.value());
  } else {
    ASSERT_FALSE(formatted.ok());
    EXPECT_NE(formatted.message().find(row.message), std::string::npos) << formatted.message();
  }
  ExpectNothingHeld();
}

INSTANTIATE_TEST_SUITE_P(Rows, FormatFaults,
                         ::testing::Values(
                             // The first ioctl takes the drive's own loop device off.
                             FormatFault{"LoopAttach", posix::Call::kIoctl, 3, ENOMEM, 0, -1,
                                         "cannot attach /dev/loop9000 to "},
                             FormatFault{
                                 "FormatterStart", posix::Call::kSpawn, 1, EAGAIN, 0, -1,
                                 "cannot start /usr/sbin/mkntfs: Resource temporarily unavailable"},
                             FormatFault{"FormatterFails", posix::Call::kSpawn, 0, 0, 1, -1, ""},
                             // Formatted, but the drive does not show: answered, not only logged.
                             FormatFault{"NewVolumeDoesNotMount", posix::Call::kSpawn, 0, 0, 0, 1,
                                         "ntfs-3g ended with 1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A format that succeeds shows the new file system on the drive.
TEST_F(VolumeFaults, FormatMountsTheNewVolume) {
  ASSERT_NO_FATAL_FAILURE(MountImage());
  std::vector<int> progress;
  Outcome<bool> formatted = volumes_.Format(*volume_, kLetter, 0, true, 0, "Label",
                                            [&](int percent) { progress.push_back(percent); });
  ASSERT_TRUE(formatted.ok()) << formatted.message();
  EXPECT_TRUE(formatted.value());
  EXPECT_EQ(progress, std::vector<int>{100});
  ExpectMounted();
}

// A busy drive refuses the image's unmount and stays as it was, the image
// with it; once free, the unmount releases everything.
TEST_F(VolumeFaults, BusyUnmountKeepsTheDrive) {
  ASSERT_NO_FATAL_FAILURE(MountImage());
  ASSERT_TRUE(volumes_.Enter(*volume_, kLetter, 0).ok());
  posix::FailNth(posix::Call::kUmount, 1, EBUSY);
  Outcome<> unmounted = UnmountImage();
  ASSERT_FALSE(unmounted.ok());
  EXPECT_EQ(unmounted.error(), kErrorAccessDenied);
  EXPECT_NE(unmounted.message().find("is in use"), std::string::npos) << unmounted.message();
  ExpectMounted();
  EXPECT_GE(volumes_.Length(*volume_), 0);

  unmounted = UnmountImage();
  ASSERT_TRUE(unmounted.ok()) << unmounted.message();
  ExpectNothingHeld();
}

// A dismount goes through a busy drive: its file system is stopped and waited
// for, and nothing of the drive stays.
TEST_F(VolumeFaults, DismountOfABusyDriveStopsItsFileSystem) {
  ASSERT_NO_FATAL_FAILURE(MountImage());
  ASSERT_TRUE(volumes_.Enter(*volume_, kLetter, 0).ok());
  posix::FailNth(posix::Call::kUmount, 1, EBUSY);
  Outcome<> dismounted = volumes_.Dismount(*volume_, 1, 0);
  ASSERT_TRUE(dismounted.ok()) << dismounted.message();
  EXPECT_EQ(system_.LastSignal(), SIGTERM);
  ExpectNothingHeld();
}

// An image mount the driver refuses gives its drive letter back and answers
// the driver's error.
TEST_F(VolumeFaults, RefusedImageMountGivesTheLetterBack) {
  nt::Status status = 0;
  Outcome<> mounted = volumes_.ImageMount(*volume_, kLetter, 0, 0, [&] {
    std::string name = "\\??\\" + root_ + "/missing/image.qmi";
    std::vector<uint8_t> request(name.size() + 31, 0);
    uint16_t length = static_cast<uint16_t>(name.size());
    memcpy(&request[offsetof(MountRequest, nameLength)], &length, sizeof length);
    memcpy(&request[offsetof(MountRequest, imageName)], name.data(), name.size());
    uint32_t returned = 0;
    status = nt::DeviceControl(volume_->internal, static_cast<uint32_t>(IOCTL_IMAGE_MOUNT),
                               request.data(), static_cast<uint32_t>(request.size()), nullptr, 0,
                               &returned);
    return status;
  });
  ASSERT_FALSE(mounted.ok());
  ASSERT_LT(status, 0);
  EXPECT_EQ(mounted.error(), nt::StatusToWin32Error(status));
  EXPECT_EQ(volumes_.HeldLetters(), 0u);
  EXPECT_FALSE(volumes_.HolderOf(kLetter).has_value());
  ExpectNothingHeld();
}

}  // namespace
}  // namespace halvern::host

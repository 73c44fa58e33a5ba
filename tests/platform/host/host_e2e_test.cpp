// The host end to end: a host on a private root with the real driver, driven
// through the user-mode layer's functions as the disk control tool and the
// formatter will drive it.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <windows.h>
#include <winioctl.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "TeaCipher.h"
#include "image_control.h"
#include "halvern/host_client.h"
#include "halvern/host_protocol.h"
#include "halvern_test/process.h"
#include "halvern_test/host_test.h"
#include "stalling_file.h"
#include "system.h"

namespace halvern::test {
namespace {

// Each key is 16 characters, and the array's 17th byte holds the terminating null;
// TeaDecipherBuffer at 559 reads the same 16 bytes. kWrongKey differs from kKey in every position,
// so a volume made with one key deciphers to garbage under the other.
const char kKey[17] = "0123456789abcdef";
const char kWrongKey[17] = "fedcba9876543210";
// The uid the child processes switch to. It is not 0, so the host's per-user checks on image files
// and on drives apply to it.
constexpr uid_t kOrdinaryUser = 65534;

HANDLE OpenVolume(char letter, DWORD access = GENERIC_READ | GENERIC_WRITE) {
  char path[] = "\\\\.\\ :";
  path[4] = letter;
  return CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_NO_BUFFERING, nullptr);
}

// Sends a control code with no input and no output buffer. On false the caller reads GetLastError,
// as at 533 and 550.
bool Control(HANDLE volume, DWORD code) {
  DWORD returned = 0;
  return DeviceIoControl(volume, code, nullptr, 0, nullptr, 0, &returned, nullptr) != 0;
}

// Any nonzero error from EnterDrive becomes "", so tests compare with "" for a drive that cannot
// be entered and with Drive(letter) for one that can.
std::string Enter(char letter) {
  char mountPoint[4096];
  unsigned error = halvern::client::EnterDrive(letter, mountPoint, sizeof mountPoint);
  return error == 0 ? std::string(mountPoint) : std::string();
}

// Runs `body` in a child process as an ordinary user; its exit code.
int AsOrdinaryUser(const std::function<int()>& body) {
  // The child's exit code is the parent's only channel back, so each body returns an int: an error
  // code, or 0/1 for a check.
  return halvern::test::ExitCodeInChild(body, kOrdinaryUser);
}

// The label of the NTFS volume in a device file, read with ntfslabel.
std::string LabelOf(const std::string& deviceFile) {
  // ntfslabel needs a block device, so the device file is attached to a loop device first. On
  // failure the returned text can equal no label, so the caller's comparison fails and shows why.
  halvern::host::LoopDevice loop;
  if (!loop.Attach(deviceFile).ok()) return "(no loop device)";
  return halvern::test::WithoutLineEnds(
      halvern::test::RunProcess({"/usr/sbin/ntfslabel", loop.path()}).out);
}

// root, Drive, MountImage, CreateFormattedImage and the host start and stop helpers all come from
// HostTest.
class HostE2e : public HostTest {};

TEST_F(HostE2e, CreateFormatLockUnmountAndMountAgain) {
  std::string image = root + "/first.qmi";
  // The second argument picks the device, here 0, which is why the label is read from dev/Halvern0
  // at 545. A nonzero size makes a new image of 64ull << 20 = 67108864 bytes; size 0 at 564
  // reopens the existing file.
  ASSERT_EQ(MountImage('F', 0, image, 64ull << 20, kKey), 0u);
  // 'F' - 'A' = 5, so F is bit 5 of the drive mask.
  EXPECT_TRUE(GetLogicalDrives() & (1u << ('F' - 'A')));
  EXPECT_EQ(Enter('F'), "") << "a new image holds no file system";

  // The progress callback may run many times; the percentages must never go down and must end at
  // 100.
  std::vector<int> percents;
  bool succeeded = false;
  ASSERT_EQ(halvern::client::FormatVolume(
                'F', "NTFS", "QMI", false, 4096, [&](int p) { percents.push_back(p); }, &succeeded),
            0u);
  EXPECT_TRUE(succeeded);
  ASSERT_FALSE(percents.empty());
  for (size_t i = 1; i < percents.size(); ++i) EXPECT_LE(percents[i - 1], percents[i]);
  EXPECT_EQ(percents.back(), 100);

  ASSERT_EQ(Enter('F'), Drive('F'));
  ULARGE_INTEGER freeBytes{}, totalBytes{};
  ASSERT_TRUE(GetDiskFreeSpaceExA("F:\\", &freeBytes, &totalBytes, nullptr));
  // A 64 MiB image gives a total above 60 MiB once the file system's own structures are taken out.
  EXPECT_GT(totalBytes.QuadPart, 60ull << 20);
  EXPECT_LE(freeBytes.QuadPart, totalBytes.QuadPart);
  HANDLE file = CreateFileA("F:\\hello.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  // The handle stays open on purpose, so the lock request at 532 meets an open file.
  ASSERT_TRUE(WriteFile(file, "kept across mounts", 18, &written, nullptr));

  HANDLE volume = OpenVolume('F');
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(Control(volume, FSCTL_LOCK_VOLUME)) << "a file on the drive is open";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(ReadFileText(Drive('F') + "/hello.txt"), "kept across mounts")
      << "the drive stays mounted";
  // The file is closed before labelling, so that the lock at 542 can be granted afterwards.
  ASSERT_TRUE(CloseHandle(file));
  EXPECT_EQ(halvern::client::SetVolumeLabel('F', "-dash"),
            static_cast<uint32_t>(ERROR_INVALID_NAME));
  EXPECT_EQ(halvern::client::SetVolumeLabel('F', "Renamed"), 0u);
  EXPECT_EQ(ReadFileText(Drive('F') + "/hello.txt"), "kept across mounts")
      << "the drive is back after labelling";
  // This lock is granted because no file on the drive is open any more. Taking the file system off
  // lets ntfslabel read the label straight from the device file.
  ASSERT_TRUE(Control(volume, FSCTL_LOCK_VOLUME)) << GetLastError();
  EXPECT_EQ(OpenVolume('F'), INVALID_HANDLE_VALUE) << "a locked volume opens for nobody else";
  EXPECT_FALSE(AnyMountUnder(Drive('F'))) << "the lock took the file system off";
  EXPECT_EQ(LabelOf(root + "/dev/Halvern0"), "Renamed");
  // Order matters: unmount the image, dismount, then unlock. The second unlock failing with
  // ERROR_NOT_LOCKED shows that the first one really released the lock.
  EXPECT_TRUE(Control(volume, kIoctlImageUnmount));
  EXPECT_TRUE(Control(volume, FSCTL_DISMOUNT_VOLUME));
  EXPECT_TRUE(Control(volume, FSCTL_UNLOCK_VOLUME));
  EXPECT_FALSE(Control(volume, FSCTL_UNLOCK_VOLUME));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));
  EXPECT_TRUE(CloseHandle(volume));
  // The letter stays defined after the image is unmounted and is removed only here, which then
  // clears bit 5.
  EXPECT_TRUE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "F:", nullptr));
  EXPECT_FALSE(GetLogicalDrives() & (1u << ('F' - 'A')));

  // The image holds the volume enciphered: its first sector deciphers to an NTFS boot sector.
  std::string bytes = ReadFileText(image);
  // The image file has exactly the size asked for at 505.
  ASSERT_EQ(bytes.size(), 64ull << 20);
  unsigned char sector[512];
  // Bytes 3 to 10 of an NTFS boot sector hold "NTFS" padded with four spaces. They must appear
  // after deciphering and must not appear in the raw bytes.
  TeaDecipherBuffer(reinterpret_cast<const unsigned char*>(bytes.data()), sector, 512,
                    reinterpret_cast<const unsigned char*>(kKey));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sector) + 3, 8), "NTFS    ");
  EXPECT_NE(bytes.substr(3, 8), "NTFS    ") << "the image is not plain";

  // Size 0 opens the existing image, and the file written before the unmount is still there.
  ASSERT_EQ(MountImage('F', 0, image, 0, kKey), 0u);
  EXPECT_EQ(ReadFileText(Drive('F') + "/hello.txt"), "kept across mounts");
  EXPECT_EQ(UnmountImage('F'), 0u);
}

TEST_F(HostE2e, WrongKeyMountsButCannotBeEntered) {
  std::string image = root + "/keyed.qmi";
  CreateFormattedImage('K', 0, image, 64, kKey);
  ASSERT_EQ(UnmountImage('K'), 0u);
  // The mount itself succeeds because the key is not checked then. Only entering the drive, or
  // asking its free space, fails, and nothing is mounted under the drives directory.
  ASSERT_EQ(MountImage('K', 0, image, 0, kWrongKey), 0u) << "a wrong key is not noticed at mount";
  EXPECT_EQ(Enter('K'), "");
  ULARGE_INTEGER freeBytes{};
  EXPECT_FALSE(GetDiskFreeSpaceExA("K:\\", &freeBytes, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  EXPECT_FALSE(AnyMountUnder(root + "/drives"));
  EXPECT_EQ(UnmountImage('K'), 0u);
}

TEST_F(HostE2e, TwoImagesOnTwoLetters) {
  // Different devices (0 and 1) and different keys. Each file holds its own letter, so a write
  // that lands on the wrong drive shows up. CREATE_NEW fails if the file already exists.
  CreateFormattedImage('G', 0, root + "/g.qmi", 64, kKey);
  CreateFormattedImage('H', 1, root + "/h.qmi", 64, kWrongKey);
  for (char letter : {'G', 'H'}) {
    std::string path = std::string(1, letter) + ":\\which.txt";
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, &letter, 1, &written, nullptr));
    CloseHandle(file);
  }
  EXPECT_EQ(ReadFileText(Drive('G') + "/which.txt"), "G");
  EXPECT_EQ(ReadFileText(Drive('H') + "/which.txt"), "H");
  EXPECT_EQ(UnmountImage('G'), 0u);
  // Unmounting G must leave H readable.
  EXPECT_EQ(ReadFileText(Drive('H') + "/which.txt"), "H") << "the other drive is untouched";
  EXPECT_EQ(UnmountImage('H'), 0u);
}

TEST_F(HostE2e, OrdinaryUserIsHeldToTheirRights) {
  std::string secret = root + "/root-only.qmi";
  // Mode 0600 leaves the file to its owner alone. Its 64 MiB size lets it be mounted as an
  // existing image (size 0).
  int fd = open(secret.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 64 << 20), 0);
  close(fd);
  // The child's MountImage code is returned as its exit code and must be ERROR_ACCESS_DENIED.
  EXPECT_EQ(AsOrdinaryUser([&] { return static_cast<int>(MountImage('M', 1, secret, 0, kKey)); }),
            static_cast<int>(ERROR_ACCESS_DENIED));
  // The letter bound for the mount is gone again after the failure.
  EXPECT_FALSE(GetLogicalDrives() & (1u << ('M' - 'A'))) << "the failed mount removed its binding";

  CreateFormattedImage('R', 0, root + "/roots.qmi", 64, kKey);
  ASSERT_EQ(Enter('R'), Drive('R'));
  int out = open((Drive('R') + "/private.txt").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(out, 0);
  ASSERT_EQ(write(out, "mine", 4), 4);
  close(out);
  std::string path = Drive('R') + "/private.txt";
  // The child returns 0 only when its open fails with EACCES.
  EXPECT_EQ(
      AsOrdinaryUser([&] { return open(path.c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1; }),
      0)
      << "another user's drive is private to that user";
  EXPECT_EQ(UnmountImage('R'), 0u);
}

TEST_F(HostE2e, KilledHostRestartsCleanAndKeepsTheData) {
  std::string image = root + "/survivor.qmi";
  CreateFormattedImage('S', 0, image, 64, kKey);
  int out = open((Drive('S') + "/data.txt").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(out, 0);
  ASSERT_EQ(write(out, "survives", 8), 8);
  close(out);
  // Unmounting first puts the written data in the image before the kill. The remount then gives
  // the killed host a live drive to leave behind.
  ASSERT_EQ(UnmountImage('S'), 0u);
  ASSERT_EQ(MountImage('S', 0, image, 0, kKey), 0u);
  ASSERT_TRUE(AnyMountUnder(root + "/drives"));

  // After the kill and a fresh start, no mount, loop device or letter may remain, and the image
  // mounts again with its data.
  KillHost();
  StartHost();
  EXPECT_FALSE(AnyMountUnder(root + "/drives")) << "no stale drive after the restart";
  EXPECT_FALSE(LoopDevicesOn(root)) << "no stale loop device after the restart";
  EXPECT_FALSE(GetLogicalDrives() & (1u << ('S' - 'A')));
  ASSERT_EQ(MountImage('S', 0, image, 0, kKey), 0u);
  EXPECT_EQ(ReadFileText(Drive('S') + "/data.txt"), "survives");
  EXPECT_EQ(UnmountImage('S'), 0u);
}

TEST_F(HostE2e, StopWithAnOpenFileLosesNoWrittenData) {
  std::string image = root + "/open.qmi";
  CreateFormattedImage('T', 0, image, 64, kKey);
  int fd = open((Drive('T') + "/open.txt").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // 300000 bytes are written through a descriptor that stays open across StopHost. The log must
  // show that the stop took the drive's file system away anyway.
  std::string data(300000, 'w');
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  StopHost();  // the file is still open
  EXPECT_NE(ReadFileText(root + "/host.log").find("drive T: is in use; stopping its file system"),
            std::string::npos);
  // Closed only after the stop; the reread at 659 proves that the stop flushed the data.
  close(fd);
  StartHost();
  ASSERT_EQ(MountImage('T', 0, image, 0, kKey), 0u);
  EXPECT_EQ(ReadFileText(Drive('T') + "/open.txt"), data);
  EXPECT_EQ(UnmountImage('T'), 0u);
}

TEST_F(HostE2e, ImageOnOneOfTheHostsOwnDrivesIsRefused) {
  CreateFormattedImage('N', 0, root + "/outer.qmi", 64, kKey);
  std::string inner = Drive('N') + "/inner.qmi";
  // The symlinks give further spellings of the same file on drive N: one through a link to the
  // drive, one a link to the file itself.
  ASSERT_EQ(symlink(Drive('N').c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(symlink(inner.c_str(), (root + "/inner-link.qmi").c_str()), 0);
  // Every spelling of a file on drive N, and the host's own device files: new
  // images (a size) and existing ones (size 0, the file made beforehand).
  struct Spelling {
    const char* name;
    std::string ntName;
    bool exists;
  };
  const Spelling spellings[] = {
      {"Linux path", "\\??\\" + inner, false},
      {"drive path", "\\??\\N:\\inner.qmi", false},
      {"DosDevices", "\\DosDevices\\N:\\inner.qmi", false},
      {"GLOBAL??", "\\GLOBAL??\\N:\\inner.qmi", false},
      {"lower-case drive letter", "\\??\\n:\\inner.qmi", false},
      {"symbolic link to the drive", "\\??\\" + root + "/link/inner.qmi", false},
      {"through /proc", "\\??\\/proc/self/root" + inner, false},
      {"existing file", "\\??\\" + inner, true},
      {"existing file through a link", "\\??\\" + root + "/inner-link.qmi", true},
      {"existing file through DosDevices", "\\DosDevices\\N:\\inner.qmi", true},
      {"device file", "\\??\\" + root + "/dev/Halvern0", true},
  };
  for (const Spelling& s : spellings) {
    // Rows for existing images get an 8 MiB file first. The device-file row is skipped, since what
    // it names is the host's own device file and not a file on N.
    if (s.exists && s.ntName.find("/dev/") == std::string::npos) {
      int fd = open(inner.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, 8 << 20), 0);
      close(fd);
    }
    // Size 0 for existing files and 8 MiB for new ones. Every spelling must be refused with
    // ERROR_NOT_SUPPORTED on device 1, letter O.
    EXPECT_EQ(MountNtName('O', 1, s.ntName, s.exists ? 0 : 8ull << 20, kKey),
              static_cast<unsigned>(ERROR_NOT_SUPPORTED))
        << s.name;
    EXPECT_FALSE(GetLogicalDrives() & (1u << ('O' - 'A'))) << s.name;
    // The file must exist afterwards exactly when the test made it. A new image refused here must
    // not be left created.
    EXPECT_EQ(access(inner.c_str(), F_OK) == 0,
              s.exists && s.ntName.find("/dev/") == std::string::npos)
        << s.name << ": a file the refused mount created stays";
    // Removed each round, so the next spelling starts without the file.
    unlink(inner.c_str());
  }
  EXPECT_EQ(UnmountImage('N'), 0u);
}

// An image shows on the drive letter it is mounted through: a mount through a
// DOS name that is no drive letter is refused before anything is made.
TEST_F(HostE2e, MountThroughANameThatIsNoDriveLetterIsRefused) {
  // Disk3 is a DOS name for device 3 that is not a drive letter; the mount request is sent through
  // a handle opened by that name.
  ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "Disk3", "\\Device\\Halvern\\Halvern3"));
  HANDLE volume =
      CreateFileA("\\\\.\\Disk3", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  const std::string image = root + "/nodrive.qmi";
  // A request for a new 1 MiB image, built by the same helper the client uses.
  std::vector<unsigned char> request = MountRequestFor(image, 1 << 20, kKey);
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(volume, kIoctlImageMount, request.data(),
                               static_cast<DWORD>(request.size()), nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // The refusal comes before the image file is created.
  EXPECT_NE(access(image.c_str(), F_OK), 0);
  CloseHandle(volume);
  EXPECT_TRUE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "Disk3", nullptr));
  // Drive names are letters: "#:" or "1:" name no drive and are not defined.
  for (const char* name : {"#:", "1:", "\xC3:"}) {
    // Each name is a non-letter byte followed by a colon; DefineDosDeviceA refuses all three with
    // ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, name, "\\Device\\Halvern\\Halvern3"))
        << name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << name;
  }
}

// Sizes no file can have: the mount fails and leaves no file behind.
TEST_F(HostE2e, ImageSizeThatCannotBeMadeLeavesNoFile) {
  // 2^63, a value just under 2^64, and 2^63 - 1. Each mount must fail without leaving a file or a
  // letter, and the unlink clears the way for the next size.
  const unsigned long long sizes[] = {1ull << 63, 0xFFFFFFFFFFF00000ull, (1ull << 63) - 1};
  for (unsigned long long size : sizes) {
    const std::string image = root + "/huge.qmi";
    EXPECT_NE(MountImage('H', 0, image, size, kKey), 0u) << size;
    EXPECT_NE(access(image.c_str(), F_OK), 0) << size << ": the mount left " << image;
    EXPECT_FALSE(GetLogicalDrives() & (1u << ('H' - 'A'))) << size;
    unlink(image.c_str());
  }
  // 2^63 in particular is refused as ERROR_INVALID_PARAMETER.
  EXPECT_EQ(MountImage('H', 0, root + "/huge.qmi", 1ull << 63, kKey),
            static_cast<unsigned>(ERROR_INVALID_PARAMETER));
}

// A raw connection to the host's socket.
int Connect(const std::string& root) {
  // SOCK_SEQPACKET keeps message boundaries, so each send is one frame and each recv one reply.
  // Returns -1 when connect fails.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s/halvern.sock", root.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when the host has closed the connection.
bool ClosedByHost(int fd) {
  char buffer[64];
  // recv returns 0 only on an orderly close. A host that keeps the connection open past the
  // 10-second timeout makes recv return -1, and that counts as not closed.
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return recv(fd, buffer, sizeof buffer, 0) == 0;
}

struct BadFrame {
  const char* name;
  std::vector<uint8_t> bytes;
};

TEST_F(HostE2e, MalformedFramesAndLostClientsLeaveOthersServed) {
  // B: is bound to device 1 so that the drive mask gives a cheap request showing the host still
  // answers.
  ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "B:", "\\Device\\Halvern\\Halvern1"));
  protocol::Writer goodHeader(protocol::kLogicalDrives);
  std::vector<uint8_t> good = goodHeader.Frame();
  std::vector<uint8_t> wrongMagic = good;
  // Flips every bit of the frame's first byte.
  wrongMagic[0] ^= 0xFF;
  std::vector<uint8_t> wrongVersion = good;
  // Sets byte 4 to a value the host does not accept.
  wrongVersion[4] = 99;
  std::vector<uint8_t> longerThanSaid = good;
  // One byte beyond the length the frame declares.
  longerThanSaid.push_back(0);
  protocol::Writer unknown(77);
  protocol::Writer truncatedOpen(protocol::kOpen);
  truncatedOpen.U32(0x80000000u);  // access only: the share mode and name are missing
  protocol::Writer hugeText(protocol::kOpen);
  // Access 0, share mode 0, then a text length of 0x7FFFFFFF with no text bytes after it.
  hugeText.U32(0).U32(0).U32(0x7FFFFFFF);  // a text length far beyond the frame
  const BadFrame frames[] = {
      {"short", {1, 2, 3}},
      {"wrong magic", wrongMagic},
      {"wrong version", wrongVersion},
      {"length mismatch", longerThanSaid},
      {"unknown type", unknown.Frame()},
      {"truncated request", truncatedOpen.Frame()},
      {"text beyond the frame", hugeText.Frame()},
      {"oversized", std::vector<uint8_t>(protocol::kMaxFrame + 100, 0)},
  };
  // Each bad frame goes on its own connection. The host must close that connection and still
  // answer on others, checked through bit B of the drive mask.
  for (const BadFrame& frame : frames) {
    int fd = Connect(root);
    ASSERT_GE(fd, 0) << frame.name;
    ASSERT_EQ(send(fd, frame.bytes.data(), frame.bytes.size(), 0),
              static_cast<ssize_t>(frame.bytes.size()))
        << frame.name;
    EXPECT_TRUE(ClosedByHost(fd)) << frame.name;
    close(fd);
    EXPECT_TRUE(GetLogicalDrives() & (1u << ('B' - 'A'))) << "still served after: " << frame.name;
  }

  // A client that locks a volume and vanishes in the middle of a request: its
  // handle closes and its lock goes.
  int fd = Connect(root);
  ASSERT_GE(fd, 0);
  protocol::Writer open(protocol::kOpen);
  // An open request is access, share mode, then the name. Its reply starts with a status (0 for
  // success) followed by the handle number.
  open.U32(GENERIC_READ | GENERIC_WRITE).U32(FILE_SHARE_READ | FILE_SHARE_WRITE).Text("B:");
  ASSERT_GT(send(fd, open.Frame().data(), open.Frame().size(), 0), 0);
  std::vector<uint8_t> reply(256);
  ssize_t n = recv(fd, reply.data(), reply.size(), 0);
  ASSERT_GT(n, 0);
  protocol::Reader opened(reply.data(), static_cast<size_t>(n));
  ASSERT_EQ(opened.U32(), 0u);
  uint32_t handle = opened.U32();
  protocol::Writer lock(protocol::kDeviceControl);
  // A device-control request: the handle, the control code, a zero, then an empty byte block.
  lock.U32(handle).U32(FSCTL_LOCK_VOLUME).U32(0).Bytes(nullptr, 0);
  ASSERT_GT(send(fd, lock.Frame().data(), lock.Frame().size(), 0), 0);
  n = recv(fd, reply.data(), reply.size(), 0);
  ASSERT_GT(n, 0);
  protocol::Reader locked(reply.data(), static_cast<size_t>(n));
  ASSERT_EQ(locked.U32(), 0u) << "the raw client holds the lock";
  EXPECT_EQ(OpenVolume('B'), INVALID_HANDLE_VALUE);
  protocol::Writer format(protocol::kFormat);
  // A format request whose connection closes before the answer. The host must then close the
  // client's handle, and its lock with it.
  format.U8('B').Text("NTFS").Text("x").U8(1).U32(0);
  ASSERT_GT(send(fd, format.Frame().data(), format.Frame().size(), 0), 0);
  close(fd);  // gone before its answer

  HANDLE volume = INVALID_HANDLE_VALUE;
  // Polls up to 100 times at 50 ms, about 5 seconds, for the released lock.
  for (int i = 0; i < 100 && volume == INVALID_HANDLE_VALUE; ++i) {
    volume = OpenVolume('B');
    if (volume == INVALID_HANDLE_VALUE) usleep(50000);
  }
  ASSERT_NE(volume, INVALID_HANDLE_VALUE) << "the vanished client's lock was released";
  EXPECT_TRUE(Control(volume, FSCTL_LOCK_VOLUME));
  EXPECT_TRUE(Control(volume, FSCTL_UNLOCK_VOLUME));
  CloseHandle(volume);

  // A process that ends with its volume handle open (as the disk control tool
  // does): the handle counts as closed at once, so a lock right afterwards is granted.
  ASSERT_EQ(halvern::test::ExitCodeInChild(
                [] { return OpenVolume('B') == INVALID_HANDLE_VALUE ? 1 : 0; }),
            0);
  volume = OpenVolume('B');
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  // Granted at once: the dead child's handle no longer counts.
  EXPECT_TRUE(Control(volume, FSCTL_LOCK_VOLUME)) << GetLastError();
  HANDLE second = OpenVolume('B');
  EXPECT_EQ(second, INVALID_HANDLE_VALUE) << "locked";
  EXPECT_TRUE(Control(volume, FSCTL_UNLOCK_VOLUME));
  second = OpenVolume('B');
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  // A lock needs the caller's handle to be the only one; the live second handle makes it fail with
  // ERROR_ACCESS_DENIED.
  EXPECT_FALSE(Control(volume, FSCTL_LOCK_VOLUME)) << "a live second handle keeps the lock away";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(second);
  CloseHandle(volume);
  EXPECT_TRUE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "B:", nullptr));
}

// An image is a file: a pipe, a socket, a device or a directory named as one is
// refused at once, on a CD device (read-only, where a pipe's open would wait
// for a writer) and on a disk; nothing is left bound, and the devices serve on.
TEST_F(HostE2e, ImageThatIsNoFileIsRefusedAtOnceAndTheDevicesServeOn) {
  const std::string pipe = root + "/pipe.qmi";
  // Makes one object of each kind: a FIFO, a listening Unix socket, a directory, and an 8 MiB file
  // attached to a loop device to serve as a block device.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string socketPath = root + "/socket.qmi";
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  const std::string folder = root + "/folder.qmi";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string backing = root + "/backing";
  int made = open(backing.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(made, 0);
  ASSERT_EQ(ftruncate(made, 8 << 20), 0);
  close(made);
  halvern::host::LoopDevice loop;
  ASSERT_TRUE(loop.Attach(backing).ok());

  // Files that are not regular are refused with ERROR_CANT_ACCESS_FILE; a directory fails instead
  // with ERROR_ACCESS_DENIED.
  const unsigned kNoFile = ERROR_CANT_ACCESS_FILE;
  struct Row {
    const char* name;
    std::string path;
    const char* device;
    unsigned error;
  };
  const Row rows[] = {
      {"pipe on the CD", pipe, "HalvernCd0", kNoFile},
      {"pipe on a disk", pipe, "Halvern1", kNoFile},
      {"socket", socketPath, "Halvern1", kNoFile},
      {"character device", "/dev/null", "Halvern1", kNoFile},
      {"block device", loop.path(), "HalvernCd0", kNoFile},
      {"directory", folder, "Halvern1", static_cast<unsigned>(ERROR_ACCESS_DENIED)},
  };
  for (const Row& row : rows) {
    // The mount runs on its own thread, so one stuck opening the FIFO cannot stop the test.
    std::future<unsigned> mount = std::async(std::launch::async, [&] {
      return MountNtNameOn('F', std::string("\\Device\\Halvern\\") + row.device,
                           "\\??\\" + row.path, 0, kKey);
    });
    // Far more than a refusal takes: a mount still under way then waits on the
    // pipe, which gets a writer here so that the test goes on.
    bool waited = mount.wait_for(std::chrono::seconds(30)) != std::future_status::ready;
    if (waited) {
      // O_NONBLOCK makes this open return at once, even with no reader. If a mount is blocked
      // opening the FIFO for reading, this gives it the writer it waits for.
      int writer = open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      mount.wait();
      if (writer >= 0) close(writer);
    }
    unsigned error = mount.get();
    EXPECT_FALSE(waited) << row.name << ": the mount waited on the pipe";
    EXPECT_EQ(error, row.error) << row.name;
    // Only a mount that unexpectedly succeeded is unmounted, which frees F for the next row.
    if (error == 0) {
      EXPECT_EQ(UnmountImage('F'), 0u) << row.name;
    }
    EXPECT_FALSE(GetLogicalDrives() & (1u << ('F' - 'A'))) << row.name << ": left bound";
  }
  close(listener);
  loop.Detach();

  // After the loop device is detached, the backing file is shrunk to 1 MiB and mounted as an
  // existing image on the CD device. A new image on device 1 then follows, showing that both
  // devices still serve.
  ASSERT_EQ(truncate(backing.c_str(), 1 << 20), 0);
  EXPECT_EQ(MountNtNameOn('G', "\\Device\\Halvern\\HalvernCd0", "\\??\\" + backing, 0, kKey), 0u);
  EXPECT_EQ(UnmountImage('G'), 0u);
  EXPECT_EQ(MountImage('H', 1, root + "/after.qmi", 8 << 20, kKey), 0u);
  EXPECT_EQ(UnmountImage('H'), 0u);
}

// A worker held up on an image that does not answer keeps no request and no
// stop waiting: the host ends on SIGTERM, and a new one starts on its root.
TEST_F(HostE2e, StopEndsWhileAWorkerIsHeldUpAndANewHostStarts) {
  const std::string stalling = root + "/stalling";
  ASSERT_EQ(mkdir(stalling.c_str(), 0755), 0);
  {
    StallingFile image;
    // A nonempty result is the reason the held-up file system could not be mounted, and the test
    // is skipped.
    std::string mounted = image.Mount(stalling, 64 << 20);
    if (!mounted.empty()) GTEST_SKIP() << mounted;
    // The mount reads the volume's first sector, which never comes.
    std::future<unsigned> mount =
        std::async(std::launch::async, [&] { return MountImage('W', 1, image.path(), 0, kKey); });
    // The held read proves the mount is waiting on the first sector. wait_for(0) confirms the
    // mount is still pending.
    ASSERT_TRUE(image.WaitForHeldRead(std::chrono::seconds(60)));
    ASSERT_NE(mount.wait_for(std::chrono::seconds(0)), std::future_status::ready);

    // Far beyond the host's own bound: past it the host is killed.
    HostHarness::Stopped stopped = StopHostWithin(std::chrono::seconds(90));
    EXPECT_TRUE(stopped.onTerm) << "the host did not end on SIGTERM";
    EXPECT_NE(
        ReadFileText(root + "/host.log").find("the stop is held up: \\Device\\Halvern\\Halvern1"),
        std::string::npos);
    // The pending mount returns only a failure once the host has gone.
    EXPECT_NE(mount.get(), 0u) << "the held-up mount cannot have succeeded";
  }  // the held reads are answered, the file system goes
  // A new host on the same root starts with no mounts and no loop devices left over, and mounts on
  // W again.
  StartHost();
  EXPECT_FALSE(AnyMountUnder(root + "/drives"));
  EXPECT_FALSE(LoopDevicesOn(root));
  EXPECT_EQ(MountImage('W', 1, root + "/after.qmi", 8 << 20, kKey), 0u);
  EXPECT_EQ(UnmountImage('W'), 0u);
}

}  // namespace
}  // namespace halvern::test

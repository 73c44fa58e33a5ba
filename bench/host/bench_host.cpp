// Speed of a drive of the halvern host, against its ceiling and a peer: a 5 GiB
// volume, 2 GiB written sequentially (with fsync) and read back after the caches
// are dropped, in MB/s, through
//   - a drive of the host (enciphered image, driver, device file, loop, ntfs-3g),
//   - ntfs-3g with the same options on a loop device over a plain 5 GiB file on
//     the same disk (the ceiling of this design),
//   - gocryptfs on the same disk (a peer that keeps encrypted storage through FUSE);
// and the median time from a mount request to the drive being entered.
// Needs root, /dev/fuse and loop devices. Run by hand:
//   bench_host [work directory] [--drive-only | --device-file]
// (--drive-only: the host's drive alone, for quick comparisons; --device-file:
// transfers of several sizes straight on a device file, one and eight at a time).
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "halvern/host_client.h"
#include "host_fixture.h"
#include "system.h"

using namespace halvern::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned kVolumeMiB = 5120;
constexpr uint64_t kWriteBytes = 2ull << 30;
constexpr size_t kBlock = 1 << 20;
const char kKey[17] = "0123456789abcdef";

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

void DropCaches() {
  sync();
  int fd = open("/proc/sys/vm/drop_caches", O_WRONLY);
  if (fd < 0 || write(fd, "3", 1) != 1) fprintf(stderr, "warning: cannot drop the caches\n");
  if (fd >= 0) close(fd);
}

struct Speed {
  double writeMBs = 0;
  double readMBs = 0;
};

Speed Measure(const std::string& directory) {
  std::string path = directory + "/bench.dat";
  std::vector<char> block(kBlock);
  for (size_t i = 0; i < kBlock; ++i) block[i] = static_cast<char>(i * 131 + 7);
  Speed speed;
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  if (fd < 0) {
    perror(path.c_str());
    return speed;
  }
  auto start = Clock::now();
  for (uint64_t done = 0; done < kWriteBytes; done += kBlock) {
    if (write(fd, block.data(), kBlock) != static_cast<ssize_t>(kBlock)) {
      perror("write");
      close(fd);
      return speed;
    }
  }
  fsync(fd);
  close(fd);
  speed.writeMBs = kWriteBytes / 1e6 / Seconds(start);
  DropCaches();
  fd = open(path.c_str(), O_RDONLY);
  start = Clock::now();
  uint64_t total = 0;
  ssize_t n;
  while ((n = read(fd, block.data(), kBlock)) > 0) total += static_cast<uint64_t>(n);
  close(fd);
  speed.readMBs = total / 1e6 / Seconds(start);
  unlink(path.c_str());
  return speed;
}

// Sequential transfers of `size` bytes on a device file by `threads` threads,
// each over its own stretch of `bytes / threads`; MB/s.
double DeviceFileSpeed(const std::string& file, bool write, size_t size, uint64_t bytes, int threads) {
  int fd = open(file.c_str(), write ? O_WRONLY : O_RDONLY);
  if (fd < 0) {
    perror(file.c_str());
    return 0;
  }
  uint64_t stretch = bytes / threads;
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      void* buffer = aligned_alloc(4096, size);
      memset(buffer, 0x5A, size);
      for (uint64_t done = 0; done + size <= stretch; done += size) {
        off_t at = static_cast<off_t>(t * stretch + done);
        ssize_t n = write ? pwrite(fd, buffer, size, at) : pread(fd, buffer, size, at);
        if (n != static_cast<ssize_t>(size)) {
          perror("device file transfer");
          break;
        }
      }
      free(buffer);
    });
  }
  for (auto& w : workers) w.join();
  double seconds = Seconds(start);
  close(fd);
  return bytes / 1e6 / seconds;
}

int DeviceFileBench(const std::string& root) {
  std::string image = root + "/bench.qmi";
  unlink(image.c_str());
  if (MountImage('B', 0, image, 1ull << 30, kKey) != 0) {
    fprintf(stderr, "cannot mount the image\n");
    return 1;
  }
  std::string file = root + "/dev/Halvern0";
  // The first pass writes every block of the new image once: later passes
  // overwrite, as a file system mostly does.
  DeviceFileSpeed(file, true, 1 << 20, 1ull << 30, 1);
  printf("%-10s %8s %14s %14s %14s %14s\n", "device file", "size", "write 1 thr", "write 8 thr",
         "read 1 thr", "read 8 thr");
  for (size_t size : {size_t(4096), size_t(65536), size_t(524288), size_t(1048576)}) {
    uint64_t bytes = size == 4096 ? (64ull << 20) : (512ull << 20);
    double w1 = DeviceFileSpeed(file, true, size, bytes, 1);
    double w8 = DeviceFileSpeed(file, true, size, bytes, 8);
    double r1 = DeviceFileSpeed(file, false, size, bytes, 1);
    double r8 = DeviceFileSpeed(file, false, size, bytes, 8);
    printf("%-10s %7zuK %9.0f MB/s %9.0f MB/s %9.0f MB/s %9.0f MB/s\n", "", size / 1024, w1, w8, r1, r8);
  }
  UnmountImage('B');
  unlink(image.c_str());
  return 0;
}

int Run(const std::vector<std::string>& argv) { return halvern::host::RunProgram(argv); }

pid_t StartHost(const std::string& root) {
  pid_t host = fork();
  if (host == 0) {
    int fd = open((root + "/host.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(fd, 2);
    dup2(fd, 1);
    execl(HALVERN_HOST_PROGRAM, "halvern", (char*)nullptr);
    _exit(127);
  }
  for (int i = 0; i < 400; ++i) {
    SetLastError(0);
    GetLogicalDrives();
    if (GetLastError() == 0) return host;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return host;
}

}  // namespace

int main(int argc, char** argv) {
  std::string why = EndToEndUnavailable();
  if (!why.empty()) {
    fprintf(stderr, "bench_host: %s\n", why.c_str());
    return 0;
  }
  std::string work = argc > 1 ? argv[1] : "/var/tmp";
  bool driveOnly = argc > 2 && strcmp(argv[2], "--drive-only") == 0;
  bool deviceFile = argc > 2 && strcmp(argv[2], "--device-file") == 0;
  std::string root = work + "/halvern-bench-root";
  mkdir(root.c_str(), 0755);
  setenv("HALVERN_ROOT", root.c_str(), 1);
  pid_t host = StartHost(root);
  if (deviceFile) {
    int code = DeviceFileBench(root);
    kill(host, SIGTERM);
    waitpid(host, nullptr, 0);
    unlink((root + "/host.log").c_str());
    unlink((root + "/halvern.lock").c_str());
    rmdir(root.c_str());
    return code;
  }

  // 1. The host's drive.
  std::string image = root + "/bench.qmi";
  unlink(image.c_str());
  if (MountImage('B', 0, image, static_cast<unsigned long long>(kVolumeMiB) << 20, kKey) != 0) {
    fprintf(stderr, "cannot mount the image\n");
    kill(host, SIGTERM);
    return 1;
  }
  bool ok = false;
  halvern::client::FormatVolume('B', "NTFS", "BENCH", true, 4096, [](int) {}, &ok);
  char mountPoint[4096];
  halvern::client::EnterDrive('B', mountPoint, sizeof mountPoint);
  Speed drive = Measure(mountPoint);
  UnmountImage('B');

  std::vector<double> mountTimes;
  for (int i = 0; i < 7; ++i) {
    auto start = Clock::now();
    if (MountImage('B', 0, image, 0, kKey) != 0) break;
    if (halvern::client::EnterDrive('B', mountPoint, sizeof mountPoint) != 0) break;
    mountTimes.push_back(Seconds(start) * 1000);
    UnmountImage('B');
  }
  std::sort(mountTimes.begin(), mountTimes.end());
  double medianMount = mountTimes.empty() ? -1 : mountTimes[mountTimes.size() / 2];
  kill(host, SIGTERM);
  waitpid(host, nullptr, 0);
  unlink(image.c_str());
  unlink((root + "/host.log").c_str());
  unlink((root + "/halvern.lock").c_str());
  rmdir(root.c_str());
  if (driveOnly) {
    printf("halvern drive: write %.0f MB/s, read %.0f MB/s; median mount to entered %.0f ms\n", drive.writeMBs,
           drive.readMBs, medianMount);
    return 0;
  }

  // 2. The ceiling: ntfs-3g with the same options on a loop over a plain file.
  std::string plain = work + "/halvern-bench-plain.img";
  std::string plainMount = work + "/halvern-bench-plain";
  mkdir(plainMount.c_str(), 0755);
  int fd = open(plain.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
  ftruncate(fd, static_cast<off_t>(kVolumeMiB) << 20);
  close(fd);
  Speed ceiling;
  {
    halvern::host::LoopDevice loop;
    if (loop.Attach(plain).ok()) {
      Run({halvern::host::FindProgram("mkntfs"), "-F", "-f", "-q", "-c", "4096", loop.path()});
      halvern::host::Child child;
      if (halvern::host::StartProgram({halvern::host::FindProgram("ntfs-3g"), "-o",
                                       "uid=0,gid=0,umask=077,big_writes,no_detach", loop.path(), plainMount},
                                      false, &child)
              .ok()) {
        for (int i = 0; i < 600 && !halvern::host::IsMountPoint(plainMount); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ceiling = Measure(plainMount);
        umount2(plainMount.c_str(), 0);
        halvern::host::WaitProgram(child.pid);
      }
    }
  }
  unlink(plain.c_str());

  // 3. gocryptfs on the same disk.
  std::string cipherDir = work + "/halvern-bench-gocryptfs.cipher";
  std::string plainDir = work + "/halvern-bench-gocryptfs";
  std::string passFile = work + "/halvern-bench-gocryptfs.pass";
  Run({"/bin/rm", "-rf", cipherDir});
  mkdir(cipherDir.c_str(), 0700);
  mkdir(plainDir.c_str(), 0755);
  fd = open(passFile.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  write(fd, "benchmark\n", 10);
  close(fd);
  Speed peer;
  std::string gocryptfs = halvern::host::FindProgram("gocryptfs");
  if (!gocryptfs.empty() && Run({gocryptfs, "-init", "-q", "-passfile", passFile, cipherDir}) == 0 &&
      Run({gocryptfs, "-q", "-passfile", passFile, cipherDir, plainDir}) == 0) {
    peer = Measure(plainDir);
    umount2(plainDir.c_str(), 0);
  }
  Run({"/bin/rm", "-rf", cipherDir});
  unlink(passFile.c_str());
  rmdir(plainDir.c_str());
  rmdir(plainMount.c_str());

  printf("volume %u MiB, %llu MiB written with fsync, read after dropping the caches\n", kVolumeMiB,
         static_cast<unsigned long long>(kWriteBytes >> 20));
  printf("%-34s %10s %10s\n", "", "write MB/s", "read MB/s");
  printf("%-34s %10.0f %10.0f\n", "halvern drive", drive.writeMBs, drive.readMBs);
  printf("%-34s %10.0f %10.0f\n", "ntfs-3g on a plain loop (ceiling)", ceiling.writeMBs, ceiling.readMBs);
  printf("%-34s %10.0f %10.0f\n", "gocryptfs", peer.writeMBs, peer.readMBs);
  if (ceiling.writeMBs > 0 && ceiling.readMBs > 0)
    printf("drive / ceiling: write %.0f%%, read %.0f%% (target 85%%)\n", 100 * drive.writeMBs / ceiling.writeMBs,
           100 * drive.readMBs / ceiling.readMBs);
  printf("median time from mount request to drive entered: %.0f ms (%zu mounts)\n", medianMount, mountTimes.size());
  return 0;
}

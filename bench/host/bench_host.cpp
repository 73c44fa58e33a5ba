// Speed of a drive of the halvern host, against its ceiling and a peer: a 5 GiB
// volume, formatted in full, 2 GiB written sequentially (with fsync) and read
// back after the caches are dropped, in MB/s, through
//   - a drive of the host (enciphered image, driver, device file, loop, ntfs-3g),
//   - ntfs-3g with the same options on a loop device over a plain 5 GiB file on
//     the same disk, formatted by mkntfs with the host's options (the ceiling of
//     this design),
//   - gocryptfs on the same disk (a peer that keeps encrypted storage through FUSE);
// and the median time from a mount request to the drive being entered. Each
// round measures the three in turn; the figures are the rounds' medians with
// their spread, the ratios the medians of each round's own ratios.
// Needs root, /dev/fuse and loop devices. Run by hand:
//   bench_host [work directory] [--drive-only | --device-file | --four-drives] [rounds]
// (--drive-only: the host's drive alone, for quick comparisons; --device-file:
// transfers of several sizes straight on a device file, one and eight at a time;
// --four-drives: the host's resident size while four drives are written and read
// at once).
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "halvern/host_client.h"
#include "bench_rounds.h"
#include "halvern_test/host_test.h"
#include "system.h"

using namespace halvern::test;
using Clock = std::chrono::steady_clock;

namespace {

using bench::Figure;
using bench::LoadAverage;
using bench::Processor;

constexpr unsigned kVolumeMiB = 5120;
constexpr uint64_t kWriteBytes = 2ull << 30;
constexpr size_t kBlock = 1 << 20;
const char kKey[17] = "0123456789abcdef";

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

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

Speed Measure(const std::string& directory, uint64_t writeBytes = kWriteBytes) {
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
  for (uint64_t done = 0; done < writeBytes; done += kBlock) {
    if (write(fd, block.data(), kBlock) != static_cast<ssize_t>(kBlock)) {
      perror("write");
      close(fd);
      return speed;
    }
  }
  fsync(fd);
  close(fd);
  speed.writeMBs = writeBytes / 1e6 / Seconds(start);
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
double DeviceFileSpeed(const std::string& file, bool write, size_t size, uint64_t bytes,
                       int threads) {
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
    printf("%-10s %7zuK %9.0f MB/s %9.0f MB/s %9.0f MB/s %9.0f MB/s\n", "", size / 1024, w1, w8, r1,
           r8);
  }
  UnmountImage('B');
  unlink(image.c_str());
  return 0;
}

// 0 when the program ran and ended with 0.
int Run(const std::vector<std::string>& argv) {
  return halvern::host::RunProgram(argv).ok() ? 0 : 1;
}

// The program's full path, "" when it is not installed.
std::string Program(const std::string& name) {
  halvern::host::Outcome<std::string> path = halvern::host::FindProgram(name);
  return path.ok() ? path.value() : "";
}

// The targets: the drive's read at least half the ceiling's, its read and write
// at least 1.5 x the peer's, its full format at most 1.4 x mkntfs.
constexpr double kReadToCeiling = 0.5;
constexpr double kToPeer = 1.5;
constexpr double kFormatToMkntfs = 1.4;

// One target line: the median against its bound, "met" or "MISSED" (also when
// the figure was not measured).
void Target(const char* name, const Figure& figure, double bound, bool atLeast) {
  bool measured = !figure.values.empty();
  bool met = measured && (atLeast ? figure.Median() >= bound : figure.Median() <= bound);
  printf("  %-26s %-6s target %s %.2f: %s\n", name,
         measured ? Figure::Formatted("%.2f", figure.Median()).c_str() : "-",
         atLeast ? ">=" : "<=", bound, met ? "met" : "MISSED");
}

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

// A line of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"), or -1.
long StatusKiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  size_t n = strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
      return std::atol(line.c_str() + n + 1);
  }
  return -1;
}

// The host's resident size while four drives are each written and read at once.
int FourDrivesBench(const std::string& root, pid_t host) {
  const char letters[] = {'B', 'C', 'D', 'E'};
  long idle = StatusKiB(host, "VmRSS");
  std::vector<std::string> images;
  for (int d = 0; d < 4; ++d) {
    std::string image = root + "/bench" + std::to_string(d) + ".qmi";
    unlink(image.c_str());
    if (MountImage(letters[d], d, image, 2048ull << 20, kKey) != 0) {
      fprintf(stderr, "cannot mount %s\n", image.c_str());
      return 1;
    }
    bool ok = false;
    halvern::client::FormatVolume(
        letters[d], "NTFS", "BENCH", true, 4096, [](int) {}, &ok);
    images.push_back(image);
  }
  long mounted = StatusKiB(host, "VmRSS");
  std::atomic<bool> running{true};
  long peak = 0;
  std::thread sampler([&] {
    while (running) {
      peak = std::max(peak, StatusKiB(host, "VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::vector<Speed> speeds(4);
  auto start = Clock::now();
  std::vector<std::thread> loads;
  for (int d = 0; d < 4; ++d) {
    loads.emplace_back([&, d] {
      char mountPoint[4096];
      if (halvern::client::EnterDrive(letters[d], mountPoint, sizeof mountPoint) == 0)
        speeds[d] = Measure(mountPoint, 1ull << 30);
    });
  }
  for (auto& load : loads) load.join();
  double seconds = Seconds(start);
  running = false;
  sampler.join();
  long hwm = StatusKiB(host, "VmHWM");
  for (int d = 0; d < 4; ++d) UnmountImage(letters[d]);
  for (const std::string& image : images) unlink(image.c_str());
  printf("%s; load average %s\n", Processor().c_str(), LoadAverage().c_str());
  printf("four drives, each 1 GiB written with fsync and read back at once (%.1f s)\n", seconds);
  for (int d = 0; d < 4; ++d)
    printf("  drive %c: write %.0f MB/s, read %.0f MB/s\n", letters[d], speeds[d].writeMBs,
           speeds[d].readMBs);
  printf(
      "host resident size: idle %.1f MiB, four drives mounted %.1f MiB, under load at most "
      "%.1f MiB (sampled), high-water mark %.1f MiB\n",
      idle / 1024.0, mounted / 1024.0, peak / 1024.0, hwm / 1024.0);
  return 0;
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
  bool fourDrives = argc > 2 && strcmp(argv[2], "--four-drives") == 0;
  int rounds = 3;
  for (int i = 2; i < argc; ++i) {
    if (argv[i][0] != '-') rounds = std::max(1, atoi(argv[i]));
  }
  std::string root = work + "/halvern-bench-root";
  mkdir(root.c_str(), 0755);
  setenv("HALVERN_ROOT", root.c_str(), 1);
  pid_t host = StartHost(root);
  auto stopHost = [&] {
    kill(host, SIGTERM);
    waitpid(host, nullptr, 0);
    unlink((root + "/host.log").c_str());
    unlink((root + "/halvern.lock").c_str());
    rmdir(root.c_str());
  };
  if (deviceFile || fourDrives) {
    int code = deviceFile ? DeviceFileBench(root) : FourDrivesBench(root, host);
    stopHost();
    return code;
  }

  std::string loadBefore = LoadAverage();
  std::string image = root + "/bench.qmi";
  std::string plain = work + "/halvern-bench-plain.img";
  std::string plainMount = work + "/halvern-bench-plain";
  std::string cipherDir = work + "/halvern-bench-gocryptfs.cipher";
  std::string plainDir = work + "/halvern-bench-gocryptfs";
  std::string passFile = work + "/halvern-bench-gocryptfs.pass";
  std::string gocryptfs = Program("gocryptfs");
  Figure driveWrite, driveRead, driveFormat, ceilingWrite, ceilingRead, ceilingFormat, peerWrite,
      peerRead;
  Figure writeToCeiling, readToCeiling, writeToPeer, readToPeer, formatToMkntfs;
  std::vector<std::string> roundLoads;
  std::vector<double> mountTimes;
  for (int round = 0; round < rounds; ++round) {
    roundLoads.push_back(LoadAverage());
    // 1. The host's drive: a new image, formatted in full.
    unlink(image.c_str());
    if (MountImage('B', 0, image, static_cast<unsigned long long>(kVolumeMiB) << 20, kKey) != 0) {
      fprintf(stderr, "cannot mount the image\n");
      stopHost();
      return 1;
    }
    bool ok = false;
    auto formatStart = Clock::now();
    halvern::client::FormatVolume(
        'B', "NTFS", "BENCH", false, 4096, [](int) {}, &ok);
    double format = Seconds(formatStart);
    char mountPoint[4096];
    halvern::client::EnterDrive('B', mountPoint, sizeof mountPoint);
    Speed drive = Measure(mountPoint);
    UnmountImage('B');
    if (round == 0) {
      for (int i = 0; i < 7; ++i) {
        auto start = Clock::now();
        if (MountImage('B', 0, image, 0, kKey) != 0) break;
        if (halvern::client::EnterDrive('B', mountPoint, sizeof mountPoint) != 0) break;
        mountTimes.push_back(Seconds(start) * 1000);
        UnmountImage('B');
      }
    }
    unlink(image.c_str());
    driveWrite.Add(drive.writeMBs);
    driveRead.Add(drive.readMBs);
    driveFormat.Add(format);
    if (driveOnly) continue;

    // 2. The ceiling: mkntfs with the host's options and ntfs-3g with the same
    // options on a loop over a plain file.
    mkdir(plainMount.c_str(), 0755);
    int fd = open(plain.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
    ftruncate(fd, static_cast<off_t>(kVolumeMiB) << 20);
    close(fd);
    Speed ceiling;
    double mkntfs = 0;
    {
      halvern::host::LoopDevice loop;
      if (loop.Attach(plain, 4096).ok()) {
        auto start = Clock::now();
        Run({Program("mkntfs"), "-F", "-q", "-s", "512", "-p", "0", "-H", "2", "-S", "32", "-c",
             "4096", "-L", "BENCH", loop.path()});
        mkntfs = Seconds(start);
        loop.Detach();
      }
      if (loop.Attach(plain).ok()) {
        halvern::host::Outcome<halvern::host::Child> ntfs3g = halvern::host::StartProgram(
            {Program("ntfs-3g"), "-o", "uid=0,gid=0,umask=077,big_writes,no_detach", loop.path(),
             plainMount},
            false);
        if (ntfs3g.ok()) {
          for (int i = 0; i < 600 && !halvern::host::IsMountPoint(plainMount); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          ceiling = Measure(plainMount);
          umount2(plainMount.c_str(), 0);
          (void)halvern::host::WaitProgram(ntfs3g.value().pid);
        }
      }
    }
    unlink(plain.c_str());
    rmdir(plainMount.c_str());
    ceilingWrite.Add(ceiling.writeMBs);
    ceilingRead.Add(ceiling.readMBs);
    ceilingFormat.Add(mkntfs);

    // 3. gocryptfs on the same disk.
    Run({"/bin/rm", "-rf", cipherDir});
    mkdir(cipherDir.c_str(), 0700);
    mkdir(plainDir.c_str(), 0755);
    fd = open(passFile.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    write(fd, "benchmark\n", 10);
    close(fd);
    Speed peer;
    if (!gocryptfs.empty() &&
        Run({gocryptfs, "-init", "-q", "-passfile", passFile, cipherDir}) == 0 &&
        Run({gocryptfs, "-q", "-passfile", passFile, cipherDir, plainDir}) == 0) {
      peer = Measure(plainDir);
      umount2(plainDir.c_str(), 0);
    }
    Run({"/bin/rm", "-rf", cipherDir});
    unlink(passFile.c_str());
    rmdir(plainDir.c_str());
    peerWrite.Add(peer.writeMBs);
    peerRead.Add(peer.readMBs);

    if (ceiling.writeMBs > 0 && ceiling.readMBs > 0 && mkntfs > 0) {
      writeToCeiling.Add(drive.writeMBs / ceiling.writeMBs);
      readToCeiling.Add(drive.readMBs / ceiling.readMBs);
      formatToMkntfs.Add(format / mkntfs);
    }
    if (peer.writeMBs > 0 && peer.readMBs > 0) {
      writeToPeer.Add(drive.writeMBs / peer.writeMBs);
      readToPeer.Add(drive.readMBs / peer.readMBs);
    }
  }
  stopHost();
  std::sort(mountTimes.begin(), mountTimes.end());
  double medianMount = mountTimes.empty() ? -1 : mountTimes[mountTimes.size() / 2];

  printf("%s; %u processors; load average before %s, after %s\n", Processor().c_str(),
         std::thread::hardware_concurrency(), loadBefore.c_str(), LoadAverage().c_str());
  for (size_t r = 0; r < roundLoads.size(); ++r)
    printf("  round %zu started at load average %s\n", r + 1, roundLoads[r].c_str());
  printf(
      "volume %u MiB formatted in full, %llu MiB written with fsync, read after dropping the "
      "caches; %d rounds, medians (spread lowest-highest)\n",
      kVolumeMiB, static_cast<unsigned long long>(kWriteBytes >> 20), rounds);
  printf("%-34s %-24s %-24s %-20s\n", "", "write MB/s", "read MB/s", "full format s");
  printf("%-34s %-24s %-24s %-20s\n", "halvern drive", driveWrite.Text("%.0f").c_str(),
         driveRead.Text("%.0f").c_str(), driveFormat.Text("%.1f").c_str());
  if (driveOnly) {
    printf("median time from mount request to drive entered: %.0f ms (%zu mounts)\n", medianMount,
           mountTimes.size());
    return 0;
  }
  printf("%-34s %-24s %-24s %-20s\n", "ntfs-3g on a plain loop (ceiling)",
         ceilingWrite.Text("%.0f").c_str(), ceilingRead.Text("%.0f").c_str(),
         ceilingFormat.Text("%.1f").c_str());
  printf("%-34s %-24s %-24s\n", "gocryptfs", peerWrite.Text("%.0f").c_str(),
         peerRead.Text("%.0f").c_str());
  printf("drive / ceiling: write %s, read %s\n", writeToCeiling.Text("%.2f").c_str(),
         readToCeiling.Text("%.2f").c_str());
  printf("drive / gocryptfs: write %s, read %s\n", writeToPeer.Text("%.2f").c_str(),
         readToPeer.Text("%.2f").c_str());
  printf("full format / mkntfs on a plain loop: %s\n", formatToMkntfs.Text("%.2f").c_str());
  printf("targets (medians):\n");
  Target("drive read / ceiling", readToCeiling, kReadToCeiling, true);
  Target("drive read / gocryptfs", readToPeer, kToPeer, true);
  Target("drive write / gocryptfs", writeToPeer, kToPeer, true);
  Target("full format / mkntfs", formatToMkntfs, kFormatToMkntfs, false);
  printf("median time from mount request to drive entered: %.0f ms (%zu mounts)\n", medianMount,
         mountTimes.size());
  return 0;
}

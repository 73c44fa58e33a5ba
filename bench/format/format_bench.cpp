// Full NTFS format of a 1 GiB image through the drive (Kestraume: fmifs, the
// host, mkntfs on the loop device, the driver's cipher, the image file) against
// mkntfs's own full format of a plain 1 GiB file on the same disk, in one run.
// The drive's format runs from the call to WM_FORMAT_DONE; the time with the
// label set afterwards is shown beside it. Target: the drive's format takes at
// most 1.5 times as long as the plain file's. Best round of each is compared.
//
//   bench_format [rounds]     (default 2; needs root, /dev/fuse, loop devices)
#include <windows.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "halvern/window_table.h"
#include "host_session.h"

extern "C" LPCSTR Kestraume(LPCSTR windowClass, LPCSTR windowTitle, LPCSTR rootPath,
                            LPCSTR volumeLabel);

namespace {

constexpr unsigned long long kBytes = 1ull << 30;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

const char* Mkntfs() {
  for (const char* path : {"/usr/sbin/mkntfs", "/sbin/mkntfs", "/usr/bin/mkntfs"})
    if (access(path, X_OK) == 0) return path;
  return nullptr;
}

// mkntfs's full format (zeroing included) of a plain file, with the options the
// host gives it on a drive: 4096-byte clusters, a label, a fixed geometry.
double FormatPlainFile(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(kBytes)) != 0) return -1;
  close(fd);
  std::vector<std::string> args = {Mkntfs(), "-F", "-s", "512",  "-p", "0",   "-H", "2",
                                   "-S",     "32", "-c", "4096", "-L", "QMI", path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid;
  int status = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
    waitpid(pid, &status, 0);
  double seconds = Seconds(start);
  posix_spawn_file_actions_destroy(&actions);
  unlink(path.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  std::string why = kestra_test::HostUnavailableReason();
  if (why.empty() && Mkntfs() == nullptr) why = "no mkntfs";
  if (!why.empty()) {
    std::printf("bench_format: skipped: %s\n", why.c_str());
    return 0;
  }
  // At most four disk devices: one new image per round.
  rounds = std::min(rounds, 4);
  kestra_test::HostSession host(std::chrono::seconds(600));
  std::string started = host.Start();
  if (!started.empty()) {
    std::fprintf(stderr, "bench_format: %s\n", started.c_str());
    return 1;
  }
  std::vector<double> plain, drive;
  for (int round = 0; round < rounds; ++round) {
    double p = FormatPlainFile(host.root() + "/plain.img");
    char letter = static_cast<char>('Q' + round);
    std::string mounted = host.MountNewImage(
        round, letter, host.root() + "/image" + std::to_string(round) + ".qmi", kBytes);
    if (p < 0 || !mounted.empty()) {
      std::fprintf(stderr, "bench_format: round %d: %s\n", round,
                   p < 0 ? "mkntfs on the plain file failed" : mounted.c_str());
      return 1;
    }
    char root[] = " :";
    root[0] = letter;
    // The end of the format is the moment WM_FORMAT_DONE is posted; the label
    // is set after it.
    std::atomic<double> formatted{-1};
    auto start = Clock::now();
    halvern::windows::RegisteredWindow window("TOstrel64", "Formatting new volume",
                                              [&](UINT message, WPARAM, LPARAM) {
                                                if (message == 0x8045) formatted = Seconds(start);
                                                return true;
                                              });
    std::string result = Kestraume("TOstrel64", "Formatting new volume", root, "QMI");
    double total = Seconds(start);
    double d = formatted;
    if (result != "OK 0") {
      std::fprintf(stderr, "bench_format: round %d: Kestraume returned \"%s\"\n", round,
                   result.c_str());
      return 1;
    }
    std::printf(
        "round %d: mkntfs on a plain file %.2f s; through drive %c: format %.2f s, "
        "Kestraume with the label %.2f s\n",
        round, p, letter, d, total);
    plain.push_back(p);
    drive.push_back(d);
  }
  double bestPlain = *std::min_element(plain.begin(), plain.end());
  double bestDrive = *std::min_element(drive.begin(), drive.end());
  double ratio = bestDrive / bestPlain;
  std::printf("best: plain %.2f s, drive format %.2f s, ratio %.2f (target <= 1.50): %s\n",
              bestPlain, bestDrive, ratio, ratio <= 1.5 ? "met" : "NOT met");
  return ratio <= 1.5 ? 0 : 1;
}

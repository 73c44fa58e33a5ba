// The drive space unit: its binding at start (the system's query, or the
// fallback when the system reports it missing), and its counts on volumes of
// known sizes: private tmpfs mounts, one of them beyond 4 GiB and one full.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "DiskSpaceKludge.h"
#include "halvern/registry_store.h"
#include "halvern_test/process.h"
#include "halvern_test/scratch.h"

namespace reg = halvern::registry;

namespace {

// One GiB is 2^30 bytes; six of them, 6442450944, is past what 32 bits can hold, so a byte count
// kept in 32 bits would wrap.
constexpr unsigned long long kGiB = 1ull << 30;

// A tmpfs of the given size on a new directory; unmounted at the end.
class Tmpfs {
 public:
  // The scratch directory is made first; if that fails the name is empty, no mount is tried, and
  // ok() stays false.
  explicit Tmpfs(unsigned long long bytes)
      : dir_(halvern::test::MakeScratchDirectory("diskspace-")) {
    if (dir_.empty()) return;
    // For 1 << 20 bytes the options read "size=1048576,mode=0755", so the volume's total is
    // exactly the size asked for.
    std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    // mount returns 0 on success; any failure, such as running without privilege, leaves mounted_
    // false so the tests skip instead of failing.
    mounted_ =
        mount("diskspace-test", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  // The directory is unmounted before it is removed, since rmdir cannot remove a directory that is
  // still a mount point; MNT_DETACH detaches it even if it is busy.
  ~Tmpfs() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  bool ok() const { return mounted_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// The skip is written with no closing semicolon so each use supplies it; it fires whenever the
// mount did not succeed.
#define REQUIRE_TMPFS(fs) \
  if (!(fs).ok()) GTEST_SKIP() << "mounting a tmpfs needs root (CAP_SYS_ADMIN)"

// The cluster size in bytes and the free and total cluster counts, all widened to 64 bits.
struct Clusters {
  unsigned long long cluster = 0, free = 0, total = 0;
};

// On failure the EXPECT only records it, and zeros come back as the counts.
Clusters ClustersOf(const std::string& dir) {
  DWORD spc = 0, bps = 0, freeClusters = 0, clusters = 0;
  EXPECT_TRUE(GetDiskFreeSpaceA(dir.c_str(), &spc, &bps, &freeClusters, &clusters));
  // Multiplying by 1ull first makes the product 64-bit before two DWORDs meet; for example, 8
  // sectors of 512 bytes give a 4096-byte cluster.
  return {1ull * spc * bps, freeClusters, clusters};
}

TEST(DiskSpace, BoundToTheSystemQueryAtStart) {
  // The system's registry may report it missing; the probe below runs on a
  // private root where nothing is.
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  ASSERT_NE(kernel, nullptr);
  FARPROC proc = GetProcAddress(kernel, "GetDiskFreeSpaceExA");
  // FARPROC is cast through void* to reach the function pointer type; a missing export means the
  // fallback is expected instead.
  GetDiskFreeSpaceExFunction expected =
      proc != nullptr ? reinterpret_cast<GetDiskFreeSpaceExFunction>(reinterpret_cast<void*>(proc))
                      : &GetDiskFreeSpaceExFallback;
  EXPECT_EQ(GetDiskFreeSpaceExProc, expected);
}

// The probe runs as a child process so it binds at its own start, under the private root whose
// registry a test may change first.
class DiskSpaceProbe : public halvern::test::PrivateRootTest<> {
 protected:
  std::vector<std::string> Probe(const std::vector<std::string>& dirs) {
    std::vector<std::string> argv = {DISKSPACE_PROBE};
    argv.insert(argv.end(), dirs.begin(), dirs.end());
    halvern::test::ProcessResult r = halvern::test::RunProcess(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> lines;
    size_t start = 0;
    // Output is split at each '\n'; a last piece with no newline after it is dropped.
    for (size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(r.out.substr(start, end - start));
    return lines;
  }
};

TEST_F(DiskSpaceProbe, TheSystemQueryWhenOffered) {
  Tmpfs fs(6 * kGiB);
  REQUIRE_TMPFS(fs);
  // "Q:\\" is a drive letter with no volume behind it.
  std::vector<std::string> lines = Probe({fs.dir(), "Q:\\"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "ex");
  EXPECT_EQ(lines[1], std::to_string(6 * kGiB) + " " + std::to_string(6 * kGiB))
      << "an empty 6 GiB volume, whole";
  EXPECT_EQ(lines[2], "-1 -1") << "no volume behind the letter";
}

TEST_F(DiskSpaceProbe, TheFallbackWhenTheSystemLacksTheQuery) {
  reg::Value missing;
  missing.type = reg::kMultiSz;
  // The explicit length of 35 keeps the embedded NULs: 14 bytes for the first name, 20 for the
  // second, and 1 for the closing NUL of the list. Without the length the string would stop at the
  // first NUL.
  const std::string names("GetVersionExA\0GetDiskFreeSpaceExA\0\0", 35);
  missing.data.assign(names.begin(), names.end());
  ASSERT_EQ(
      reg::SetValue("HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvern\\Platform", "MissingExports", missing),
      0u);
  // The registry value is set before the probe starts, because the probe binds when it starts.
  Tmpfs big(6 * kGiB);
  REQUIRE_TMPFS(big);
  std::vector<std::string> lines = Probe({big.dir(), "Q:\\"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "fallback");
  // The fallback's answer must match the cluster arithmetic done here in this process.
  Clusters c = ClustersOf(big.dir());
  EXPECT_EQ(lines[1],
            std::to_string(c.cluster * c.free) + " " + std::to_string(c.cluster * c.total));
  EXPECT_EQ(lines[1], std::to_string(6 * kGiB) + " " + std::to_string(6 * kGiB))
      << "no wrap beyond 4 GiB";
  EXPECT_EQ(lines[2], "-1 -1");
}

// Both bindings give the same counts, cluster by cluster, on a volume partly used.
TEST(DiskSpace, FallbackCountsClusters) {
  Tmpfs fs(64ull << 20);
  REQUIRE_TMPFS(fs);
  int fd = open((fs.dir() + "/used").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  std::string block(1 << 20, 'x');
  // Five 1 MiB writes leave 64 − 5 = 59 MiB free.
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  close(fd);

  ULARGE_INTEGER freeBytes, total, untouched;
  // This value is a marker that the call must leave untouched.
  untouched.QuadPart = 0x5a5a5a5a5a5a5a5aull;
  ASSERT_TRUE(GetDiskFreeSpaceExFallback(fs.dir().c_str(), &freeBytes, &total, &untouched));
  EXPECT_EQ(untouched.QuadPart, 0x5a5a5a5a5a5a5a5aull) << "the third output is never written";
  Clusters c = ClustersOf(fs.dir());
  EXPECT_EQ(freeBytes.QuadPart, c.cluster * c.free);
  EXPECT_EQ(total.QuadPart, c.cluster * c.total);
  EXPECT_EQ(total.QuadPart, 64ull << 20);
  EXPECT_EQ(freeBytes.QuadPart, (64ull - 5) << 20);
  // A directory that does not exist makes the fallback return false.
  EXPECT_FALSE(
      GetDiskFreeSpaceExFallback((fs.dir() + "/missing").c_str(), &freeBytes, &total, nullptr));

  EXPECT_EQ(GetDriveFreeBytes(fs.dir().c_str()), static_cast<int64_t>((64ull - 5) << 20));
  EXPECT_EQ(GetDriveTotalBytes(fs.dir().c_str()), static_cast<int64_t>(64ull << 20));
}

TEST(DiskSpace, AFullVolumeHasNoFreeBytesRatherThanAFailure) {
  Tmpfs fs(1 << 20);
  REQUIRE_TMPFS(fs);
  int fd = open((fs.dir() + "/fill").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  std::string block(4096, 'x');
  // Writes continue until write returns 0 or −1 because the volume is full.
  while (write(fd, block.data(), block.size()) > 0) {
  }
  close(fd);
  EXPECT_EQ(GetDriveFreeBytes(fs.dir().c_str()), 0);
  // A full volume keeps its total of 1 MiB while its free count drops to 0.
  EXPECT_EQ(GetDriveTotalBytes(fs.dir().c_str()), 1 << 20);
  ULARGE_INTEGER freeBytes, total;
  ASSERT_TRUE(GetDiskFreeSpaceExFallback(fs.dir().c_str(), &freeBytes, &total, nullptr));
  EXPECT_EQ(freeBytes.QuadPart, 0u);
}

TEST(DiskSpace, NoVolumeIsMinusOne) {
  // Both a letter with no volume and a path that does not exist give −1 for free and for total.
  for (const char* root : {"Q:\\", "/no/such/directory"}) {
    SCOPED_TRACE(root);
    EXPECT_EQ(GetDriveFreeBytes(root), -1);
    EXPECT_EQ(GetDriveTotalBytes(root), -1);
  }
}

}  // namespace

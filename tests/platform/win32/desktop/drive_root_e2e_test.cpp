// Drive roots as directories, with a real host on a private root: entering a
// drive, reading back its directories, its space, and the drives that cannot be
// entered (no volume, a wrong key, another user's drive).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <climits>
#include <cstring>
#include <string>

#include "DiskSpaceKludge.h"
#include "halvern_test/host_test.h"
#include "halvern_test/users.h"

namespace halvern::test {
namespace {

// Sixteen characters plus the terminating NUL; kWrongKey differs from kKey, so a volume made with
// one cannot be read with the other.
const char kKey[17] = "0123456789abcdef";
const char kWrongKey[17] = "fedcba9876543210";

// Returns "(failed)" when the call fails with 0, or when the buffer was too small and the return
// is the size needed.
std::string Current() {
  char buffer[MAX_PATH];
  DWORD n = GetCurrentDirectoryA(sizeof buffer, buffer);
  return n > 0 && n < sizeof buffer ? std::string(buffer, n) : std::string("(failed)");
}

class DriveRootE2e : public HostTest {
 protected:
  // The saved directory lets TearDown leave any drive before HostTest's own teardown runs.
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_NE(getcwd(saved_, sizeof saved_), nullptr);
  }
  // Out of every drive first: a current directory on a drive keeps it busy.
  void TearDown() override {
    EXPECT_EQ(chdir(saved_), 0);
    HostTest::TearDown();
  }
  char saved_[PATH_MAX];
};

TEST_F(DriveRootE2e, EnterADriveAndReadItsSpace) {
  // Makes and mounts a formatted image for letter F under the private root.
  CreateFormattedImage('F', 0, root + "/f.qmi", 64, kKey);
  ASSERT_TRUE(SetCurrentDirectoryA("F:\\")) << GetLastError();
  EXPECT_EQ(Current(), "F:\\");
  // Made through the drive's host path, the directory is then reachable as F:\Sub Dir.
  ASSERT_EQ(mkdir((Drive('F') + "/Sub Dir").c_str(), 0755), 0);
  ASSERT_TRUE(SetCurrentDirectoryA("F:\\Sub Dir"));
  EXPECT_EQ(Current(), "F:\\Sub Dir");
  // A lowercase bare letter is accepted and leads to the drive's root.
  ASSERT_TRUE(SetCurrentDirectoryA("f:"));
  EXPECT_EQ(Current(), "F:\\") << "a bare drive is its root";

  ULARGE_INTEGER freeToCaller{}, total{}, totalFree{};
  ASSERT_TRUE(GetDiskFreeSpaceExA("F:\\", &freeToCaller, &total, &totalFree)) << GetLastError();
  // The total must fall strictly between 60 MiB and 64 MiB.
  EXPECT_GT(total.QuadPart, 60ull << 20);
  EXPECT_LT(total.QuadPart, 64ull << 20);
  EXPECT_GT(freeToCaller.QuadPart, 0u);
  EXPECT_LE(freeToCaller.QuadPart, total.QuadPart);
  DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
  ASSERT_TRUE(
      GetDiskFreeSpaceA("F:\\", &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters));
  // The 1ull makes the products 64-bit; two DWORDs multiplied alone could wrap at 32 bits.
  const unsigned long long cluster = 1ull * sectorsPerCluster * bytesPerSector;
  EXPECT_EQ(cluster, 4096u) << "the volume's own cluster size";
  // With 4096-byte clusters, the total must be exactly 4096 times the cluster count, so both calls
  // describe one volume.
  EXPECT_EQ(cluster * clusters, total.QuadPart) << "both queries see the same volume";
  EXPECT_EQ(cluster * freeClusters, freeToCaller.QuadPart);

  // The application's drive space unit, with either binding.
  EXPECT_EQ(GetDriveTotalBytes("F:\\"), static_cast<int64_t>(total.QuadPart));
  // The application's units must report the same byte counts as GetDiskFreeSpaceExA: total for
  // total, the caller's free space for free.
  EXPECT_EQ(GetDriveFreeBytes("F:\\"), static_cast<int64_t>(freeToCaller.QuadPart));
  ULARGE_INTEGER fallbackFree{}, fallbackTotal{};
  // The fallback binding, called here without the third pointer, must give the same two numbers.
  ASSERT_TRUE(GetDiskFreeSpaceExFallback("F:\\", &fallbackFree, &fallbackTotal, nullptr));
  EXPECT_EQ(fallbackTotal.QuadPart, total.QuadPart);
  EXPECT_EQ(fallbackFree.QuadPart, freeToCaller.QuadPart);

  ASSERT_TRUE(SetCurrentDirectoryA(saved_));
  // UnmountImage returns 0 on success, and that needs the process out of F: first.
  EXPECT_EQ(UnmountImage('F'), 0u);
}

TEST_F(DriveRootE2e, DrivesThatCannotBeEntered) {
  std::string image = root + "/k.qmi";
  // The image is made with kKey, unmounted, then mounted again with kWrongKey, so K: has a volume
  // behind it that cannot be read.
  CreateFormattedImage('K', 0, image, 64, kKey);
  ASSERT_EQ(UnmountImage('K'), 0u);
  ASSERT_EQ(MountImage('K', 0, image, 0, kWrongKey), 0u);
  // Starting from a directory outside every drive gives each refusal a fixed directory to compare
  // against.
  ASSERT_TRUE(SetCurrentDirectoryA(saved_));
  const std::string before = Current();

  struct Case {
    const char* name;
    const char* root;
    DWORD error;
  } cases[] = {
      {"no volume behind the letter", "Q:\\", ERROR_PATH_NOT_FOUND},
      {"a volume read with the wrong key", "K:\\", ERROR_NOT_READY},
  };
  // With a host running, an unused letter gives ERROR_PATH_NOT_FOUND, where the hostless case gave
  // ERROR_NOT_READY. A volume behind the wrong key gives ERROR_NOT_READY. Entering and the space
  // query must report the same error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_FALSE(SetCurrentDirectoryA(c.root));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(Current(), before) << "the current directory stays";
    ULARGE_INTEGER freeBytes{}, total{};
    EXPECT_FALSE(GetDiskFreeSpaceExA(c.root, &freeBytes, &total, nullptr));
    EXPECT_EQ(GetLastError(), c.error);
    DWORD a = 0, b = 0, f = 0, t = 0;
    // Only the failure of this call is checked, not its error.
    EXPECT_FALSE(GetDiskFreeSpaceA(c.root, &a, &b, &f, &t));
    // The application's units signal failure with -1.
    EXPECT_EQ(GetDriveFreeBytes(c.root), -1);
    EXPECT_EQ(GetDriveTotalBytes(c.root), -1);
  }
  EXPECT_EQ(UnmountImage('K'), 0u);
}

// Runs as the other user. Each nonzero return names the first step that did not refuse as
// expected, and 0 means every step refused.
int EnterAndQuery(void*) {
  SetLastError(0);
  if (SetCurrentDirectoryA("G:\\")) return 1;
  if (GetLastError() != ERROR_ACCESS_DENIED) return 2;
  ULARGE_INTEGER freeBytes{}, total{};
  if (GetDiskFreeSpaceExA("G:\\", &freeBytes, &total, nullptr)) return 3;
  if (GetLastError() != ERROR_ACCESS_DENIED) return 4;
  // A path inside the drive is refused as well as its root.
  if (GetDiskFreeSpaceExA("G:\\inside", &freeBytes, &total, nullptr)) return 5;
  if (GetDriveFreeBytes("G:\\") != -1 || GetDriveTotalBytes("G:\\") != -1) return 6;
  return 0;
}

TEST_F(DriveRootE2e, AnotherUsersDriveCannotBeEntered) {
  // failed() means the user could not be set up and stops the test; a user that is merely not ok
  // skips it.
  halvern::test::ScopedUser other;
  ASSERT_FALSE(other.failed()) << other.why();
  if (!other.ok()) GTEST_SKIP() << other.why();
  CreateFormattedImage('G', 0, root + "/g.qmi", 64, kKey);  // mounted by root: private to root
  // ExitCodeAs runs EnterAndQuery as that user and hands back its return value.
  EXPECT_EQ(halvern::test::ExitCodeAs(other, EnterAndQuery, nullptr), 0);
  ASSERT_EQ(UnmountImage('G'), 0u);
}

}  // namespace
}  // namespace halvern::test

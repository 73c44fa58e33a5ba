// GetCurrentDirectoryA and SetCurrentDirectoryA on directories of this machine,
// and the drive form of directories on a drive's mount point.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <climits>
#include <cstring>
#include <string>

#include "halvern_test/scratch.h"

namespace {

// Each test runs in a private root. SetUp records the process's working directory and the root's
// real path, and TearDown restores that directory, which the whole process shares.
class CurrentDirectory : public halvern::test::PrivateRootTest<> {
 protected:
  void SetUp() override {
    PrivateRootTest::SetUp();
    ASSERT_NE(getcwd(saved_, sizeof saved_), nullptr);
    char resolved[PATH_MAX];
    // root_ may pass through symbolic links, but the current directory reads back resolved, so
    // expectations are built on real_.
    ASSERT_NE(realpath(root_.c_str(), resolved), nullptr);
    real_ = resolved;
  }
  void TearDown() override {
    ASSERT_EQ(chdir(saved_), 0);
    PrivateRootTest::TearDown();
  }

  std::string Current() {
    char buffer[PATH_MAX];
    // On success the return is the length without the terminating NUL, and it must agree with
    // strlen.
    DWORD n = GetCurrentDirectoryA(sizeof buffer, buffer);
    EXPECT_GT(n, 0u);
    EXPECT_EQ(n, std::strlen(buffer));
    return std::string(buffer, n);
  }

  char saved_[PATH_MAX];
  std::string real_;  // the root without symbolic links, as the system reports it
};

TEST_F(CurrentDirectory, SetAndGetAPlainDirectory) {
  ASSERT_EQ(mkdir((root_ + "/plain dir").c_str(), 0755), 0);
  ASSERT_TRUE(SetCurrentDirectoryA((root_ + "/plain dir").c_str())) << GetLastError();
  EXPECT_EQ(Current(), real_ + "/plain dir");
  ASSERT_TRUE(SetCurrentDirectoryA(".."));
  EXPECT_EQ(Current(), real_);
}

TEST_F(CurrentDirectory, BufferSizes) {
  ASSERT_TRUE(SetCurrentDirectoryA(root_.c_str()));
  const DWORD length = static_cast<DWORD>(real_.size());
  // With no buffer the call returns the size needed: for a root of "/r/x", length is 4 and this
  // returns 5.
  EXPECT_EQ(GetCurrentDirectoryA(0, nullptr), length + 1) << "the size needed, with the NUL";
  // Eight spare bytes of 'x' reveal whether a call wrote at all, or past the size it was given.
  std::string buffer(length + 8, 'x');
  // A buffer of exactly length bytes has no room for the NUL, so it counts as too small.
  EXPECT_EQ(GetCurrentDirectoryA(length, buffer.data()), length + 1)
      << "one byte short: the size needed";
  EXPECT_EQ(buffer[0], 'x') << "a short buffer is left alone";
  EXPECT_EQ(GetCurrentDirectoryA(length + 1, buffer.data()), length) << "exactly enough";
  // c_str stops at the NUL written by the call, so the 'x' filler after it does not count.
  EXPECT_EQ(std::string(buffer.c_str()), real_);
}

struct Refusal {
  const char* name;
  std::string path;
  DWORD error;
};

TEST_F(CurrentDirectory, RefusalsLeaveTheDirectoryAsItWas) {
  ASSERT_EQ(mkdir((root_ + "/closed").c_str(), 0700), 0);
  FILE* file = fopen((root_ + "/file").c_str(), "w");
  ASSERT_NE(file, nullptr);
  fclose(file);
  ASSERT_TRUE(SetCurrentDirectoryA(root_.c_str()));
  // A missing path, a regular file and an empty string each fail with their own error.
  const Refusal refusals[] = {
      {"missing", root_ + "/missing", ERROR_FILE_NOT_FOUND},
      {"a file", root_ + "/file", ERROR_DIRECTORY},
      {"empty", "", ERROR_INVALID_PARAMETER},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    SetLastError(0);
    EXPECT_FALSE(SetCurrentDirectoryA(r.path.c_str()));
    EXPECT_EQ(GetLastError(), r.error);
    // After each failure the current directory is still the root.
    EXPECT_EQ(Current(), real_);
  }
  // A null path fails with the same error as the empty one.
  EXPECT_FALSE(SetCurrentDirectoryA(nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// A directory on a drive's mount point reads back as "X:\...", whoever made it
// current; what is merely named like a drive does not.
TEST_F(CurrentDirectory, DirectoriesOnADriveReadInDriveForm) {
  // Only a one-letter uppercase name directly under drives acts as a drive's mount point; "Ex",
  // "e" and drives itself stay plain paths.
  for (const char* dir :
       {"/drives", "/drives/E", "/drives/E/sub", "/drives/E/sub/deeper", "/drives/Ex", "/drives/e"})
    ASSERT_EQ(mkdir((root_ + dir).c_str(), 0755), 0) << dir;
  struct Case {
    const char* dir;
    std::string shown;
  } cases[] = {
      {"/drives/E", "E:\\"},
      {"/drives/E/sub", "E:\\sub"},
      {"/drives/E/sub/deeper", "E:\\sub\\deeper"},
      {"/drives/Ex", real_ + "/drives/Ex"},
      {"/drives/e", real_ + "/drives/e"},
      {"/drives", real_ + "/drives"},
  };
  // Each directory is entered with chdir, the plain system call, yet reads back in drive form;
  // below the letter each slash becomes a backslash, so "/drives/E/sub/deeper" reads
  // "E:\sub\deeper".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    ASSERT_EQ(chdir((root_ + c.dir).c_str()), 0);
    EXPECT_EQ(Current(), c.shown);
  }
}

TEST_F(CurrentDirectory, ADriveWithoutAHostCannotBeEntered) {
  ASSERT_TRUE(SetCurrentDirectoryA(root_.c_str()));
  // With no host behind the letter, entering fails with ERROR_NOT_READY and the directory stays
  // where it was.
  EXPECT_FALSE(SetCurrentDirectoryA("Q:\\"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  EXPECT_EQ(Current(), real_);
}

}  // namespace

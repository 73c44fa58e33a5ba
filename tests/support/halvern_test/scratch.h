#pragma once
// Temporary directories for tests: made new and empty under the temporary
// directory, removed with everything in them at the end.
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace halvern::test {

// A new empty directory <temp>/<prefix>XXXXXX; "" when none can be made.
std::string MakeScratchDirectory(const std::string& prefix);
// Removes a directory and everything in it. A tree with a mount at or under it
// is left as it is, so that nothing is removed through a mounted file system;
// false then.
bool RemoveTree(const std::string& path);
// The whole content of a file; "" when it cannot be read.
std::string ReadFileText(const std::string& path);

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix);  // throws std::runtime_error when it cannot
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A new empty directory (mode 0755) that no one but root can change, nor any
// directory above it: where a program passes as a root-owned install, which a
// directory under /tmp never does. Made under the first of /run, /var/lib and
// /var/cache that only root can change, and removed with everything in it.
// path() is "" and why() says why when none can be had here (not root).
class RootOnlyDir {
 public:
  explicit RootOnlyDir(const std::string& prefix);
  ~RootOnlyDir();
  RootOnlyDir(const RootOnlyDir&) = delete;
  RootOnlyDir& operator=(const RootOnlyDir&) = delete;

  const std::string& path() const { return path_; }
  const std::string& why() const { return why_; }

 private:
  std::string path_;
  std::string why_;
};

// Points HALVERN_ROOT somewhere for a while; the earlier value comes back after.
class RootVariable {
 public:
  explicit RootVariable(const std::string& root);
  ~RootVariable();
  RootVariable(const RootVariable&) = delete;
  RootVariable& operator=(const RootVariable&) = delete;

 private:
  bool hadValue_ = false;
  std::string previous_;
};

// A test on a private system root: root_ is a new empty directory that
// HALVERN_ROOT names for the length of the test.
template <class Base = ::testing::Test>
class PrivateRootTest : public Base {
 protected:
  void SetUp() override {
    root_ = MakeScratchDirectory("halvern-test-");
    ASSERT_FALSE(root_.empty()) << "cannot make a private root";
    variable_.emplace(root_);
  }
  void TearDown() override {
    variable_.reset();
    if (!root_.empty()) RemoveTree(root_);
  }

  std::string root_;

 private:
  std::optional<RootVariable> variable_;
};

}  // namespace halvern::test

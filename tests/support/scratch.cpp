/*
 * Makes temporary directories for tests and sets a variable for a scope. ScratchDir lives under
 * the system temporary directory, and RootOnlyDir lives under a system directory whose whole chain
 * only root can change. Both remove their tree on destruction, but RemoveTree refuses any tree
 * with mounts below it. RootVariable sets HALVERN_ROOT for its lifetime and then restores the
 * earlier state.
 */
#include "halvern_test/scratch.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "halvern_test/host_harness.h"

namespace halvern::test {
namespace fs = std::filesystem;

std::string MakeScratchDirectory(const std::string& prefix) {
  std::error_code error;
  fs::path temp = fs::temp_directory_path(error);
  // Falls back to /tmp when temp_directory_path fails, for example when TMPDIR names a missing
  // directory.
  if (error) temp = "/tmp";
  std::string pattern = (temp / (prefix + "XXXXXX")).string();
  // mkdtemp replaces XXXXXX and creates the directory with mode 0700; on failure the result is
  // empty.
  if (mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

bool RemoveTree(const std::string& path) {
  if (path.empty()) return true;
  // A tree with a mount under it is left alone, so remove_all never descends into a mounted file
  // system.
  if (!MountsUnder(path).empty()) return false;
  std::error_code ignored;
  fs::remove_all(path, ignored);
  // remove_all errors are ignored; success means only that the path no longer exists.
  return !fs::exists(path, ignored);
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  // A file that cannot be opened yields no characters, so the result is empty.
  text << in.rdbuf();
  return text.str();
}

ScratchDir::ScratchDir(const std::string& prefix) : path_(MakeScratchDirectory(prefix)) {
  if (path_.empty()) throw std::runtime_error("cannot make a temporary directory for " + prefix);
}

ScratchDir::~ScratchDir() { RemoveTree(path_); }

namespace {

// Whether only root can change a directory and every one above it.
bool OnlyRootCanChange(const std::string& directory) {
  char real[PATH_MAX];
  if (realpath(directory.c_str(), real) == nullptr) return false;
  // Walks from the resolved path up to "/"; for /var/lib it checks /var/lib, /var and /. The loop
  // ends where "/" is its own parent.
  for (fs::path part = real;; part = part.parent_path()) {
    struct stat st {};
    if (stat(part.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return false;
    if (part == part.parent_path()) return true;
  }
}

}  // namespace

RootOnlyDir::RootOnlyDir(const std::string& prefix) {
  if (geteuid() != 0) {
    why_ = "only root makes a directory that no one but root can change";
    return;
  }
  for (const char* parent : {"/run", "/var/lib", "/var/cache"}) {
    if (!OnlyRootCanChange(parent)) continue;
    std::string pattern = std::string(parent) + "/" + prefix + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) continue;
    // mkdtemp gives 0700; 0755 lets others enter and read. If chmod fails, the directory is
    // removed and the next candidate is tried.
    if (chmod(pattern.c_str(), 0755) != 0) {
      rmdir(pattern.c_str());
      continue;
    }
    path_ = pattern;
    return;
  }
  // path_ stays empty, so the destructor's RemoveTree does nothing.
  why_ = "none of /run, /var/lib and /var/cache is a directory that only root can change";
}

RootOnlyDir::~RootOnlyDir() { RemoveTree(path_); }

RootVariable::RootVariable(const std::string& root) {
  if (const char* value = getenv("HALVERN_ROOT")) {
    hadValue_ = true;
    // Copied, because a later setenv may overwrite the string that getenv returned.
    previous_ = value;
  }
  setenv("HALVERN_ROOT", root.c_str(), 1);
}

RootVariable::~RootVariable() {
  // A variable that was unset becomes unset again rather than empty.
  if (hadValue_)
    setenv("HALVERN_ROOT", previous_.c_str(), 1);
  else
    unsetenv("HALVERN_ROOT");
}

}  // namespace halvern::test

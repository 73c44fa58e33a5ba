#include "halvern_test/scratch.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "halvern_test/host_harness.h"

namespace halvern_test {
namespace fs = std::filesystem;

std::string MakeScratchDirectory(const std::string& prefix) {
  std::error_code error;
  fs::path temp = fs::temp_directory_path(error);
  if (error) temp = "/tmp";
  std::string pattern = (temp / (prefix + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

bool RemoveTree(const std::string& path) {
  if (path.empty()) return true;
  if (!MountsUnder(path).empty()) return false;
  std::error_code ignored;
  fs::remove_all(path, ignored);
  return !fs::exists(path, ignored);
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

ScratchDir::ScratchDir(const std::string& prefix) : path_(MakeScratchDirectory(prefix)) {
  if (path_.empty()) throw std::runtime_error("cannot make a temporary directory for " + prefix);
}

ScratchDir::~ScratchDir() { RemoveTree(path_); }

RootVariable::RootVariable(const std::string& root) {
  if (const char* value = getenv("HALVERN_ROOT")) {
    hadValue_ = true;
    previous_ = value;
  }
  setenv("HALVERN_ROOT", root.c_str(), 1);
}

RootVariable::~RootVariable() {
  if (hadValue_)
    setenv("HALVERN_ROOT", previous_.c_str(), 1);
  else
    unsetenv("HALVERN_ROOT");
}

}  // namespace halvern_test

#pragma once
// Runs kestra_probe from a directory of its own, beside the real libfmifs, a
// stub of it, or none, so that LoadLibraryA("fmifs.dll") finds exactly that.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kestra_test {

enum class Fmifs { None, Stub, StubWithoutFormatEx };

struct PostedMessage {
  int window;
  unsigned message;
  uint64_t wParam;
  int64_t lParam;
  int returnedBefore;  // calls that had returned when it was posted
  bool operator==(const PostedMessage&) const = default;
};

struct ProbeRun {
  int exitCode = -1;
  std::vector<std::string> results;  // per call; "<null>" for a NULL result
  std::vector<PostedMessage> messages;
  std::string log;     // the stub's log, empty if it never ran
  std::string errors;  // the probe's standard error
};

class ProbeStage {
 public:
  explicit ProbeStage(Fmifs fmifs);
  ~ProbeStage();
  ProbeStage(const ProbeStage&) = delete;
  ProbeStage& operator=(const ProbeStage&) = delete;

  // Runs the probe with these arguments and these variables besides a private
  // HALVERN_ROOT (no host there, so nothing is labelled).
  ProbeRun Run(const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {});

 private:
  std::filesystem::path dir_;
};

}  // namespace kestra_test

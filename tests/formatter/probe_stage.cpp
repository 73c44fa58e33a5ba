#include "probe_stage.h"

#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kestra_test {
namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Unhex(const std::string& hex) {
  if (hex == "null") return "<null>";
  if (hex == "-") return "";
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

ProbeStage::ProbeStage(Fmifs fmifs) {
  std::string pattern = (fs::temp_directory_path() / "kestra-probe-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a stage directory");
  dir_ = pattern;
  fs::create_directory(dir_ / "root");
  // The probe and every library of the build beside it, except libfmifs.
  fs::path bin = fs::path(KESTRA_LIBRARY).parent_path();
  for (const auto& entry : fs::directory_iterator(bin)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("lib", 0) == 0 && name.find(".so") != std::string::npos && name != "libfmifs.so")
      fs::copy_file(entry.path(), dir_ / name);
  }
  fs::copy_file(KESTRA_PROBE, dir_ / "kestra_probe");
  if (fmifs == Fmifs::Stub) fs::copy_file(STUB_FMIFS, dir_ / "libfmifs.so");
  if (fmifs == Fmifs::StubWithoutFormatEx) fs::copy_file(STUB_FMIFS_NO_FORMATEX, dir_ / "libfmifs.so");
}

ProbeStage::~ProbeStage() {
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

ProbeRun ProbeStage::Run(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env) {
  fs::remove(dir_ / "stub.log");
  std::vector<std::string> argStrings{(dir_ / "kestra_probe").string()};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings{"HALVERN_ROOT=" + (dir_ / "root").string(),
                                      "STUB_FMIFS_LOG=" + (dir_ / "stub.log").string(),
                                      "PATH=/usr/bin:/bin"};
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(keep)) envStrings.push_back(std::string(keep) + "=" + value);
  for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  for (auto& s : argStrings) argv.push_back(s.data());
  for (auto& s : envStrings) envp.push_back(s.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string out = (dir_ / "out.txt").string(), err = (dir_ / "err.txt").string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ProbeRun run;
  if (spawned != 0) {
    run.errors = "cannot start the probe";
    return run;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.errors = ReadFile(err);
  if (fs::exists(dir_ / "stub.log")) run.log = ReadFile(dir_ / "stub.log");
  std::stringstream lines(ReadFile(out));
  for (std::string line; std::getline(lines, line);) {
    std::stringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "result") {
      size_t call;
      std::string hex;
      words >> call >> hex;
      if (run.results.size() <= call) run.results.resize(call + 1);
      run.results[call] = Unhex(hex);
    } else if (kind == "message") {
      PostedMessage m{};
      std::string number;
      words >> m.window >> number >> m.wParam >> m.lParam >> m.returnedBefore;
      m.message = static_cast<unsigned>(std::stoul(number, nullptr, 16));
      run.messages.push_back(m);
    }
  }
  return run;
}

}  // namespace kestra_test

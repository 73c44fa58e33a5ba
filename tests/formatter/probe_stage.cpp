#include "probe_stage.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "halvern_test/process.h"
#include "halvern_test/scratch.h"

namespace kestra_test {
namespace fs = std::filesystem;

namespace {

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
  std::string dir = halvern::test::MakeScratchDirectory("kestra-probe-");
  if (dir.empty()) throw std::runtime_error("cannot make a stage directory");
  dir_ = dir;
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
  if (fmifs == Fmifs::StubWithoutFormatEx)
    fs::copy_file(STUB_FMIFS_NO_FORMATEX, dir_ / "libfmifs.so");
}

ProbeStage::~ProbeStage() { halvern::test::RemoveTree(dir_.string()); }

ProbeRun ProbeStage::Run(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env) {
  fs::remove(dir_ / "stub.log");
  std::vector<std::string> argv{(dir_ / "kestra_probe").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Only these variables: nothing of the test's own environment leaks in.
  halvern::test::ProcessOptions options;
  options.inheritEnvironment = false;
  options.environment = {{"HALVERN_ROOT", (dir_ / "root").string()},
                         {"STUB_FMIFS_LOG", (dir_ / "stub.log").string()},
                         {"PATH", "/usr/bin:/bin"}};
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(keep)) options.environment.emplace_back(keep, value);
  for (const auto& [name, value] : env) options.environment.emplace_back(name, value);
  halvern::test::ProcessResult result = halvern::test::RunProcess(argv, options);

  ProbeRun run;
  run.exitCode = result.signal != 0 ? 128 + result.signal : result.exitCode;
  run.errors = result.err;
  if (fs::exists(dir_ / "stub.log"))
    run.log = halvern::test::ReadFileText((dir_ / "stub.log").string());
  std::stringstream lines(result.out);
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

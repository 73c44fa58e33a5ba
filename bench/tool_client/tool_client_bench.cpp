// The cost of the tool client around one run of the tool: RunStatusCommand
// (pipe, handshake, start, the dispatching wait, the read) against starting
// the same program with the same kind of line and waiting for it, nothing
// more. Both run the real Varnock beside this program on an empty private
// root, where it answers "OK -1" at once. Prints both times and their ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Md5.h"
#include "ToolClient.h"

extern char** environ;

namespace {

std::string ProgramDirectory() {
  char path[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string p(path, n > 0 ? static_cast<size_t>(n) : 0);
  return p.substr(0, p.find_last_of('/'));
}

void StatusCommand(benchmark::State& state) {
  for (auto _ : state) {
    std::string reply = RunStatusCommand('X', [] {});
    if (reply != "OK -1") {
      state.SkipWithError(("unexpected reply: " + reply).c_str());
      break;
    }
  }
}
BENCHMARK(StatusCommand)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BareSpawnAndWait(benchmark::State& state) {
  std::string program = ProgramDirectory() + "/Varnock";
  std::string challenge = "1234";
  Md5Digest digest;
  Md5OfText(challenge.data(), static_cast<std::uint32_t>(challenge.size()), &digest);
  char hex[Md5HexLength];
  Md5ToHex(&digest, hex);
  std::vector<std::string> words = {program, challenge, std::string(hex, Md5HexLength), "Status",
                                    "X"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("cannot start Varnock");
      break;
    }
    int status;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BareSpawnAndWait)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Keeps each benchmark's time per iteration for the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The median of repetitions when there are any, else the single run.
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times[name] = run.GetAdjustedRealTime();
        medians[name] = true;
      } else if (run.run_type == Run::RT_Iteration && !medians[name]) {
        times[name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
  std::map<std::string, bool> medians;
};

}  // namespace

int main(int argc, char** argv) {
  // An empty private root: no host, so the tool answers at once.
  char root[] = "/tmp/tool-client-bench-XXXXXX";
  if (mkdtemp(root) == nullptr) return 1;
  setenv("HALVERN_ROOT", root, 1);
  setenv("HALVERN_EVENTLOG", "/dev/null", 1);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.times.count("StatusCommand") && reporter.times.count("BareSpawnAndWait"))
    printf("ratio StatusCommand / BareSpawnAndWait: %.3f\n",
           reporter.times["StatusCommand"] / reporter.times["BareSpawnAndWait"]);
  std::string cleanup = std::string(root);
  std::vector<std::string> leftovers = {cleanup + "/session-" + std::to_string(geteuid())};
  for (const auto& dir : leftovers) rmdir(dir.c_str());
  rmdir(root);
  return 0;
}

// MB/s (10^6 bytes per second) of the scalar single-block loop, of every vector path
// of the buffer transform that this processor offers, and of memcpy over the same
// buffers; a closing table gives each figure as a multiple of the scalar loop.
#include "TeaCipher.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// 64 KiB and 4 MiB, both multiples of the 8-byte block the scalar loop steps by.
constexpr unsigned int Sizes[] = {64 * 1024, 4 * 1024 * 1024};

// Page-aligned, as the worker's transfer buffers are: memcpy's speed on some
// processors depends on how source and target lie to each other within a page.
struct PageBuffer {
  // aligned_alloc wants a size that is a whole number of alignments, so the length is rounded up
  // to pages: 5000 bytes would give 8192.
  explicit PageBuffer(unsigned int length)
      : bytes(
            static_cast<unsigned char*>(std::aligned_alloc(4096, (length + 4095) / 4096 * 4096))) {}
  ~PageBuffer() { std::free(bytes); }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  unsigned char* data() { return bytes; }
  unsigned char* bytes;
};

struct Buffers {
  explicit Buffers(unsigned int length) : source(length), target(length) {
    // A repeating byte pattern, so the transform works on varied input.
    for (unsigned int i = 0; i < length; ++i)
      source.data()[i] = static_cast<unsigned char>(i * 131 + 7);
    std::memset(target.data(), 0, length);
  }
  PageBuffer source, target;
  const unsigned char key[16] = {'5', 'f', '4', 'd', 'c', 'c', '3', 'b',
                                 '5', 'a', 'a', '7', '6', '5', 'd', '6'};
};

void Account(benchmark::State& state, unsigned int length) {
  // All bytes moved over the run; kIsRate divides the counter by the elapsed seconds, so 10^6
  // bytes per second shows as 1 MB/s.
  const double bytes = static_cast<double>(state.iterations()) * length;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}

void ScalarBlockLoop(benchmark::State& state, unsigned int length) {
  Buffers b(length);
  for (auto _ : state) {
    // One 8-byte block per call: the loop that every other figure is set against.
    for (unsigned int offset = 0; offset < length; offset += 8)
      TeaEncipher(b.source.data() + offset, b.target.data() + offset, b.key);
    // Keeps the compiler from dropping the target writes as unread.
    benchmark::DoNotOptimize(b.target.data());
    benchmark::ClobberMemory();
  }
  Account(state, length);
}

void BufferPath(benchmark::State& state, TeaPath path, unsigned int length) {
  Buffers b(length);
  for (auto _ : state) {
    TeaEncipherBufferWith(path, b.source.data(), b.target.data(), length, b.key);
    benchmark::DoNotOptimize(b.target.data());
    benchmark::ClobberMemory();
  }
  Account(state, length);
}

void Memcpy(benchmark::State& state, unsigned int length) {
  Buffers b(length);
  for (auto _ : state) {
    std::memcpy(b.target.data(), b.source.data(), length);
    benchmark::DoNotOptimize(b.target.data());
    benchmark::ClobberMemory();
  }
  Account(state, length);
}

// The console output, then every figure against the scalar loop of the same size.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Notes each run's MB/s under its full name, then gives the usual console output.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("MB/s");
      if (it != run.counters.end()) rates_.push_back({run.benchmark_name(), it->second.value});
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::map<std::string, double> scalar;
    for (const auto& [name, rate] : rates_)
      if (name.rfind("tea_scalar_block_loop/", 0) == 0) scalar[name.substr(name.find('/'))] = rate;
    std::printf("\n%-32s %12s %10s\n", "benchmark", "MB/s", "x scalar");
    // A figure with no scalar run of its size, or a zero base, shows 0.00; 800 MB/s against a
    // scalar 200 shows 4.00.
    for (const auto& [name, rate] : rates_) {
      const auto base = scalar.find(name.substr(name.find('/')));
      std::printf("%-32s %12.1f %10.2f\n", name.c_str(), rate,
                  base != scalar.end() && base->second > 0 ? rate / base->second : 0.0);
    }
    std::printf("buffer transform path in use: %s\n", TeaPathName(TeaBufferPath()));
  }

 private:
  std::vector<std::pair<std::string, double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  for (const unsigned int size : Sizes) {
    const std::string suffix = "/" + std::to_string(size);
    benchmark::RegisterBenchmark(("tea_scalar_block_loop" + suffix).c_str(), ScalarBlockLoop, size);
    // Each path from TeaPathSse2 up to TeaPathCount that the processor offers gets a benchmark per
    // size; the others are printed as not measured.
    for (int p = TeaPathSse2; p < TeaPathCount; ++p) {
      const TeaPath path = static_cast<TeaPath>(p);
      if (!TeaPathAvailable(path)) {
        std::printf("path %s: not offered by this processor, not measured\n", TeaPathName(path));
        continue;
      }
      benchmark::RegisterBenchmark(
          ("tea_buffer_" + std::string(TeaPathName(path)) + suffix).c_str(), BufferPath, path,
          size);
    }
    benchmark::RegisterBenchmark(("memcpy" + suffix).c_str(), Memcpy, size);
  }
  // Registration comes first; Initialize parses the benchmark flags, and anything it leaves
  // unrecognized ends the program with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The run reports through this reporter, so the ratio table follows the console output.
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

// Calls Kestraume as a program of its own, so that a test can choose what lies
// beside it (the real libfmifs, a stub, or none), and prints what happened.
//
//   kestra_probe [--parallel] [--window CLASS TITLE]... -- CLASS TITLE ROOT LABEL [-- ...]
//
// Each "--" starts one call; "@null" passes a NULL pointer. Calls run one after
// the other, or all at once with --parallel. Output, one line each:
//   result <call> <hex bytes of the returned text>
//   message <window> <message> <wParam> <lParam> <calls returned before it was posted>
#include "Kestra.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halvern/window_table.h"

namespace {

struct Posted {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  int returnedBefore;
};

std::atomic<int> callsReturned{0};

struct RecordingWindow {
  std::mutex lock;
  std::vector<Posted> posted;
};

const char* Arg(const char* text) { return std::strcmp(text, "@null") == 0 ? nullptr : text; }

std::string Hex(const char* text) {
  if (text == nullptr) return "null";
  std::string out;
  char byte[3];
  for (const char* p = text; *p != 0; ++p) {
    std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>(*p));
    out += byte;
  }
  return out.empty() ? "-" : out;
}

}  // namespace

int main(int argc, char** argv) {
  bool parallel = false;
  std::vector<std::unique_ptr<RecordingWindow>> windows;
  std::vector<std::unique_ptr<halvern::windows::RegisteredWindow>> registrations;
  std::vector<std::vector<const char*>> calls;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--parallel") == 0) {
      parallel = true;
    } else if (std::strcmp(argv[i], "--window") == 0 && i + 2 < argc) {
      auto window = std::make_unique<RecordingWindow>();
      RecordingWindow* target = window.get();
      registrations.push_back(std::make_unique<halvern::windows::RegisteredWindow>(
          argv[i + 1], argv[i + 2], [target](UINT message, WPARAM wParam, LPARAM lParam) {
            std::lock_guard<std::mutex> guard(target->lock);
            target->posted.push_back({message, wParam, lParam, callsReturned.load()});
            return true;
          }));
      windows.push_back(std::move(window));
      i += 2;
    } else {
      std::fprintf(stderr, "kestra_probe: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  while (i < argc) {
    if (i + 4 >= argc) {
      std::fprintf(stderr, "kestra_probe: a call needs four texts\n");
      return 2;
    }
    calls.push_back({Arg(argv[i + 1]), Arg(argv[i + 2]), Arg(argv[i + 3]), Arg(argv[i + 4])});
    i += 5;
  }

  std::vector<const char*> results(calls.size());
  auto run = [&](size_t n) {
    results[n] = Kestraume(calls[n][0], calls[n][1], calls[n][2], calls[n][3]);
    ++callsReturned;
  };
  if (parallel) {
    std::vector<std::thread> threads;
    for (size_t n = 0; n < calls.size(); ++n) threads.emplace_back(run, n);
    for (auto& thread : threads) thread.join();
  } else {
    for (size_t n = 0; n < calls.size(); ++n) run(n);
  }

  registrations.clear();
  for (size_t n = 0; n < results.size(); ++n)
    std::printf("result %zu %s\n", n, Hex(results[n]).c_str());
  for (size_t w = 0; w < windows.size(); ++w)
    for (const Posted& p : windows[w]->posted)
      std::printf("message %zu 0x%x %lu %ld %d\n", w, p.message,
                  static_cast<unsigned long>(p.wParam), static_cast<long>(p.lParam),
                  p.returnedBefore);
  return 0;
}

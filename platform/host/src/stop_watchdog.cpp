/*
 * Runs a background thread from construction to destruction that polls the driver's per-device
 * request counts every 200 ms. When a device with requests outstanding completes none of them for
 * heldUpAfter_, the thread logs, takes things down without waiting and ends the process. The
 * destructor sets done_ under lock_ and wakes the thread, so its wait returns at once and join
 * does not sit out a full poll.
 */
#include "stop_watchdog.h"

#include <unistd.h>

#include <map>
#include <string>

#include "cleanup.h"
#include "halvern/nt_host.h"
#include "log.h"

namespace halvern::host {

StopWatchdog::StopWatchdog(std::chrono::milliseconds heldUpAfter)
    : heldUpAfter_(heldUpAfter), thread_([this] { Watch(); }) {}

StopWatchdog::~StopWatchdog() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    done_ = true;
  }
  finished_.notify_all();
  thread_.join();
}

void StopWatchdog::Watch() {
  using Clock = std::chrono::steady_clock;
  // Per device: its completions when last seen, and since when they stand still.
  struct Seen {
    uint64_t completed;
    Clock::time_point since;
  };
  std::map<std::string, Seen> seen;
  std::unique_lock<std::mutex> guard(lock_);
  while (!done_) {
    Clock::time_point now = Clock::now();
    for (const nt::DeviceRequests& device : nt::RequestsByDevice()) {
      // A device seen for the first time starts its clock now; try_emplace leaves an existing
      // entry untouched, so its since survives between polls.
      auto [entry, first] = seen.try_emplace(device.name, Seen{device.completed, now});
      Seen& s = entry->second;
      // Any progress, or nothing outstanding (sent equal to completed), restarts the clock: only a
      // device stuck with work pending can count as held up.
      if (first || device.completed != s.completed || device.sent == device.completed) {
        s = Seen{device.completed, now};
        continue;
      }
      if (now - s.since < heldUpAfter_) continue;
      HLOG_ERROR(
          "the stop is held up: %s has %llu requests outstanding and has completed none for %lld "
          "s; ending without finishing the stop",
          device.name.c_str(), static_cast<unsigned long long>(device.sent - device.completed),
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::seconds>(now - s.since).count()));
      TakeDownWithoutWaiting();
      HLOG_INFO("stopped without finishing");
      // _exit skips destructors and atexit handlers, so neither this object's destructor nor any
      // other runs after the take-down.
      _exit(1);
    }
    finished_.wait_for(guard, std::chrono::milliseconds(200), [this] { return done_; });
  }
}

}  // namespace halvern::host

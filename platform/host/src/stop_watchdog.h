#pragma once
// Bounds the host's stop. The orderly stop lets every request under way finish
// and unmounts every drive, which takes long under load, and it is let run as
// long as it takes while the driver's devices keep completing what they were
// sent. A device that has requests outstanding and completes none of them for
// `heldUpAfter` is held up in its driver (its worker waits on an image file
// that does not answer): the stop would wait on it for ever. The watchdog then
// takes down what it can without waiting and ends the process, so that the
// lock on the root goes and a new host can start.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace halvern::host {

class StopWatchdog {
 public:
  // Starts watching; the stop has begun.
  explicit StopWatchdog(std::chrono::milliseconds heldUpAfter);
  // The stop has finished: the watchdog ends.
  ~StopWatchdog();
  StopWatchdog(const StopWatchdog&) = delete;
  StopWatchdog& operator=(const StopWatchdog&) = delete;

 private:
  void Watch();

  const std::chrono::milliseconds heldUpAfter_;
  std::mutex lock_;
  std::condition_variable finished_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace halvern::host

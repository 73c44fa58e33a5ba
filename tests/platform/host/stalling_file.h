#pragma once
// A file whose reads do not come back: one regular file "image" of a FUSE file
// system served by this process, which answers lookups, attributes and opens
// at once and holds every read until the reader is interrupted (answered
// EINTR, as a well-behaved FUSE file system does) or the file system goes
// (answered EIO). What a worker meets on an image over a hung network or FUSE
// file system.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>

struct fuse_req;
struct fuse_session;

namespace halvern::test {

class StallingFile {
 public:
  StallingFile() = default;
  ~StallingFile();  // answers the reads still held and unmounts
  StallingFile(const StallingFile&) = delete;
  StallingFile& operator=(const StallingFile&) = delete;

  // Mounts the file system on `directory` (an empty directory); "" or why not.
  std::string Mount(const std::string& directory, uint64_t size);
  std::string path() const { return directory_ + "/image"; }
  // Waits until a read has arrived and is held; false when none came within `bound`.
  bool WaitForHeldRead(std::chrono::seconds bound);

 private:
  static void Interrupted(fuse_req* request, void* self);
  void Hold(fuse_req* request);
  void AnswerInterrupted();

  std::string directory_;
  uint64_t size_ = 0;
  fuse_session* session_ = nullptr;
  std::thread loop_;
  std::thread answerer_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::set<fuse_req*> held_;         // reads not answered yet
  std::set<fuse_req*> interrupted_;  // of those, the ones whose reader was interrupted
  size_t readsSeen_ = 0;
  bool ending_ = false;

  friend struct StallingFileOps;
};

}  // namespace halvern::test

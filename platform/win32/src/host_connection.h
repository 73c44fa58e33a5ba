#pragma once
// A connection to the halvern host (halvern/host_protocol.h). The process's shared
// connection carries its volume handles; it is made on first use and again after
// it broke or the process forked. A long request (a format) uses a connection of
// its own, so that it does not hold up the process's other requests.
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "halvern/host_protocol.h"

namespace halvern::win32 {

class HostConnection {
 public:
  HostConnection() = default;
  HostConnection(const HostConnection&) = delete;
  HostConnection& operator=(const HostConnection&) = delete;
  ~HostConnection();

  static HostConnection& Shared();

  // Sends the request and waits for its reply (a kReply frame, in *reply).
  // kProgress frames on the way go to `progress`. Answers a Win32 error:
  // ERROR_NOT_READY when the host is not running or the connection broke,
  // ERROR_ACCESS_DENIED when its socket is closed to this user.
  uint32_t Call(protocol::Writer& request, std::vector<uint8_t>* reply,
                const std::function<void(uint32_t)>& progress = {});
  // Changes whenever a new connection is made: handles of an earlier one are void.
  uint64_t generation();

 private:
  uint32_t ConnectLocked();
  void DropLocked();

  std::mutex lock_;
  int fd_ = -1;
  int pid_ = 0;
  uint64_t generation_ = 0;
};

}  // namespace halvern::win32

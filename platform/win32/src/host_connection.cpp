#include "host_connection.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "halvern/codes.h"
#include "halvern/system_root.h"

namespace halvern::win32 {
namespace {
constexpr int kSocketBuffer = 512 * 1024;
uint64_t generations = 0;
std::mutex generationsLock;
}  // namespace

HostConnection::~HostConnection() {
  if (fd_ >= 0) close(fd_);
}

HostConnection& HostConnection::Shared() {
  static auto* shared = new HostConnection;  // lives until the process ends
  return *shared;
}

uint64_t HostConnection::generation() {
  std::lock_guard<std::mutex> guard(lock_);
  if (pid_ != getpid()) return 0;
  return generation_;
}

void HostConnection::DropLocked() {
  if (fd_ >= 0 && pid_ == getpid()) close(fd_);
  fd_ = -1;
  generation_ = 0;
}

uint32_t HostConnection::ConnectLocked() {
  if (fd_ >= 0 && pid_ == getpid()) return 0;
  if (fd_ >= 0) {  // inherited across fork: the parent's session, not ours
    close(fd_);
    fd_ = -1;
  }
  std::string path = SocketPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return kErrorNotReady;
  strcpy(address.sun_path, path.c_str());
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return kErrorNotReady;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int e = errno;
    close(fd);
    return (e == EACCES || e == EPERM) ? kErrorAccessDenied : kErrorNotReady;
  }
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  fd_ = fd;
  pid_ = getpid();
  std::lock_guard<std::mutex> guard(generationsLock);
  generation_ = ++generations;
  return 0;
}

uint32_t HostConnection::Call(protocol::Writer& request, std::vector<uint8_t>* reply,
                              const std::function<void(uint32_t)>& progress) {
  std::lock_guard<std::mutex> guard(lock_);
  const std::vector<uint8_t>& frame = request.Frame();
  if (frame.empty()) return kErrorInvalidParameter;  // too large to send
  // A connection that broke while idle (the host restarted) is made again; the
  // request has not reached anyone, so it is sent once more.
  for (int attempt = 0;; ++attempt) {
    bool fresh = fd_ < 0 || pid_ != getpid();
    uint32_t error = ConnectLocked();
    if (error != 0) return error;
    ssize_t sent;
    do {
      sent = send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent == static_cast<ssize_t>(frame.size())) break;
    DropLocked();
    if (fresh || attempt > 0) return kErrorNotReady;
  }
  reply->resize(protocol::kMaxFrame + 1);
  for (;;) {
    ssize_t n = recv(fd_, reply->data(), reply->size(), MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || static_cast<size_t>(n) > protocol::kMaxFrame) {
      DropLocked();
      return kErrorNotReady;
    }
    protocol::Reader r(reply->data(), static_cast<size_t>(n));
    if (!r.ok()) {
      DropLocked();
      return kErrorNotReady;
    }
    if (r.type() == protocol::kProgress) {
      uint32_t percent = r.U32();
      if (r.Done() && progress) progress(percent);
      continue;
    }
    if (r.type() != protocol::kReply) {
      DropLocked();
      return kErrorNotReady;
    }
    reply->resize(static_cast<size_t>(n));
    return 0;
  }
}

}  // namespace halvern::win32

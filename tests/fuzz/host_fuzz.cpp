// The host's frame parser and request dispatch: any sequence of frames from one
// client, served by the same code that serves a connection (Server::ServeClient
// on one end of a socket pair), over the real driver on a private root. The
// input is a list of records: u8 flags, u16 length, the frame's bytes. With
// flag bit 0 the frame's header is made right (magic, version, payload length)
// and only its type kept, so that mutations reach the payloads; without it the
// bytes go as they are. Flag bit 1 sends the frames as root, else as nobody.
// Mount requests are kept inside the scratch directory as in the driver target.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <cstdio>
#include <cstdlib>

#include "dos_devices.h"
#include "log.h"
#include "fuzz_support.h"
#include "halvern/host_protocol.h"
#include "image_control.h"
#include "server.h"
#include "volumes.h"

namespace nt = halvern::nt;
namespace protocol = halvern::protocol;
using halvern_fuzz::Fail;

namespace {

using halvern::kIoctlImageMount;
using halvern::kIoctlImageUnmount;
using halvern::kMountNameLengthOffset;
using halvern::kMountNameOffset;

struct State {
  std::string images;
  halvern::host::VolumeManager volumes;
};
State* state;
bool verbose = false;  // HALVERN_FUZZ_VERBOSE: each reply's error on standard error

// A frame as the client would send it, with mount requests kept in the scratch
// directory: the server reads the same fields with the same reader. A name that
// begins with "\??\~/" names a file in the scratch directory (the seeds' way
// of reaching it, whose path changes from run to run).
void Confine(std::vector<uint8_t>& frame) {
  protocol::Reader r(frame.data(), frame.size());
  if (!r.ok() || r.type() != protocol::kDeviceControl) return;
  uint32_t handle = r.U32();
  uint32_t code = r.U32();
  uint32_t outLength = r.U32();
  std::vector<uint8_t> input = r.Bytes(protocol::kMaxControlBuffer);
  if (!r.Done() || code != kIoctlImageMount) return;
  static const char kHome[] = "\\??\\~/";
  if (input.size() >= kMountNameOffset + sizeof kHome - 1 &&
      memcmp(&input[kMountNameOffset], kHome, sizeof kHome - 1) == 0) {
    std::string images = state->images;
    const size_t tilde = kMountNameOffset + 4;  // after "\??\"
    input.erase(input.begin() + tilde);
    input.insert(input.begin() + tilde, images.begin(), images.end());
    uint16_t nameLength = static_cast<uint16_t>(
        (input[kMountNameLengthOffset] | (input[kMountNameLengthOffset + 1] << 8)) + images.size() -
        1);
    input[kMountNameLengthOffset] = static_cast<uint8_t>(nameLength);
    input[kMountNameLengthOffset + 1] = static_cast<uint8_t>(nameLength >> 8);
  }
  halvern_fuzz::ConfineMountRequest(input.data(), input.size(), state->images);
  protocol::Writer w(protocol::kDeviceControl);
  w.U32(handle).U32(code).U32(outLength).Bytes(input.data(), input.size());
  frame = w.Frame();
}

// Reads the server's answers until it closes its end; each must be a whole
// reply or progress frame. Once every frame has its reply, the client hangs up,
// as a client does when its work is done (a client that hangs up early is one
// whose process has ended, and is served as such).
void Drain(int fd, int frames, int* replies) {
  std::vector<uint8_t> frame(protocol::kMaxFrame + 1);
  for (;;) {
    ssize_t n = recv(fd, frame.data(), frame.size(), MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (static_cast<size_t>(n) > protocol::kMaxFrame) Fail("an answer of %zd bytes", n);
    protocol::Reader r(frame.data(), static_cast<size_t>(n));
    if (!r.ok() || (r.type() != protocol::kReply && r.type() != protocol::kProgress))
      Fail("a malformed answer of %zd bytes", n);
    if (r.type() == protocol::kReply) {
      uint32_t error = r.U32();  // every reply starts with its error
      if (!r.ok()) Fail("a reply without its error");
      if (verbose) fprintf(stderr, "reply %d: error %u\n", *replies + 1, error);
      if (++*replies == frames) shutdown(fd, SHUT_WR);
    }
  }
}

// One drain thread for the whole run: a thread per input would leave the
// leak check of every input something to look into.
class Drainer {
 public:
  Drainer() : thread_([this] { Loop(); }) {}
  void Start(int fd, int frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    fd_ = fd;
    frames_ = frames;
    replies_ = 0;
    busy_ = true;
    changed_.notify_all();
  }
  int Finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    return replies_;
  }

 private:
  void Loop() {
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return busy_; });
      int fd = fd_, frames = frames_;
      lock.unlock();
      int replies = 0;
      Drain(fd, frames, &replies);
      lock.lock();
      replies_ = replies;
      busy_ = false;
      changed_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool busy_ = false;
  int fd_ = -1, frames_ = 0, replies_ = 0;
  std::thread thread_;
};
Drainer* drainer;

// Devices without images and no files in the scratch directory, as at the start.
void Reset() {
  for (const auto& v : state->volumes.volumes()) {
    if (state->volumes.Length(*v) < 0) continue;
    // A drive still in use keeps its image: the next input meets it mounted.
    halvern::host::Outcome<> unmounted = state->volumes.ImageUnmount(*v, 0, [&] {
      uint32_t returned = 0;
      return nt::DeviceControl(v->internal, kIoctlImageUnmount, nullptr, 0, nullptr, 0, &returned);
    });
    if (!unmounted.ok() && verbose) fprintf(stderr, "%s\n", unmounted.message().c_str());
  }
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(state->images, ignored))
    std::filesystem::remove_all(entry.path(), ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  state = new State;
  verbose = getenv("HALVERN_FUZZ_VERBOSE") != nullptr;
  // A malformed frame is logged as a warning each time: noise here.
  if (!verbose) halvern::host::SetLogLevel(halvern::host::LogLevel::kError);
  std::string root = halvern_fuzz::PrivateRoot("halvern-fuzz-host-");
  state->images = root + "/images";
  std::filesystem::create_directory(state->images);
  std::filesystem::create_directory(root + "/drives");
  // Clients that are not root (nobody) may create images here too.
  if (chmod(root.c_str(), 0755) != 0 || chmod(state->images.c_str(), 01777) != 0)
    Fail("cannot open the scratch directory to other users");
  halvern_fuzz::LoadDriver(1);
  halvern::host::Outcome<> started = state->volumes.Start(nt::ListDirectory("\\Device\\Halvern"));
  if (!started.ok()) Fail("%s", started.message().c_str());
  nt::SetDriveResolver([](char letter) { return state->volumes.MountPointOf(letter); });
  drainer = new Drainer;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::vector<uint8_t>> frames;
  bool asRoot = false;
  size_t at = 0;
  while (at + 3 <= size && frames.size() < 32) {
    uint8_t flags = data[at];
    size_t length = data[at + 1] | (data[at + 2] << 8);
    at += 3;
    if (length > size - at) length = size - at;
    std::vector<uint8_t> frame(data + at, data + at + length);
    at += length;
    if (flags & 2) asRoot = true;
    if ((flags & 1) && frame.size() >= protocol::kHeaderSize) {
      uint32_t magic = protocol::kMagic,
               payload = static_cast<uint32_t>(frame.size() - protocol::kHeaderSize);
      memcpy(frame.data(), &magic, 4);
      memcpy(frame.data() + 4, &protocol::kVersion, 2);
      memcpy(frame.data() + 8, &payload, 4);
    }
    Confine(frame);
    frames.push_back(std::move(frame));
  }
  if (frames.empty()) return 0;

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    Fail("socketpair: %s", strerror(errno));
  int buffer = 1 << 20;
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  for (const auto& frame : frames) {
    if (send(pair[0], frame.data(), frame.size(), MSG_NOSIGNAL) < 0)
      Fail("cannot send a frame of %zu bytes: %s", frame.size(), strerror(errno));
  }
  drainer->Start(pair[0], static_cast<int>(frames.size()));
  {
    halvern::host::DosDeviceTable dosDevices;
    halvern::host::Server server(state->volumes, dosDevices);
    nt::Identity identity;
    if (!asRoot) identity = {65534, 65534, {65534}};
    server.ServeClient(pair[1], identity);  // closes pair[1]
    nt::ResetThreadIdentity();
  }
  int replies = drainer->Finish();
  close(pair[0]);
  if (replies > static_cast<int>(frames.size()))
    Fail("%d replies to %zu frames", replies, frames.size());
  Reset();
  return 0;
}

#include "server.h"

#include <grp.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <type_traits>
#include <vector>

#include "halvern/access_rights.h"
#include "halvern/codes.h"
#include "halvern/system_root.h"
#include "image_control.h"
#include "log.h"

namespace halvern::host {
namespace {

constexpr uint32_t kFsctlLockVolume = 0x00090018;
constexpr uint32_t kFsctlUnlockVolume = 0x0009001C;
constexpr uint32_t kFsctlDismountVolume = 0x00090020;

constexpr size_t kMaxHandlesPerClient = 256;
// Connections are refused past these, so that no user can take the host's
// descriptors and threads from the others. A user's commands take one
// connection each; root is held to the per-user bound only.
constexpr int kMaxConnectionsPerUser = 64;
constexpr int kMaxConnections = 512;
constexpr int kSocketBuffer = 512 * 1024;

// The rights a volume handle is checked for: GENERIC_* mapped as for files, and
// MAXIMUM_ALLOWED granting everything a file has (the host checks the caller's
// ownership itself).
uint32_t MapGenericAccess(uint32_t access) {
  uint32_t mapped = MapGenericFileAccess(access & ~static_cast<uint32_t>(MAXIMUM_ALLOWED));
  if (access & MAXIMUM_ALLOWED) mapped |= FILE_ALL_ACCESS;
  return mapped;
}

// The one way an outcome becomes a reply: the Win32 error the client is told (0
// when the request succeeded), then the value, or after a failure the value's
// empty form, so that a reply has the same fields either way.
void PutValue(protocol::Writer& w, uint32_t value) { w.U32(value); }
void PutValue(protocol::Writer& w, bool value) { w.U8(value ? 1 : 0); }
void PutValue(protocol::Writer& w, const std::string& value) { w.Text(value); }

// How loud a failed request is logged: a look-up that finds nothing is an
// ordinary answer, a refusal of another user's volume worth a warning.
LogLevel FailureLevel(uint32_t error) {
  switch (error) {
    case kErrorFileNotFound:
    case kErrorPathNotFound:
    case kErrorNotReady:
      return LogLevel::kDebug;
    case kErrorAccessDenied:
      return LogLevel::kWarning;
    default:
      return LogLevel::kInfo;
  }
}

std::string Hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

char UpperLetter(uint8_t c) {
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c);
  return 0;
}

// The file-creation mask of a client process, from /proc/<pid>/status; 077
// (private files) when it cannot be read or the process there is not the peer.
uint32_t PeerUmask(pid_t pid, uid_t uid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  long mask = -1;
  bool samePeer = false;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (name == "Umask:") {
      std::string octal;
      fields >> octal;
      char* end = nullptr;
      long value = strtol(octal.c_str(), &end, 8);
      if (!octal.empty() && *end == '\0' && value >= 0 && value <= 0777) mask = value;
    } else if (name == "Uid:") {
      unsigned long real = 0, effective = 0;
      samePeer = (fields >> real >> effective) && effective == uid;
    }
  }
  return mask >= 0 && samePeer ? static_cast<uint32_t>(mask) : 077u;
}

}  // namespace

struct Server::Session {
  int fd = -1;
  pid_t pid = 0;
  nt::Identity identity;
  std::map<uint32_t, OpenHandle> handles;
  uint32_t nextHandle = 1;
  bool peerGone = false;
};

template <typename T>
protocol::Writer& Server::Answer(const Session& s, const char* request, protocol::Writer& w,
                                 const Outcome<T>& outcome) {
  if (!outcome.ok())
    Log(FailureLevel(outcome.error()), "%s of client %d (uid %u) failed with error %u: %s", request,
        s.pid, s.identity.uid, outcome.error(), outcome.message().c_str());
  w.U32(outcome.error());
  if constexpr (!std::is_void_v<T>) PutValue(w, outcome.ok() ? outcome.value() : T{});
  return w;
}

Server::~Server() { Stop(); }

Outcome<> Server::Listen(const std::string& path) {
  path_ = path;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path)
    return Outcome<>::Fail(kErrorFilenameExceedsRange, "socket path too long: " + path);
  strcpy(address.sun_path, path.c_str());
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
  listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0)
    return Outcome<>::Fail(kErrorNoSystemResources, ErrnoText("cannot create the socket", errno));
  mode_t old = umask(0177);  // no moment in which others could connect
  int rc = bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  umask(old);
  if (rc != 0)
    return Outcome<>::Fail(kErrorAccessDenied, ErrnoText("cannot bind the socket " + path, errno));
  if (struct group* g = getgrnam("halvern")) {
    if (chown(path.c_str(), 0, g->gr_gid) != 0 || chmod(path.c_str(), 0660) != 0)
      return Outcome<>::Fail(
          kErrorAccessDenied,
          ErrnoText("cannot open the socket " + path + " to the group halvern", errno));
    HLOG_INFO("socket %s open to root and the group halvern", path.c_str());
  } else {
    HLOG_INFO("socket %s open to root only (no group halvern)", path.c_str());
  }
  if (listen(listenFd_, 64) != 0)
    return Outcome<>::Fail(kErrorAccessDenied, ErrnoText("cannot listen on " + path, errno));
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return Outcome<>::Ok();
}

void Server::Stop() {
  if (listenFd_ < 0) return;
  stopping_ = true;
  shutdown(listenFd_, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  close(listenFd_);
  listenFd_ = -1;
  unlink(path_.c_str());
  {
    std::lock_guard<std::mutex> guard(sessionsLock_);
    for (auto& s : sessions_) shutdown(s->fd, SHUT_RDWR);
  }
  std::unique_lock<std::mutex> lock(activeLock_);
  activeChanged_.wait(lock, [this] { return activeSessions_ == 0; });
}

void Server::AcceptLoop() {
  for (;;) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      HLOG_ERROR("%s", ErrnoText("cannot accept a client", errno).c_str());
      return;
    }
    auto session = std::make_shared<Session>();
    session->fd = fd;
    ucred cred{};
    socklen_t length = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
      HLOG_ERROR("%s", ErrnoText("cannot read a client's credentials", errno).c_str());
      close(fd);
      continue;
    }
    session->pid = cred.pid;
    session->identity.uid = cred.uid;
    session->identity.gid = cred.gid;
    if (!Admit(cred.uid, cred.pid)) {
      close(fd);
      continue;
    }
    session->identity.umask = PeerUmask(cred.pid, cred.uid);
    std::vector<gid_t> groups(64);
    for (;;) {
      socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
      if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
        groups.resize(bytes / sizeof(gid_t));
        break;
      }
      if (errno != ERANGE || groups.size() > 65536) {
        groups.clear();
        break;
      }
      groups.resize(bytes / sizeof(gid_t) + 1);
    }
    session->identity.groups.assign(groups.begin(), groups.end());
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    {
      std::lock_guard<std::mutex> guard(sessionsLock_);
      if (stopping_) {
        Release(cred.uid);
        close(fd);
        return;
      }
      sessions_.push_back(session);
    }
    {
      std::lock_guard<std::mutex> guard(activeLock_);
      ++activeSessions_;
    }
    std::thread([this, session] { Serve(session); }).detach();
  }
}

void Server::Serve(std::shared_ptr<Session> session) {
  nt::SetThreadIdentity(session->identity);
  HLOG_DEBUG("client %d (uid %u) connected", session->pid, session->identity.uid);
  for (;;) {
    // An idle connection holds no buffer: each frame gets one of its own size.
    ssize_t n = recv(session->fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (static_cast<size_t>(n) > protocol::kMaxFrame) {
      HLOG_WARN("client %d sent an oversized frame (%zd bytes); closing its connection",
                session->pid, n);
      recv(session->fd, nullptr, 0, MSG_TRUNC);  // taken off, so the client reads an orderly end
      break;
    }
    std::vector<uint8_t> frame(static_cast<size_t>(n));
    ssize_t got;
    do {
      got = recv(session->fd, frame.data(), frame.size(), MSG_TRUNC);
    } while (got < 0 && errno == EINTR);
    if (got != n) break;
    if (!Handle(*session, frame.data(), frame.size())) break;
  }
  // The client has gone (or broke the protocol): its handles close, its locks go.
  for (auto& [number, h] : session->handles) CloseHandle(h);
  session->handles.clear();
  close(session->fd);
  HLOG_DEBUG("client %d disconnected", session->pid);
  {
    std::lock_guard<std::mutex> guard(sessionsLock_);
    sessions_.remove(session);
    Release(session->identity.uid);
  }
  std::lock_guard<std::mutex> guard(activeLock_);
  // The last connection of a burst gives the memory of its threads back.
  if (--activeSessions_ == 0) malloc_trim(0);
  activeChanged_.notify_all();
}

bool Server::Admit(uid_t uid, pid_t pid) {
  std::lock_guard<std::mutex> guard(sessionsLock_);
  Connections& mine = connections_[uid];
  const char* bound = nullptr;
  if (mine.open >= kMaxConnectionsPerUser)
    bound = "the most one user may hold";
  else if (uid != 0 && totalConnections_ >= kMaxConnections)
    bound = "the most the host serves";
  if (bound != nullptr) {
    // One line for the first refusal of a run and one for each thousand after.
    if (mine.refused++ % 1000 == 0)
      HLOG_WARN(
          "connection of client %d (uid %u) refused: uid %u holds %d of %d connections in all, %s "
          "(%llu refused in this run)",
          pid, uid, uid, mine.open, totalConnections_, bound,
          static_cast<unsigned long long>(mine.refused));
    return false;
  }
  ++mine.open;
  ++totalConnections_;
  return true;
}

void Server::Release(uid_t uid) {
  auto it = connections_.find(uid);
  if (it == connections_.end()) return;
  --totalConnections_;
  if (--it->second.open == 0)
    connections_.erase(it);
  else
    it->second.refused = 0;
}

void Server::ServeClient(int fd, const nt::Identity& identity) {
  auto session = std::make_shared<Session>();
  session->fd = fd;
  session->pid = -1;
  session->identity = identity;
  // Counted against the same bounds as a connection the listener accepts.
  if (!Admit(identity.uid, session->pid)) {
    close(fd);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(sessionsLock_);
    sessions_.push_back(session);
  }
  {
    std::lock_guard<std::mutex> guard(activeLock_);
    ++activeSessions_;
  }
  Serve(session);
}

bool Server::Reply(Session& s, protocol::Writer& w) {
  if (s.peerGone) return true;
  const std::vector<uint8_t>& frame = w.Frame();
  if (frame.empty() || send(s.fd, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) s.peerGone = true;
  return true;
}

bool Server::Handle(Session& s, const uint8_t* frame, size_t length) {
  protocol::Reader r(frame, length);
  bool handled = false;
  if (r.ok()) {
    switch (r.type()) {
      case protocol::kOpen:
        handled = DoOpen(s, r);
        break;
      case protocol::kClose:
        handled = DoClose(s, r);
        break;
      case protocol::kDeviceControl:
        handled = DoDeviceControl(s, r);
        break;
      case protocol::kDefineDosDevice:
        handled = DoDefine(s, r);
        break;
      case protocol::kLogicalDrives:
        handled = DoLogicalDrives(s, r);
        break;
      case protocol::kEnterDrive:
        handled = DoEnter(s, r);
        break;
      case protocol::kFormat:
        handled = DoFormat(s, r);
        break;
      case protocol::kSetLabel:
        handled = DoSetLabel(s, r);
        break;
      default:
        break;
    }
  }
  if (!handled) HLOG_WARN("client %d sent a malformed frame; closing its connection", s.pid);
  return handled && !s.peerGone;
}

bool Server::DoOpen(Session& s, protocol::Reader& r) {
  uint32_t access = r.U32();
  uint32_t share = r.U32();
  std::string name = r.Text(260);
  if (!r.Done()) return false;
  protocol::Writer w(protocol::kReply);
  return Reply(s, Answer(s, "open", w, Open(s, access, share, name)));
}

Outcome<uint32_t> Server::Open(Session& s, uint32_t access, uint32_t share,
                               const std::string& name) {
  std::string what = "cannot open " + name;
  if (s.handles.size() >= kMaxHandlesPerClient)
    return Outcome<uint32_t>::Fail(kErrorTooManyOpenFiles,
                                   what + ": the client holds the most handles it may");
  std::optional<std::string> target = Resolve(name, s.identity.uid);
  if (!target) return Outcome<uint32_t>::Fail(kErrorFileNotFound, what + ": it is not defined");
  access = MapGenericAccess(access);
  OpenHandle h{nextHandleId_++, nullptr, volumes_.Find(*target), 0};
  if (name.size() == 2 && name[1] == ':') h.letter = UpperLetter(static_cast<uint8_t>(name[0]));
  if (h.volume != nullptr) {
    Outcome<> added = volumes_.AddHandle(*h.volume, h.id, access, share, s.fd, s.identity.uid);
    if (!added.ok()) return added.failure();
  }
  Outcome<> opened = StatusOutcome(nt::Open(*target, access, &h.file), what);
  if (!opened.ok()) {
    if (h.volume != nullptr) volumes_.RemoveHandle(*h.volume, h.id);
    return opened.failure();
  }
  uint32_t number = s.nextHandle++;
  s.handles[number] = h;
  return number;
}

void Server::CloseHandle(OpenHandle& h) {
  nt::Close(h.file);
  if (h.volume != nullptr) volumes_.RemoveHandle(*h.volume, h.id);
}

bool Server::DoClose(Session& s, protocol::Reader& r) {
  uint32_t number = r.U32();
  if (!r.Done()) return false;
  protocol::Writer w(protocol::kReply);
  return Reply(s, Answer(s, "close", w, Close(s, number)));
}

Outcome<> Server::Close(Session& s, uint32_t number) {
  auto it = s.handles.find(number);
  if (it == s.handles.end())
    return Outcome<>::Fail(kErrorInvalidHandle,
                           "cannot close handle " + std::to_string(number) + ": it is not open");
  OpenHandle h = it->second;
  s.handles.erase(it);
  CloseHandle(h);
  return Outcome<>::Ok();
}

namespace {
// The image path of a mount request, as far as it is there.
std::string ImageNameOf(const std::vector<uint8_t>& request) {
  if (request.size() < kMountNameOffset) return "";
  uint16_t nameLength = 0;
  memcpy(&nameLength, request.data() + kMountNameLengthOffset, 2);
  size_t n = std::min<size_t>(nameLength, request.size() - kMountNameOffset);
  std::string name(reinterpret_cast<const char*>(request.data()) + kMountNameOffset, n);
  return name.substr(0, name.find('\0'));
}
}  // namespace

bool Server::DoDeviceControl(Session& s, protocol::Reader& r) {
  uint32_t number = r.U32();
  uint32_t code = r.U32();
  uint32_t outLength = r.U32();
  std::vector<uint8_t> input = r.Bytes(protocol::kMaxControlBuffer);
  if (!r.Done()) return false;
  // What the driver wrote goes back with its outcome, also with an error (a
  // buffer overflow still fills the buffer).
  std::vector<uint8_t> output;
  uint32_t returned = 0;
  Outcome<> done = Control(s, number, code, input, outLength, output, returned);
  if (returned > output.size()) returned = static_cast<uint32_t>(output.size());
  protocol::Writer w(protocol::kReply);
  return Reply(s,
               Answer(s, "device control", w, done).U32(returned).Bytes(output.data(), returned));
}

Outcome<> Server::Control(Session& s, uint32_t number, uint32_t code,
                          const std::vector<uint8_t>& input, uint32_t outLength,
                          std::vector<uint8_t>& output, uint32_t& returned) {
  std::string what = "control code " + Hex(code) + " on handle " + std::to_string(number);
  auto it = s.handles.find(number);
  if (it == s.handles.end()) return Outcome<>::Fail(kErrorInvalidHandle, what + ": it is not open");
  if (outLength > protocol::kMaxControlBuffer)
    return Outcome<>::Fail(kErrorInvalidParameter, what + ": the output buffer is too large");
  OpenHandle& h = it->second;
  // A mounted image is its user's: another user's handle (opened before the
  // mount, or through a name of their own for the device) neither acts on it
  // nor learns about it. The volume manager decides that under the lock of each
  // request, so that a request waiting for a mount is not let at its image.
  const uint32_t uid = s.identity.uid;
  output.resize(outLength);
  auto forward = [&]() {
    return nt::DeviceControl(h.file, code, input.empty() ? nullptr : input.data(),
                             static_cast<uint32_t>(input.size()),
                             output.empty() ? nullptr : output.data(), outLength, &returned);
  };
  auto notAVolume = [&]() -> Outcome<> {
    return Outcome<>::Fail(kErrorInvalidFunction, what + ": the device is not a volume");
  };
  switch (code) {
    case kFsctlLockVolume:
      return h.volume ? volumes_.Lock(*h.volume, h.id, uid) : notAVolume();
    case kFsctlUnlockVolume:
      return h.volume ? volumes_.Unlock(*h.volume, h.id, uid) : notAVolume();
    case kFsctlDismountVolume:
      return h.volume ? volumes_.Dismount(*h.volume, h.id, uid) : notAVolume();
    case kIoctlImageMount:
      if (h.volume == nullptr) return StatusOutcome(forward(), what);
      // An image shows on the drive letter it was mounted through; one that no
      // drive could show is refused. (An image on one of the host's own drives
      // is refused where its file is opened: the host's file-open guard.)
      if (h.letter == 0)
        return Outcome<>::Fail(kErrorInvalidParameter,
                               "cannot mount " + ImageNameOf(input) +
                                   ": the handle was not opened through a drive letter");
      return volumes_.ImageMount(*h.volume, h.letter, s.identity.uid, s.identity.gid, forward);
    case kIoctlImageUnmount: {
      if (h.volume == nullptr) return StatusOutcome(forward(), what);
      std::optional<VolumeManager::Mounted> gone;
      Outcome<> unmounted = volumes_.ImageUnmount(*h.volume, uid, forward, &gone);
      // Another user's image taken away (by root): the letter it was bound to
      // in its user's own map leads nowhere now, and must not keep that user
      // from mounting through it again.
      if (gone && gone->letter != 0)
        dos_.Retire(std::string(1, gone->letter) + ":", h.volume->ntName, gone->uid);
      return unmounted;
    }
    default:
      if (h.volume == nullptr) return StatusOutcome(forward(), what);
      return volumes_.Query(*h.volume, uid, what, forward, [&] {
        std::fill(output.begin(), output.end(), 0);
        returned = 0;
      });
  }
}

bool Server::DoDefine(Session& s, protocol::Reader& r) {
  // Any length the frame holds: the table refuses a name or target too long
  // with an answer, rather than the connection ending.
  uint32_t flags = r.U32();
  std::string name = r.Text(protocol::kMaxPayload);
  bool hasTarget = r.U8() != 0;
  std::string target = r.Text(protocol::kMaxPayload);
  if (!r.Done()) return false;
  protocol::Writer w(protocol::kReply);
  return Reply(s, Answer(s, "define", w, Define(s, flags, name, hasTarget ? &target : nullptr)));
}

namespace {
// The letter of a drive name ("X:" or "x:"), else 0.
char DriveLetterOf(const std::string& name) {
  return name.size() == 2 && name[1] == ':' ? UpperLetter(static_cast<uint8_t>(name[0])) : 0;
}
}  // namespace

std::optional<std::string> Server::Resolve(const std::string& name, uint32_t uid) {
  if (std::optional<std::string> target = dos_.Resolve(name, uid)) return target;
  // A drive that another user's definition shows is there for everyone: its
  // letter leads to its volume, which refuses whom it is not for.
  if (char letter = DriveLetterOf(name))
    if (auto holder = volumes_.HolderOf(letter)) return holder->ntName;
  return std::nullopt;
}

Outcome<> Server::Define(Session& s, uint32_t flags, const std::string& name,
                         const std::string* target) {
  const uint32_t uid = s.identity.uid;
  // Users' definitions are their own, but drives/<letter> is one directory: a
  // letter whose drive another user's volume holds takes no definition of
  // anybody else's, and its drive is removed by nobody else.
  if (char letter = DriveLetterOf(name); letter != 0 && uid != 0) {
    auto holder = volumes_.HolderOf(letter);
    if (holder && holder->owner != uid) {
      std::string what = "cannot define the DOS device " + name;
      if (!(flags & kDddRemoveDefinition))
        return Outcome<>::Fail(kErrorBusy, what + ": drive " + std::string(1, letter) +
                                               ": is in use by another user's volume");
      if (!dos_.DefinedBy(name, uid))
        return Outcome<>::Fail(kErrorAccessDenied,
                               what + ": drive " + std::string(1, letter) + ": is another user's");
    }
  }
  return dos_.Define(flags, name, target, uid);
}

bool Server::DoLogicalDrives(Session& s, protocol::Reader& r) {
  if (!r.Done()) return false;
  protocol::Writer w(protocol::kReply);
  // The user's own letters and root's, and every letter a drive is on.
  uint32_t mask = dos_.DriveMask(s.identity.uid) | volumes_.HeldLetters();
  return Reply(s, Answer(s, "logical drives", w, Outcome<uint32_t>(mask)));
}

Outcome<Volume*> Server::VolumeOfLetter(char letter, uint32_t uid) {
  std::string drive = letter == 0 ? "no drive letter" : "drive " + std::string(1, letter) + ":";
  std::optional<std::string> target;
  if (letter != 0) target = Resolve(std::string(1, letter) + ":", uid);
  if (!target) return Outcome<Volume*>::Fail(kErrorPathNotFound, drive + " is not defined");
  Volume* v = volumes_.Find(*target);
  if (v == nullptr)
    return Outcome<Volume*>::Fail(kErrorPathNotFound, drive + " is not one of the driver's disks");
  return v;
}

bool Server::DoEnter(Session& s, protocol::Reader& r) {
  char letter = UpperLetter(r.U8());
  if (!r.Done()) return false;
  protocol::Writer w(protocol::kReply);
  return Reply(s, Answer(s, "enter", w, Enter(s, letter)));
}

Outcome<std::string> Server::Enter(Session& s, char letter) {
  Outcome<Volume*> v = VolumeOfLetter(letter, s.identity.uid);
  if (!v.ok()) return v.failure();
  return volumes_.Enter(*v.value(), letter, s.identity.uid);
}

bool Server::DoFormat(Session& s, protocol::Reader& r) {
  char letter = UpperLetter(r.U8());
  std::string fileSystem = r.Text(32);
  std::string label = r.Text(1024);
  bool quick = r.U8() != 0;
  uint32_t clusterSize = r.U32();
  if (!r.Done()) return false;
  protocol::Writer w(protocol::kReply);
  return Reply(s, Answer(s, "format", w, Format(s, letter, fileSystem, label, quick, clusterSize)));
}

Outcome<bool> Server::Format(Session& s, char letter, const std::string& fileSystem,
                             const std::string& label, bool quick, uint32_t clusterSize) {
  if (strcasecmp(fileSystem.c_str(), "NTFS") != 0)
    return Outcome<bool>::Fail(kErrorNotSupported, "cannot format with " + fileSystem +
                                                       ": NTFS is the one file system made here");
  Outcome<Volume*> v = VolumeOfLetter(letter, s.identity.uid);
  if (!v.ok()) return v.failure();
  // The format goes on when the client has gone: stopping mkntfs half-way
  // would leave a volume that is neither the old one nor a new one.
  return volumes_.Format(*v.value(), letter, s.identity.uid, quick, clusterSize, label,
                         [&](int percent) {
                           protocol::Writer p(protocol::kProgress);
                           Reply(s, p.U32(static_cast<uint32_t>(percent)));
                         });
}

bool Server::DoSetLabel(Session& s, protocol::Reader& r) {
  char letter = UpperLetter(r.U8());
  std::string label = r.Text(1024);
  if (!r.Done()) return false;
  protocol::Writer w(protocol::kReply);
  return Reply(s, Answer(s, "set label", w, SetLabel(s, letter, label)));
}

Outcome<> Server::SetLabel(Session& s, char letter, const std::string& label) {
  Outcome<Volume*> v = VolumeOfLetter(letter, s.identity.uid);
  if (!v.ok()) return v.failure();
  return volumes_.SetLabel(*v.value(), letter, s.identity.uid, label);
}

}  // namespace halvern::host

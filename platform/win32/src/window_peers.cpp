// The windows of the user's other processes: a listener per process with
// windows, and the client side of FindWindowA and PostMessageA.
//
// Frames: a request is a 32-bit length and that many bytes; the first byte is
// the kind. Find: flags (1: class given, 2: caption given), 16-bit lengths of
// class and caption, their bytes; the answer is the 64-bit handle or 0. Post:
// 64-bit handle, 32-bit message, 64-bit wParam and lParam; the answer is a
// 32-bit Win32 error, 0 once queued. One thread's posts to one window arrive in
// order: each waits for its answer before the next is sent.
#include "window_peers.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session.h"
#include "session_files.h"

namespace halvern::windows {
namespace {

using halvern::win32::SessionDirectory;
using halvern::win32::SessionLock;
using halvern::win32::UserDirectory;

constexpr uint8_t kFind = 1;
constexpr uint8_t kPost = 2;
constexpr uint32_t kLongestRequest = 16384;
constexpr size_t kLongestText = 4096;
constexpr int kAnswerTimeoutMs = 10000;

std::string SocketName(uint32_t number) {
  char name[32];
  snprintf(name, sizeof name, "win-%08x.sock", number);
  return name;
}

bool SameUser(int fd) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
         credentials.uid == geteuid();
}

bool SocketAddress(const std::string& path, sockaddr_un* address) {
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) return false;
  memcpy(address->sun_path, path.data(), path.size());
  return true;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReceiveAll(int fd, void* buffer, size_t length, int timeoutMs) {
  size_t done = 0;
  while (done < length) {
    struct pollfd entry {
      fd, POLLIN, 0
    };
    int r = poll(&entry, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = recv(fd, static_cast<char*>(buffer) + done, length - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

template <class T>
void Put(std::string* out, T value) {
  out->append(reinterpret_cast<const char*>(&value), sizeof value);
}
template <class T>
bool Take(const std::string& in, size_t* at, T* value) {
  if (in.size() - *at < sizeof *value) return false;
  memcpy(value, in.data() + *at, sizeof *value);
  *at += sizeof *value;
  return true;
}

// ---- the listener: answers the user's other processes ----

std::string Answer(const std::string& request) {
  size_t at = 0;
  uint8_t kind = 0;
  if (!Take(request, &at, &kind)) return "";
  std::string answer;
  if (kind == kFind) {
    uint8_t flags = 0;
    uint16_t classLength = 0, captionLength = 0;
    if (!Take(request, &at, &flags) || !Take(request, &at, &classLength) ||
        !Take(request, &at, &captionLength) ||
        request.size() - at != static_cast<size_t>(classLength) + captionLength)
      return "";
    std::string className = request.substr(at, classLength);
    std::string caption = request.substr(at + classLength, captionLength);
    // A NUL inside would end the name early on the asking side too.
    if (className.find('\0') != std::string::npos || caption.find('\0') != std::string::npos)
      return "";
    HWND found = FindLocalWindow((flags & 1) ? className.c_str() : nullptr,
                                 (flags & 2) ? caption.c_str() : nullptr);
    Put<uint64_t>(&answer, reinterpret_cast<uintptr_t>(found));
  } else if (kind == kPost) {
    uint64_t handle = 0, wParam = 0, lParam = 0;
    uint32_t message = 0;
    if (!Take(request, &at, &handle) || !Take(request, &at, &message) ||
        !Take(request, &at, &wParam) || !Take(request, &at, &lParam) || at != request.size())
      return "";
    DWORD error = PostLocalWindow(reinterpret_cast<HWND>(static_cast<uintptr_t>(handle)), message,
                                  static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam));
    Put<uint32_t>(&answer, error);
  }
  return answer;
}

void Listen(int listener) {
  struct Client {
    int fd;
    std::string pending;
  };
  std::vector<Client> clients;
  for (;;) {
    std::vector<pollfd> entries;
    entries.push_back({listener, POLLIN, 0});
    for (const Client& c : clients) entries.push_back({c.fd, POLLIN, 0});
    if (poll(entries.data(), entries.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::vector<Client> kept;
    for (size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      bool keep = true;
      if (entries[i + 1].revents != 0) {
        char buffer[4096];
        ssize_t n = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
          c.pending.append(buffer, static_cast<size_t>(n));
          while (keep && c.pending.size() >= 4) {
            uint32_t length = 0;
            memcpy(&length, c.pending.data(), 4);
            if (length == 0 || length > kLongestRequest)
              keep = false;
            else if (c.pending.size() < 4 + static_cast<size_t>(length))
              break;
            else {
              std::string answer = Answer(c.pending.substr(4, length));
              c.pending.erase(0, 4 + static_cast<size_t>(length));
              // A client that does not read its answers is dropped.
              if (answer.empty() ||
                  send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
                      static_cast<ssize_t>(answer.size()))
                keep = false;
            }
          }
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          keep = false;
        }
      }
      if (keep)
        kept.push_back(std::move(c));
      else
        close(c.fd);
    }
    clients = std::move(kept);
    if (entries[0].revents & POLLIN) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        // Only the user's own processes may look for or post to its windows.
        if (SameUser(fd))
          clients.push_back({fd, ""});
        else
          close(fd);
      }
    }
  }
}

struct Publication {
  std::mutex lock;
  pid_t pid = 0;  // the process the number belongs to; a forked child gets its own
  uint32_t number = 0;
  int numberLock = -1;  // held while the process lives, so the number is not handed out again
  std::string directory;
};

Publication& ThePublication() {
  static auto* publication = new Publication;
  return *publication;
}

// Hands out the next process number of the session that no living process
// holds: numbers wrap within the handle's 15 bits, and each number's lock file
// stays locked while its process lives (the kernel drops it when it dies).
uint32_t NextNumber(int directory, int* numberLock) {
  SessionLock lock(directory, "windows.lock");
  if (!lock.ok()) return 0;
  uint32_t last = 0;
  int fd = openat(directory, "windows.last", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return 0;
  char text[32] = {};
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n > 0) last = static_cast<uint32_t>(strtoul(text, nullptr, 10));
  uint32_t next = 0;
  for (uint32_t tries = 0; tries < kLastProcessNumber && next == 0; ++tries) {
    uint32_t candidate = last % kLastProcessNumber + 1;
    last = candidate;
    char name[32];
    snprintf(name, sizeof name, "number-%04x.lock", candidate);
    int held = openat(directory, name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (held < 0) break;
    if (flock(held, LOCK_EX | LOCK_NB) != 0) {
      close(held);
      continue;
    }
    *numberLock = held;
    next = candidate;
  }
  if (next != 0) {
    int length = snprintf(text, sizeof text, "%u\n", next);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(length), 0) != length) {
      close(*numberLock);
      *numberLock = -1;
      next = 0;
    }
  }
  close(fd);
  return next;
}

// Binds and starts the listener; false when it cannot.
bool StartListener(const std::string& directory, uint32_t number) {
  std::string final = directory + "/" + SocketName(number);
  std::string temporary = final + ".new";
  sockaddr_un address;
  if (!SocketAddress(final, &address) || !SocketAddress(temporary, &address)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  unlink(temporary.c_str());
  // Bound and listening under a temporary name first: a finder that meets the
  // final name can connect, and one that is refused there may remove it.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0 ||
      rename(temporary.c_str(), final.c_str()) != 0) {
    unlink(temporary.c_str());
    close(fd);
    return false;
  }
  std::thread(Listen, fd).detach();
  return true;
}

// ---- the client side ----

struct Connections {
  std::mutex lock;
  pid_t pid = 0;
  std::map<uint32_t, int> byNumber;
};

Connections& TheConnections() {
  static auto* connections = new Connections;
  return *connections;
}

// Connects to a process of the session; -1 with refused set when nobody listens
// there any more.
int Connect(const std::string& directory, uint32_t number, bool* refused) {
  *refused = false;
  sockaddr_un address;
  if (!SocketAddress(directory + "/" + SocketName(number), &address)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int r;
  do r = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    *refused = errno == ECONNREFUSED;
    close(fd);
    return -1;
  }
  if (!SameUser(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends a request to a process and reads a fixed-size answer. The connection
// is kept for the next request; one that has broken is made again once.
bool Ask(const std::string& directory, uint32_t number, const std::string& body, void* answer,
         size_t answerSize, bool* gone) {
  *gone = false;
  Connections& connections = TheConnections();
  std::lock_guard<std::mutex> guard(connections.lock);
  if (connections.pid != getpid()) {
    // A forked child must not share its parent's conversations.
    for (auto& [n, fd] : connections.byNumber) close(fd);
    connections.byNumber.clear();
    connections.pid = getpid();
  }
  std::string frame;
  Put<uint32_t>(&frame, static_cast<uint32_t>(body.size()));
  frame += body;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto it = connections.byNumber.find(number);
    int fd = -1;
    if (it != connections.byNumber.end()) {
      fd = it->second;
    } else {
      bool refused = false;
      fd = Connect(directory, number, &refused);
      if (fd < 0) {
        *gone = refused;
        return false;
      }
      connections.byNumber[number] = fd;
    }
    if (SendAll(fd, frame) && ReceiveAll(fd, answer, answerSize, kAnswerTimeoutMs)) return true;
    close(fd);
    connections.byNumber.erase(number);
  }
  return false;
}

std::string CurrentDirectory() {
  std::string path;
  unsigned long error = 0;
  if (SessionDirectory(&path, &error) < 0) return "";
  return path;
}

}  // namespace

uint32_t PublishedProcessNumber() {
  Publication& publication = ThePublication();
  std::lock_guard<std::mutex> guard(publication.lock);
  if (publication.pid != getpid()) {
    // First use, or a forked child: it has windows of its own.
    publication.pid = getpid();
    publication.number = 0;
    publication.directory.clear();
    // A forked child's copy of its parent's lock: the parent still holds it.
    if (publication.numberLock >= 0) close(publication.numberLock);
    publication.numberLock = -1;
    int user = UserDirectory(nullptr);
    publication.number = user >= 0 ? NextNumber(user, &publication.numberLock) : 0;
  }
  if (publication.number == 0) return 0;
  // Listening in the session the process is in now; a process whose session
  // has moved (a test on a new private root) listens in the new one as well,
  // with the same number, which the user's directory keeps unique.
  std::string path;
  unsigned long error = 0;
  if (SessionDirectory(&path, &error) >= 0 && path != publication.directory &&
      StartListener(path, publication.number))
    publication.directory = path;
  return publication.number;
}

uint32_t CurrentProcessNumber() {
  Publication& publication = ThePublication();
  std::lock_guard<std::mutex> guard(publication.lock);
  return publication.pid == getpid() ? publication.number : 0;
}

HWND FindInOtherProcesses(const char* className, const char* caption) {
  std::string directory = CurrentDirectory();
  if (directory.empty()) return nullptr;
  size_t classLength = className ? strlen(className) : 0;
  size_t captionLength = caption ? strlen(caption) : 0;
  if (classLength > kLongestText || captionLength > kLongestText) return nullptr;
  std::vector<uint32_t> numbers;
  if (DIR* dir = opendir(directory.c_str())) {
    while (dirent* entry = readdir(dir)) {
      unsigned number = 0;
      char tail[8] = {};
      if (sscanf(entry->d_name, "win-%8x.%5s", &number, tail) == 2 && strcmp(tail, "sock") == 0 &&
          number != 0)
        numbers.push_back(number);
    }
    closedir(dir);
  }
  std::sort(numbers.rbegin(), numbers.rend());
  const uint32_t own = CurrentProcessNumber();
  std::string body;
  Put<uint8_t>(&body, kFind);
  Put<uint8_t>(&body, static_cast<uint8_t>((className ? 1 : 0) | (caption ? 2 : 0)));
  Put<uint16_t>(&body, static_cast<uint16_t>(classLength));
  Put<uint16_t>(&body, static_cast<uint16_t>(captionLength));
  if (className) body.append(className, classLength);
  if (caption) body.append(caption, captionLength);
  for (uint32_t number : numbers) {
    if (number == own) continue;
    uint64_t found = 0;
    bool gone = false;
    if (Ask(directory, number, body, &found, sizeof found, &gone)) {
      // The answer must be a window of that process.
      if (found != 0 && ProcessNumberOf(static_cast<uintptr_t>(found)) == number)
        return reinterpret_cast<HWND>(static_cast<uintptr_t>(found));
    } else if (gone) {
      // Its process has ended: clear the name away.
      unlink((directory + "/" + SocketName(number)).c_str());
    }
  }
  return nullptr;
}

DWORD PostToOtherProcess(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  std::string directory = CurrentDirectory();
  if (directory.empty()) return ERROR_INVALID_WINDOW_HANDLE;
  uint64_t handle = reinterpret_cast<uintptr_t>(window);
  std::string body;
  Put<uint8_t>(&body, kPost);
  Put<uint64_t>(&body, handle);
  Put<uint32_t>(&body, message);
  Put<uint64_t>(&body, static_cast<uint64_t>(wParam));
  Put<uint64_t>(&body, static_cast<uint64_t>(lParam));
  uint32_t error = 0;
  bool gone = false;  // a process that has ended has no windows
  if (Ask(directory, ProcessNumberOf(static_cast<uintptr_t>(handle)), body, &error, sizeof error,
          &gone))
    return error;
  return ERROR_INVALID_WINDOW_HANDLE;
}

}  // namespace halvern::windows

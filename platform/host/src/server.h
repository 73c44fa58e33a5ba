#pragma once
// The host's socket service: clients connect to a Unix SOCK_SEQPACKET socket and
// send the requests of halvern/host_protocol.h. Each connection is served on its
// own thread, which takes the client's identity (SO_PEERCRED, SO_PEERGROUPS) as
// the identity of the requests it sends to the driver. A malformed or oversized
// frame ends that connection only; an ended connection has its handles closed
// and the volume lock it held released.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dos_devices.h"
#include "halvern/host_protocol.h"
#include "outcome.h"
#include "volumes.h"

namespace halvern::host {

class Server {
 public:
  Server(VolumeManager& volumes, DosDeviceTable& dosDevices)
      : volumes_(volumes), dos_(dosDevices) {}
  ~Server();

  // Creates the socket at `path`: 0660 root:halvern when the group exists, else 0600.
  Outcome<> Listen(const std::string& path);
  // Stops accepting, ends every connection (closing its handles) and removes the socket.
  void Stop();
  // Serves a client already connected on `fd` (SOCK_SEQPACKET) as `identity`, on
  // the calling thread, until it disconnects or breaks the protocol; closes fd.
  // A connection as Listen serves it, without the listening socket (fuzzing).
  void ServeClient(int fd, const nt::Identity& identity);

 private:
  struct Session;
  struct OpenHandle {
    HandleId id;
    nt::OpenFile* file;
    Volume* volume;  // null for a device that is not one of the driver's disks
    char letter;     // the drive letter it was opened through, or 0
  };

  // Counts a new connection of `uid`, or refuses it (with a log line) past the
  // bounds; Release uncounts one. sessionsLock_ guards both counts.
  bool Admit(uid_t uid, pid_t pid);
  void Release(uid_t uid);  // sessionsLock_ held
  void AcceptLoop();
  void Serve(std::shared_ptr<Session> session);
  // One request; false ends the connection (malformed frame or lost peer).
  bool Handle(Session& s, const uint8_t* frame, size_t length);
  bool Reply(Session& s, protocol::Writer& w);
  // Puts the outcome of the client's request into the reply: the one place
  // where a request's failure is logged, with the request's name.
  template <typename T>
  static protocol::Writer& Answer(const Session& s, const char* request, protocol::Writer& w,
                                  const Outcome<T>& outcome);

  // Each Do* reads its request (false: malformed) and answers the outcome of
  // the request's work below.
  bool DoOpen(Session& s, protocol::Reader& r);
  bool DoClose(Session& s, protocol::Reader& r);
  bool DoDeviceControl(Session& s, protocol::Reader& r);
  bool DoDefine(Session& s, protocol::Reader& r);
  bool DoLogicalDrives(Session& s, protocol::Reader& r);
  bool DoEnter(Session& s, protocol::Reader& r);
  bool DoFormat(Session& s, protocol::Reader& r);
  bool DoSetLabel(Session& s, protocol::Reader& r);

  // The client's number for its new handle.
  Outcome<uint32_t> Open(Session& s, uint32_t access, uint32_t share, const std::string& name);
  Outcome<> Close(Session& s, uint32_t number);
  // `output` is the driver's output buffer, `returned` how much of it it filled:
  // they go back to the client whatever the outcome.
  Outcome<> Control(Session& s, uint32_t number, uint32_t code, const std::vector<uint8_t>& input,
                    uint32_t outLength, std::vector<uint8_t>& output, uint32_t& returned);
  Outcome<> Define(Session& s, uint32_t flags, const std::string& name, const std::string* target);
  Outcome<std::string> Enter(Session& s, char letter);
  Outcome<bool> Format(Session& s, char letter, const std::string& fileSystem,
                       const std::string& label, bool quick, uint32_t clusterSize);
  Outcome<> SetLabel(Session& s, char letter, const std::string& label);

  void CloseHandle(OpenHandle& h);
  // The target of a DOS device name as `uid` sees it: its own definitions and
  // root's, then the volume that holds a drive letter.
  std::optional<std::string> Resolve(const std::string& name, uint32_t uid);
  // The volume that drive `letter` is bound to for `uid`.
  Outcome<Volume*> VolumeOfLetter(char letter, uint32_t uid);

  VolumeManager& volumes_;
  DosDeviceTable& dos_;
  int listenFd_ = -1;
  std::string path_;
  std::thread acceptThread_;
  std::atomic<bool> stopping_{false};
  std::atomic<HandleId> nextHandleId_{1};
  std::mutex sessionsLock_;
  std::list<std::shared_ptr<Session>> sessions_;
  struct Connections {
    int open = 0;
    uint64_t refused = 0;  // since the user's last connection ended
  };
  std::map<uid_t, Connections> connections_;
  int totalConnections_ = 0;
  // Connections being served, so that Stop can wait for the last one.
  std::mutex activeLock_;
  std::condition_variable activeChanged_;
  int activeSessions_ = 0;
};

}  // namespace halvern::host

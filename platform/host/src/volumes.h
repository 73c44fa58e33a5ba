#pragma once
// The driver's disk devices as volumes: which client handles are open on each,
// the volume lock, and the NTFS file system shown on a drive letter (a loop
// device over the device's file, mounted with ntfs-3g as the user who mounted the
// image). Also formatting (mkntfs) and labelling (ntfslabel).
//
// Locking: each volume's `op` mutex serialises the changes of its file system
// (mount, unmount, lock, format); the manager's `lock_` guards the handle lists
// and is held only briefly. `op` is always taken before `lock_`, and neither is
// held by anything the device files' I/O needs, so a file system that reads
// through them never waits on a client's request.
#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "halvern/nt_host.h"
#include "outcome.h"
#include "system.h"

namespace halvern::host {

using HandleId = uint64_t;

// A driver request's status as an outcome: good for a success (or informational)
// status, else its Win32 error with `what` and the status in the message.
Outcome<> StatusOutcome(nt::Status status, const std::string& what);

struct Volume {
  std::string name;                  // "Halvern0"
  std::string ntName;                // "\\Device\\Halvern\\Halvern0"
  nt::OpenFile* internal = nullptr;  // the host's own handle: device-file I/O and queries

  std::mutex op;
  // Guarded by the manager's lock_.
  struct ClientHandle {
    HandleId id;
    uint32_t access;
    uint32_t share;
    int connection;  // the client's socket, open while the handle is
    uint32_t uid;    // the client's user
  };
  std::vector<ClientHandle> handles;
  HandleId lockedBy = 0;
  uint32_t lockedUid = 0;  // the user of the lock's handle
  // Guarded by lock_: counts the images mounted and unmounted, so that a request
  // answered without op can tell whether the image it was let at is still there.
  uint64_t imageEpoch = 0;
  // Guarded by op; changed with the manager's lock_ held as well, so that
  // MayUse can read them without waiting for a long operation.
  bool ownerKnown = false;
  uint32_t ownerUid = 0;
  uint32_t ownerGid = 0;
  char letter = 0;  // the letter its image was mounted through
  // Guarded by lock_: the letter of a mount request under way, and its user.
  char mountingLetter = 0;
  uint32_t mountingUid = 0;
  LoopDevice loop;
  pid_t fsPid = -1;  // ntfs-3g serving the drive
  // Nonzero while the file system is at drives/<letter> (or being mounted
  // there). Guarded by op, changed with lock_ held as well.
  char mountedLetter = 0;
};

class VolumeManager {
 public:
  // Opens the host's own handle on each device.
  Outcome<> Start(const std::vector<std::string>& deviceNames);
  // Unmounts every drive, detaches the loop devices, closes the images and the
  // host's handles. No written data is lost: each ntfs-3g ends after its flush.
  void Shutdown();

  const std::vector<std::unique_ptr<Volume>>& volumes() const { return volumes_; }
  Volume* Find(const std::string& ntName);
  Volume* FindByName(const std::string& name);

  // The device's size in bytes, or -1 when it holds no image.
  int64_t Length(Volume& v);

  // A client handle opened on / closed from the volume. Opening fails while the
  // volume holds another user's image or is locked (access denied) or against
  // the share modes of the handles already open (sharing violation). Closing the
  // lock holder unlocks.
  Outcome<> AddHandle(Volume& v, HandleId id, uint32_t access, uint32_t share, int connection,
                      uint32_t uid);
  void RemoveHandle(Volume& v, HandleId id);

  // The volume whose drive letter `letter` is: the one whose image was mounted
  // through it or whose file system is there, or whose mount request through
  // it is under way. drives/<letter> is one directory, so such a letter is in
  // use for every user. Nothing when no volume holds the letter.
  struct LetterHolder {
    uint32_t owner;      // the user of its image
    std::string ntName;  // the volume's device
  };
  std::optional<LetterHolder> HolderOf(char letter);
  // Bit n set: the letter 'A' + n is held by a volume.
  uint32_t HeldLetters();

  // Whether `uid` may act on the volume or learn about its image: root, the user
  // who mounted the image, or anyone while it holds none and no other user's
  // mount is under way. Only a decision taken under the lock of the request it
  // allows holds: the requests below that take `uid` decide for themselves.
  bool MayUse(Volume& v, uint32_t uid);

  // FSCTL_LOCK_VOLUME / FSCTL_UNLOCK_VOLUME / FSCTL_DISMOUNT_VOLUME of `uid`'s
  // handle `id`. A user other than root locks only a volume that holds an image
  // of the user's own, and the lock binds others only while it does.
  Outcome<> Lock(Volume& v, HandleId id, uint32_t uid);
  Outcome<> Unlock(Volume& v, HandleId id, uint32_t uid);
  Outcome<> Dismount(Volume& v, HandleId id, uint32_t uid);
  // A request of `uid` that the driver answers at once (a query of the image or
  // of the disk), sent by `forward`. Refused when `uid` may not use the volume,
  // before or after it was sent: an image mounted meanwhile is not answered
  // about, and `withdraw` takes back what the driver wrote.
  Outcome<> Query(Volume& v, uint32_t uid, const std::string& what,
                  const std::function<nt::Status()>& forward,
                  const std::function<void()>& withdraw);

  // The driver's mount and unmount requests, sent by `forward`, which answers the
  // request's status; a status that fails the request fails the outcome with its
  // Win32 error. A successful mount shows the volume's file system on `letter`
  // as the user `uid`/`gid`; an unmount first takes the file system off. A
  // mount through a letter that another volume holds is refused (busy) before
  // the request is sent. An unmount by `uid`, who must be allowed to use the
  // volume; when the image was another user's, `gone` (when set) is told whose
  // it was and through which letter it was mounted.
  struct Mounted {
    uint32_t uid;
    char letter;
  };
  Outcome<> ImageMount(Volume& v, char letter, uint32_t uid, uint32_t gid,
                       const std::function<nt::Status()>& forward);
  Outcome<> ImageUnmount(Volume& v, uint32_t uid, const std::function<nt::Status()>& forward,
                         std::optional<Mounted>* gone = nullptr);

  // Mounts the file system on demand for `uid`; its mount point.
  Outcome<std::string> Enter(Volume& v, char letter, uint32_t uid);
  // mkntfs on the volume, each percentage passed to `progress`. The value: whether
  // mkntfs made the file system (false when it ended with an error, which the
  // client learns as a format that did not succeed rather than as a failure of
  // the request).
  Outcome<bool> Format(Volume& v, char letter, uint32_t requesterUid, bool quick,
                       uint32_t clusterSize, const std::string& label,
                       const std::function<void(int)>& progress);
  Outcome<> SetLabel(Volume& v, char letter, uint32_t requesterUid, const std::string& label);

  // The mount point of drive `letter`, "" when no file system is shown there.
  // Safe from any thread, takes no lock that a request holds.
  std::string MountPointOf(char letter) const;

 private:
  bool HasNtfs(Volume& v);
  // Whether a volume other than `v` holds `letter` (lock_ held).
  bool HeldByOther(const Volume& v, char letter) const;
  // Claims the letter for v's file system and mounts it; refused (busy) when
  // another volume holds the letter.
  Outcome<> MountFs(Volume& v, char letter);         // op held
  Outcome<> MountClaimedFs(Volume& v, char letter);  // op held, letter claimed
  Outcome<> UnmountFs(Volume& v, bool force);        // op held
  void TryMount(Volume& v);                          // op not held
  bool IsLocked(Volume& v);
  // Whether the volume's lock keeps others out: a lock of root's always, a
  // user's while the volume holds that user's image (lock_ held).
  static bool LockBinds(const Volume& v);
  static bool MayUseLocked(const Volume& v, uint32_t uid);  // lock_ held
  // Whether handles other than `except` are open on the volume, once the handles
  // of clients that have already gone are closed (lock_ held through `lock`).
  // Another user's handle, opened while the volume held no image, can do nothing
  // with the image now there and does not count: it cannot keep its user from
  // locking or formatting it.
  bool OthersOpen(Volume& v, HandleId except, std::unique_lock<std::mutex>& lock);

  std::mutex lock_;
  std::condition_variable handlesClosed_;
  std::vector<std::unique_ptr<Volume>> volumes_;
  std::array<std::atomic<bool>, 26> mountedLetters_{};
};

}  // namespace halvern::host

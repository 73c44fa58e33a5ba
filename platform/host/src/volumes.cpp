/*
 * Tracks, for each driver device, who owns the image it holds, which drive letter it shows, the
 * clients' handles and lock, and the ntfs-3g file system over a loop device on the image file. Two
 * mutexes work together: lock_ guards the state that all volumes share (handles, owners, letters,
 * locks), while each volume's op serialises its slow steps (mounting, unmounting, formatting);
 * where both are held, op is taken first. A letter is held first through mountingLetter while the
 * driver opens an image, then through letter once the owner is known, and through mountedLetter
 * while ntfs-3g serves the drive. Holds covers all three, so two volumes cannot claim one letter.
 * TryMount runs after each event that could let a drive show: an image mounted, a lock released.
 */
#include "volumes.h"

#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "halvern/access_rights.h"
#include "halvern/posix_calls.h"
#include "halvern/codes.h"
#include "halvern/control_codes.h"
#include "halvern/system_root.h"
#include "image_control.h"
#include "log.h"

namespace halvern::host {
namespace {

// The FILE_SHARE_READ and FILE_SHARE_WRITE bits, the only share bits AddHandle checks.
constexpr uint32_t kFileShareRead = 0x1;
constexpr uint32_t kFileShareWrite = 0x2;

// 30 s for ntfs-3g to show its mount; 120 s for it to end after an unmount.
constexpr int kMountWaitMs = 30000;
constexpr int kFsExitWaitMs = 120000;

// 'E' gives DrivesDirectory() + "/E".
std::string DrivePath(char letter) { return DrivesDirectory() + "/" + std::string(1, letter); }

// For share checks, execute counts as reading and append counts as writing.
bool WantsRead(uint32_t access) { return access & (FILE_READ_DATA | FILE_EXECUTE); }
bool WantsWrite(uint32_t access) { return access & (FILE_WRITE_DATA | FILE_APPEND_DATA); }

// A volume holds a letter it was mounted through, whose drive it shows, or that
// a mount under way has claimed.
bool HeldSettled(const Volume& w, char letter) {
  // A letter recorded from an image counts only while ownerKnown: after ImageUnmount, letter keeps
  // its value but is no longer held.
  return (w.ownerKnown && w.letter == letter) || w.mountedLetter == letter;
}
bool Holds(const Volume& w, char letter) {
  return HeldSettled(w, letter) || w.mountingLetter == letter;
}

}  // namespace

Outcome<> StatusOutcome(nt::Status status, const std::string& what) {
  // Zero or positive statuses pass. A negative one fails with its Win32 code, and the status
  // appears in the message as eight hex digits.
  if (status >= 0) return Outcome<>::Ok();
  char number[16];
  snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(status));
  return Outcome<>::Fail(nt::StatusToWin32Error(status), what + ": status " + number);
}

Outcome<> VolumeManager::Start(const std::vector<std::string>& deviceNames) {
  for (const std::string& name : deviceNames) {
    // Each device gets an internal handle with read, write and SYNCHRONIZE access; the first
    // device that cannot be opened fails Start, and the ones opened before it stay in volumes_.
    auto v = std::make_unique<Volume>();
    v->name = name;
    v->ntName = "\\Device\\Halvern\\" + name;
    nt::Status s =
        nt::Open(v->ntName, FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE, &v->internal);
    if (s < 0) return Outcome<>::Fail(nt::StatusToWin32Error(s), "cannot open device " + v->ntName);
    volumes_.push_back(std::move(v));
  }
  return Outcome<>::Ok();
}

// For each volume, under its op: a shown drive is unmounted with force, the loop device is
// detached, a loaded image (Length readable) is unmounted in the driver, and the internal handle
// is closed.
void VolumeManager::Shutdown() {
  for (auto& v : volumes_) {
    std::lock_guard<std::mutex> op(v->op);
    if (v->mountedLetter != 0) {
      Outcome<> o = UnmountFs(*v, true);
      if (!o.ok()) HLOG_ERROR("%s", o.message().c_str());
    }
    v->loop.Detach();
    // A volume already shut down has a null internal handle and skips the driver calls.
    if (v->internal == nullptr) continue;
    if (Length(*v) >= 0) {
      uint32_t returned = 0;
      nt::Status s =
          nt::DeviceControl(v->internal, kIoctlImageUnmount, nullptr, 0, nullptr, 0, &returned);
      if (s < 0)
        HLOG_ERROR("cannot close the image of %s: status 0x%08X", v->name.c_str(),
                   static_cast<unsigned>(s));
      else
        HLOG_INFO("closed the image of %s", v->name.c_str());
    }
    nt::Close(v->internal);
    v->internal = nullptr;
  }
}

Volume* VolumeManager::Find(const std::string& ntName) {
  // Case-insensitive, as NT names are matched; FindByName compares exactly.
  for (auto& v : volumes_)
    if (strcasecmp(v->ntName.c_str(), ntName.c_str()) == 0) return v.get();
  return nullptr;
}

Volume* VolumeManager::FindByName(const std::string& name) {
  for (auto& v : volumes_)
    if (v->name == name) return v.get();
  return nullptr;
}

int64_t VolumeManager::Length(Volume& v) {
  // -1 stands for no image: no handle, a failed query, or an answer shorter than eight bytes.
  if (v.internal == nullptr) return -1;
  int64_t length = 0;
  uint32_t returned = 0;
  nt::Status s = nt::DeviceControl(v.internal, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length,
                                   sizeof length, &returned);
  if (s < 0 || returned < sizeof length) return -1;
  return length;
}

bool VolumeManager::HasNtfs(Volume& v) {
  // thread_local keeps concurrent callers' buffers apart; only the first 512 bytes are read, from
  // offset 0, into a 4096-byte aligned buffer.
  alignas(4096) static thread_local uint8_t sector[4096];
  uint32_t transferred = 0;
  nt::Status s = nt::Read(v.internal, sector, 512, 0, &transferred);
  // An NTFS boot sector carries "NTFS" and four blanks at offset 3; 11 bytes are the least that
  // reach the end of that field.
  return s >= 0 && transferred >= 11 && memcmp(sector + 3, "NTFS    ", 8) == 0;
}

// Called with lock_ held; the asking volume itself never counts as a holder.
bool VolumeManager::HeldByOther(const Volume& v, char letter) const {
  for (const auto& w : volumes_)
    if (w.get() != &v && Holds(*w, letter)) return true;
  return false;
}

std::optional<VolumeManager::LetterHolder> VolumeManager::HolderOf(char letter) {
  // Lowercase letters are folded to uppercase; anything outside A–Z has no holder.
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return std::nullopt;
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& w : volumes_) {
    if (!Holds(*w, letter)) continue;
    // A letter held only by a mount under way answers mountingUid; a settled one answers the
    // owner, or 0 when the drive shows without a known owner.
    uint32_t uid = !HeldSettled(*w, letter) ? w->mountingUid : w->ownerKnown ? w->ownerUid : 0;
    return LetterHolder{uid, w->ntName};
  }
  return std::nullopt;
}

uint32_t VolumeManager::HeldLetters() {
  std::lock_guard<std::mutex> guard(lock_);
  uint32_t mask = 0;
  for (const auto& w : volumes_) {
    // Each of the three letters a volume can hold sets its bit, e.g. 'C' sets bit 2 (mask 0x4);
    // '\0' sets none.
    for (char letter : {w->ownerKnown ? w->letter : '\0', w->mountedLetter, w->mountingLetter})
      if (letter >= 'A' && letter <= 'Z') mask |= 1u << (letter - 'A');
  }
  return mask;
}

bool VolumeManager::MayUseLocked(const Volume& v, uint32_t uid) {
  // Root may use any volume; when the owner is known, only the owner may; otherwise anyone may,
  // unless a mount under way by another uid has claimed the volume.
  if (uid == 0) return true;
  if (v.ownerKnown) return v.ownerUid == uid;
  // The driver may show the image of a mount under way before it is answered.
  return v.mountingLetter == 0 || v.mountingUid == uid;
}

bool VolumeManager::MayUse(Volume& v, uint32_t uid) {
  std::lock_guard<std::mutex> guard(lock_);
  return MayUseLocked(v, uid);
}

bool VolumeManager::LockBinds(const Volume& v) {
  // A lock binds while a handle holds it and either root took it or its taker still owns the
  // image. Once that image is gone, LockBinds is false even though lockedBy is still set.
  return v.lockedBy != 0 && (v.lockedUid == 0 || (v.ownerKnown && v.ownerUid == v.lockedUid));
}

bool VolumeManager::IsLocked(Volume& v) {
  std::lock_guard<std::mutex> guard(lock_);
  return LockBinds(v);
}

Outcome<> VolumeManager::AddHandle(Volume& v, HandleId id, uint32_t access, uint32_t share,
                                   int connection, uint32_t uid) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!MayUseLocked(v, uid))
    return Outcome<>::Fail(kErrorAccessDenied,
                           "cannot open " + v.name + ": its image is another user's");
  // A locked volume accepts no new handle, not even one from the lock's own user.
  if (LockBinds(v))
    return Outcome<>::Fail(kErrorAccessDenied, "cannot open " + v.name + ": it is locked");
  // Each open handle is checked both ways: the new access against the old share, and the old
  // access against the new share. A handle open for reading with share 0 refuses any new reader.
  for (const Volume::ClientHandle& h : v.handles) {
    bool conflict = (WantsRead(access) && !(h.share & kFileShareRead)) ||
                    (WantsWrite(access) && !(h.share & kFileShareWrite)) ||
                    (WantsRead(h.access) && !(share & kFileShareRead)) ||
                    (WantsWrite(h.access) && !(share & kFileShareWrite));
    if (conflict)
      return Outcome<>::Fail(
          kErrorSharingViolation,
          "cannot open " + v.name + ": a handle open on it does not share the access");
  }
  // The connection descriptor is kept so that OthersOpen can poll it for a peer that has gone.
  v.handles.push_back({id, access, share, connection, uid});
  return Outcome<>::Ok();
}

void VolumeManager::RemoveHandle(Volume& v, HandleId id) {
  bool wasLocked = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    v.handles.erase(std::remove_if(v.handles.begin(), v.handles.end(),
                                   [id](const Volume::ClientHandle& h) { return h.id == id; }),
                    v.handles.end());
    // Closing the handle that holds the lock releases the lock, and the drive may then mount
    // again.
    if (v.lockedBy == id) {
      v.lockedBy = 0;
      wasLocked = true;
    }
  }
  // Wakes an OthersOpen waiting in Lock or Format.
  handlesClosed_.notify_all();
  // TryMount takes op itself, so it runs only after lock_ is released.
  if (wasLocked) TryMount(v);
}

// Called with lock_ held through lock; the wait below releases it while handles close.
bool VolumeManager::OthersOpen(Volume& v, HandleId except, std::unique_lock<std::mutex>& lock) {
  // A client whose process has ended has its handles closed by its connection's
  // thread a moment later; as on Windows, they count as closed already.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    bool open = false, closing = false;
    for (const Volume::ClientHandle& h : v.handles) {
      if (h.id == except) continue;
      // When the owner is known, other users' handles are ignored; root's handles still count.
      if (v.ownerKnown && h.uid != 0 && h.uid != v.ownerUid) continue;
      // A zero-timeout poll for hang-up: a handle whose connection's peer has gone counts as
      // closing, not open.
      pollfd p{h.connection, POLLRDHUP, 0};
      if (poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
        closing = true;
      else
        open = true;
    }
    // Any live handle answers true at once, and no handles at all answer false. With only closing
    // handles it waits for RemoveHandle's notify and checks again, up to 5 s overall; a timeout
    // counts them as still open.
    if (open) return true;
    if (!closing) return false;
    if (handlesClosed_.wait_until(lock, deadline) == std::cv_status::timeout) return true;
  }
}

// Under op and lock_ the lock is checked and taken; then, outside lock_, the drive is unmounted
// without force and the loop device is detached, so no file system works on the disk while the
// lock holds.
Outcome<> VolumeManager::Lock(Volume& v, HandleId id, uint32_t uid) {
  std::lock_guard<std::mutex> op(v.op);
  {
    std::unique_lock<std::mutex> guard(lock_);
    if (!MayUseLocked(v, uid))
      return Outcome<>::Fail(kErrorAccessDenied,
                             "cannot lock " + v.name + ": its image is another user's");
    // A lock keeps everybody else from the device: a user takes it only on an
    // image of their own, never on a device that others could mount on.
    if (uid != 0 && !(v.ownerKnown && v.ownerUid == uid))
      return Outcome<>::Fail(kErrorAccessDenied,
                             "cannot lock " + v.name + ": it holds no image of the user's");
    if (LockBinds(v))
      return Outcome<>::Fail(kErrorAccessDenied,
                             "cannot lock " + v.name + ": it is locked already");
    // The locking handle itself is excluded by its id.
    if (OthersOpen(v, id, guard))
      return Outcome<>::Fail(kErrorAccessDenied,
                             "cannot lock " + v.name + ": other handles are open on it");
    // A lock that no longer binds (its user's image has gone) gives way.
    v.lockedBy = id;
    v.lockedUid = uid;
  }
  // A busy drive fails the lock, which is then given back.
  if (v.mountedLetter != 0) {
    Outcome<> o = UnmountFs(v, false);
    if (!o.ok()) {
      std::lock_guard<std::mutex> guard(lock_);
      // Clearing lockedBy alone is enough to make LockBinds false again.
      v.lockedBy = 0;
      return o.failure();
    }
  }
  v.loop.Detach();
  return Outcome<>::Ok();
}

Outcome<> VolumeManager::Unlock(Volume& v, HandleId id, uint32_t uid) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!MayUseLocked(v, uid))
      return Outcome<>::Fail(kErrorAccessDenied,
                             "cannot unlock " + v.name + ": its image is another user's");
    if (v.lockedBy != id)
      return Outcome<>::Fail(kErrorNotLocked,
                             "cannot unlock " + v.name + ": the handle does not hold its lock");
    v.lockedBy = 0;
  }
  TryMount(v);
  return Outcome<>::Ok();
}

Outcome<> VolumeManager::Dismount(Volume& v, HandleId, uint32_t uid) {
  std::lock_guard<std::mutex> op(v.op);
  if (!MayUse(v, uid))
    return Outcome<>::Fail(kErrorAccessDenied,
                           "cannot dismount " + v.name + ": its image is another user's");
  // As on Windows the file system lets go even while files are open: their
  // handles turn invalid after its data has been written.
  if (v.mountedLetter != 0) TRY(UnmountFs(v, true));
  return Outcome<>::Ok();
}

Outcome<> VolumeManager::Query(Volume& v, uint32_t uid, const std::string& what,
                               const std::function<nt::Status()>& forward,
                               const std::function<void()>& withdraw) {
  // Answered without op, so that a query does not wait for a format: the
  // decision is taken again once the driver has answered.
  uint64_t epoch = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!MayUseLocked(v, uid))
      return Outcome<>::Fail(kErrorAccessDenied,
                             what + " on " + v.name + ": its image is another user's");
    // The epoch read before forwarding shows whether an image was mounted or unmounted while the
    // driver answered.
    epoch = v.imageEpoch;
  }
  Outcome<> answered = StatusOutcome(forward(), what);
  std::lock_guard<std::mutex> guard(lock_);
  // For a non-root caller, a changed image or a lost right withdraws the answer and refuses. An
  // epoch of 4 read before forward and 5 after it (an ImageMount meanwhile) withdraws. Root's
  // answer always stands.
  if (uid != 0 && (v.imageEpoch != epoch || !MayUseLocked(v, uid))) {
    withdraw();
    return Outcome<>::Fail(kErrorAccessDenied,
                           what + " on " + v.name + ": another user's image was mounted meanwhile");
  }
  return answered;
}

Outcome<> VolumeManager::ImageMount(Volume& v, char letter, uint32_t uid, uint32_t gid,
                                    const std::function<nt::Status()>& forward) {
  {
    std::lock_guard<std::mutex> op(v.op);
    {
      // The letter is claimed before the driver opens the image: two mounts
      // through one letter must not both succeed.
      std::lock_guard<std::mutex> guard(lock_);
      // HeldByOther also sees other volumes' mountingLetter, so of two concurrent mounts through E
      // the second is refused with kErrorBusy.
      if (HeldByOther(v, letter))
        return Outcome<>::Fail(kErrorBusy, "cannot mount an image on " + v.name + " through " +
                                               letter + ": drive " + letter +
                                               ": is another volume's");
      if (!MayUseLocked(v, uid))
        return Outcome<>::Fail(kErrorAccessDenied,
                               "cannot mount an image on " + v.name + ": it holds another user's");
      // mountingUid lets MayUseLocked admit only this uid while the driver opens the image.
      v.mountingLetter = letter;
      v.mountingUid = uid;
    }
    // forward runs with op held but lock_ released, so queries and other volumes go on meanwhile.
    Outcome<> mounted = StatusOutcome(forward(), "cannot mount an image on " + v.name);
    std::lock_guard<std::mutex> guard(lock_);
    // The claim is dropped whatever the driver answered; on success, letter with ownerKnown takes
    // its place.
    v.mountingLetter = 0;
    if (!mounted.ok()) return mounted.failure();
    v.ownerKnown = true;
    v.ownerUid = uid;
    v.ownerGid = gid;
    v.letter = letter;
    // Every image change bumps imageEpoch, which is how Query notices it.
    ++v.imageEpoch;
    HLOG_INFO("image mounted on %s through %c: by uid %u", v.name.c_str(), letter, uid);
  }
  // TryMount takes op, so it runs only after op is released.
  TryMount(v);
  return Outcome<>::Ok();
}

Outcome<> VolumeManager::ImageUnmount(Volume& v, uint32_t uid,
                                      const std::function<nt::Status()>& forward,
                                      std::optional<Mounted>* gone) {
  std::lock_guard<std::mutex> op(v.op);
  // MayUse takes lock_ only briefly, inside op.
  if (!MayUse(v, uid))
    return Outcome<>::Fail(kErrorAccessDenied,
                           "cannot unmount the image of " + v.name + ": it is another user's");
  if (v.mountedLetter != 0) {
    // The file system must let go before its disk goes; a busy one keeps the image.
    TRY(UnmountFs(v, false));
  }
  // The loop device goes even when no drive was mounted.
  v.loop.Detach();
  Outcome<> unmounted = StatusOutcome(forward(), "cannot unmount the image of " + v.name);
  if (unmounted.ok()) {
    std::lock_guard<std::mutex> guard(lock_);
    // gone is filled only when a different uid unmounts an owner's image, which MayUse allows to
    // root alone; it names the previous owner and letter.
    if (gone != nullptr && v.ownerKnown && v.ownerUid != uid) *gone = Mounted{v.ownerUid, v.letter};
    // letter keeps its value but is no longer held, since HeldSettled needs ownerKnown.
    v.ownerKnown = false;
    ++v.imageEpoch;
    HLOG_INFO("image of %s unmounted by uid %u", v.name.c_str(), uid);
  }
  return unmounted;
}

void VolumeManager::TryMount(Volume& v) {
  std::lock_guard<std::mutex> op(v.op);
  // Nothing is done when a drive already shows, no letter was ever set, the volume is locked or no
  // image answers. Failures are only logged, since no client waits on them.
  if (v.mountedLetter != 0 || v.letter == 0 || IsLocked(v) || Length(v) < 0) return;
  if (!HasNtfs(v)) {
    HLOG_INFO("%s holds no NTFS volume; drive %c: shows nothing", v.name.c_str(), v.letter);
    return;
  }
  Outcome<> o = MountFs(v, v.letter);
  if (!o.ok()) HLOG_ERROR("%s", o.message().c_str());
}

Outcome<std::string> VolumeManager::Enter(Volume& v, char letter, uint32_t uid) {
  std::lock_guard<std::mutex> op(v.op);
  std::string drive = "cannot enter drive " + std::string(1, letter) + ": ";
  if (!MayUse(v, uid))
    return Outcome<std::string>::Fail(kErrorAccessDenied, drive + "its image is another user's");
  // An already mounted drive answers its own letter, which can differ from the one asked.
  if (v.mountedLetter != 0) return DrivePath(v.mountedLetter);
  if (IsLocked(v))
    return Outcome<std::string>::Fail(kErrorAccessDenied, drive + v.name + " is locked");
  if (Length(v) < 0)
    return Outcome<std::string>::Fail(kErrorNotReady, drive + v.name + " holds no image");
  if (!HasNtfs(v))
    return Outcome<std::string>::Fail(kErrorNotReady, drive + v.name + " holds no NTFS volume");
  // The drive mounts on the letter asked, not on v.letter.
  Outcome<> o = MountFs(v, letter);
  if (!o.ok()) return Outcome<std::string>::Fail(kErrorNotReady, drive + o.message());
  return DrivePath(letter);
}

Outcome<> VolumeManager::MountFs(Volume& v, char letter) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The claim in mountedLetter is set under lock_ before the slow mount, so other volumes see
    // the letter held meanwhile; a failure clears it.
    if (HeldByOther(v, letter))
      return Outcome<>::Fail(kErrorBusy, "cannot mount " + v.name + " on drives/" + letter +
                                             ": another volume holds drive " + letter + ":");
    v.mountedLetter = letter;
  }
  Outcome<> mounted = MountClaimedFs(v, letter);
  if (!mounted.ok()) {
    std::lock_guard<std::mutex> guard(lock_);
    v.mountedLetter = 0;
  }
  return mounted;
}

Outcome<> VolumeManager::MountClaimedFs(Volume& v, char letter) {
  std::string mountPoint = DrivePath(letter);
  // Anything already mounted at the path refuses the letter.
  if (IsMountPoint(mountPoint))
    return Outcome<>::Fail(kErrorBusy, "cannot mount " + v.name + " on drives/" + letter +
                                           ": another volume is there");
  if (mkdir(mountPoint.c_str(), 0755) != 0 && errno != EEXIST)
    return Outcome<>::Fail(kErrorIoDevice, ErrnoText("cannot create " + mountPoint, errno));
  // Until Keep, every return detaches the loop device and removes the directory.
  Undo undo([&] {
    v.loop.Detach();
    rmdir(mountPoint.c_str());
  });
  TRY(v.loop.Attach(DeviceDirectory() + "/" + v.name));
  Outcome<std::string> ntfs3g = FindProgram("ntfs-3g");
  if (!ntfs3g.ok())
    return Outcome<>::Fail(
        ntfs3g.error(), "cannot mount drives/" + std::string(1, letter) + ": " + ntfs3g.message());
  // Without a known owner, the files belong to root.
  uint32_t uid = v.ownerKnown ? v.ownerUid : 0;
  uint32_t gid = v.ownerKnown ? v.ownerGid : 0;
  // Private to the user who mounted the image; big_writes lets ntfs-3g take large
  // writes, without which it is several times slower. The user writes the
  // volume's bytes and so chooses what it holds: no setuid file and no device
  // node on it may act, and the empty user mapping keeps ntfs-3g from taking
  // the owners and modes a .NTFS-3G/UserMapping on the volume would give (it
  // would set uid=, gid= and umask= aside).
  std::string options = "uid=" + std::to_string(uid) + ",gid=" + std::to_string(gid) +
                        ",umask=077,nosuid,nodev,usermapping=/dev/null,big_writes,no_detach";
  // no_detach keeps ntfs-3g in the foreground, so child.pid is the file-system process that
  // UnmountFs later signals and waits for.
  Child child =
      TRY(StartProgram({ntfs3g.value(), "-o", options, v.loop.path(), mountPoint}, false));
  std::string what = "cannot mount " + v.name + " on drives/" + letter;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMountWaitMs);
  // Polls every 10 ms until the mount appears. Any of these fails with kErrorUnrecognizedVolume:
  // ntfs-3g ending first, a failed wait, or 30 s without a mount.
  while (!IsMountPoint(mountPoint)) {
    Outcome<std::optional<int>> ended = WaitProgramFor(child.pid, 10);
    if (!ended.ok())
      return Outcome<>::Fail(kErrorUnrecognizedVolume, what + ": " + ended.message());
    if (ended.value())
      return Outcome<>::Fail(kErrorUnrecognizedVolume,
                             what + ": ntfs-3g ended with " + std::to_string(*ended.value()));
    if (std::chrono::steady_clock::now() >= deadline) {
      // Killed and then reaped, so no zombie remains.
      posix::Kill(child.pid, SIGKILL);
      Outcome<int> killed = WaitProgram(child.pid);
      if (!killed.ok()) HLOG_WARN("%s", killed.message().c_str());
      return Outcome<>::Fail(kErrorUnrecognizedVolume, what + ": ntfs-3g did not mount it in time");
    }
  }
  undo.Keep();
  v.fsPid = child.pid;
  // mountedLetters_ is what MountPointOf answers from.
  mountedLetters_[letter - 'A'] = true;
  HLOG_INFO("drive %c: mounted (%s on %s, uid %u)", letter, v.name.c_str(), v.loop.path().c_str(),
            uid);
  return Outcome<>::Ok();
}

Outcome<> VolumeManager::UnmountFs(Volume& v, bool force) {
  char letter = v.mountedLetter;
  std::string mountPoint = DrivePath(letter);
  // The unmount is tried without force first. EBUSY fails the call with the drive still mounted
  // unless force is set, in which case ntfs-3g is sent SIGTERM. EINVAL and ENOENT, nothing mounted
  // there, pass silently.
  if (posix::Umount2(mountPoint.c_str(), 0) != 0) {
    int e = errno;
    if (e == EBUSY && !force)
      return Outcome<>::Fail(kErrorAccessDenied,
                             "drive " + std::string(1, letter) + ": is in use (unmount: busy)");
    if (e == EBUSY) {
      // Open files: ntfs-3g ends on SIGTERM after writing its data out; the files
      // then answer that their file system is gone.
      HLOG_WARN("drive %c: is in use; stopping its file system", letter);
      posix::Kill(v.fsPid, SIGTERM);
    } else if (e != EINVAL && e != ENOENT) {
      HLOG_WARN("%s", ErrnoText("cannot unmount " + mountPoint, e).c_str());
    }
  }
  // The file system is gone whatever its program answers: what follows is
  // reported, not answered.
  if (v.fsPid > 0) {
    // ntfs-3g gets up to 120 s to end, then SIGKILL and a blocking wait; its exit code is only
    // logged.
    Outcome<std::optional<int>> ended = WaitProgramFor(v.fsPid, kFsExitWaitMs);
    Outcome<int> code = 0;
    if (!ended.ok()) {
      code = ended.failure();
    } else if (ended.value()) {
      code = *ended.value();
    } else {
      HLOG_ERROR("ntfs-3g of drive %c: did not end; killing it", letter);
      posix::Kill(v.fsPid, SIGKILL);
      code = WaitProgram(v.fsPid);
    }
    if (!code.ok())
      HLOG_WARN("ntfs-3g of drive %c: %s", letter, code.message().c_str());
    else if (code.value() != 0)
      HLOG_WARN("ntfs-3g of drive %c: ended with %d", letter, code.value());
  }
  // A mount still present at this point, for instance after a kill, is detached lazily so that the
  // directory can be removed.
  if (IsMountPoint(mountPoint)) posix::Umount2(mountPoint.c_str(), MNT_DETACH);
  v.fsPid = -1;
  v.loop.Detach();
  rmdir(mountPoint.c_str());
  {
    std::lock_guard<std::mutex> guard(lock_);
    v.mountedLetter = 0;
  }
  // letter was saved on entry because mountedLetter has been cleared above.
  mountedLetters_[letter - 'A'] = false;
  HLOG_INFO("drive %c: unmounted", letter);
  return Outcome<>::Ok();
}

std::string VolumeManager::MountPointOf(char letter) const {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  // An empty string for a letter out of range or not mounted.
  if (letter < 'A' || letter > 'Z' || !mountedLetters_[letter - 'A']) return "";
  return DrivePath(letter);
}

Outcome<bool> VolumeManager::Format(Volume& v, char letter, uint32_t requesterUid, bool quick,
                                    uint32_t clusterSize, const std::string& label,
                                    const std::function<void(int)>& progress) {
  std::string what = "cannot format " + v.name;
  // 0 leaves the cluster size to mkntfs; otherwise it must be a power of two from 512 to 65536.
  // 4096 & 4095 = 0 passes; 3000 & 2999 is nonzero, so 3000 fails.
  if (clusterSize != 0 &&
      (clusterSize < 512 || clusterSize > 65536 || (clusterSize & (clusterSize - 1)) != 0))
    return Outcome<bool>::Fail(kErrorInvalidParameter,
                               what + ": no cluster size " + std::to_string(clusterSize));
  std::lock_guard<std::mutex> op(v.op);
  if (Length(v) < 0) return Outcome<bool>::Fail(kErrorNotReady, what + ": it holds no image");
  // Only root may format a volume whose owner is not known.
  if (requesterUid != 0 && (!v.ownerKnown || v.ownerUid != requesterUid))
    return Outcome<bool>::Fail(kErrorAccessDenied, what + ": its image is another user's");
  {
    std::unique_lock<std::mutex> guard(lock_);
    // The drive shows on the letter formatted through: not one another volume holds.
    if (HeldByOther(v, letter))
      return Outcome<bool>::Fail(kErrorBusy, what + " through " + std::string(1, letter) +
                                                 ": another volume holds the drive letter");
    // 0 excludes no handle; OthersOpen may release lock_ while it waits.
    if (LockBinds(v) || OthersOpen(v, 0, guard))
      return Outcome<bool>::Fail(kErrorAccessDenied,
                                 what + ": it is locked or other handles are open on it");
  }
  if (v.mountedLetter != 0) TRY(UnmountFs(v, false));
  Outcome<std::string> mkntfs = FindProgram("mkntfs");
  if (!mkntfs.ok()) return Outcome<bool>::Fail(mkntfs.error(), what + ": " + mkntfs.message());
  // mkntfs zeroes a volume one cluster at a time through the page cache; over
  // 4096-byte blocks the block layer hands those writes on in 512 KiB pieces,
  // over 512-byte blocks in 64 KiB ones. The volume keeps 512-byte sectors. A
  // mounted drive stays on 512-byte blocks: ntfs-3g's small writes of its
  // records are faster there.
  int64_t length = Length(v);
  // An image of 1048576 bytes gets 4096-byte blocks; one of 1049088 bytes (2049 sectors) does not
  // divide by 4096 and gets 512.
  unsigned blockSize = length > 0 && length % 4096 == 0 ? 4096 : 512;
  Undo detach([&] { v.loop.Detach(); });
  TRY(v.loop.Attach(DeviceDirectory() + "/" + v.name, blockSize));
  // The sector size passed to mkntfs stays 512 whatever blockSize the loop device has.
  std::vector<std::string> argv = {mkntfs.value(), "-F", "-s", "512", "-p", "0",
                                   "-H",           "2",  "-S", "32"};
  if (quick) argv.push_back("-f");
  if (clusterSize != 0) {
    argv.push_back("-c");
    argv.push_back(std::to_string(clusterSize));
  }
  argv.push_back("-L");
  // The label is an argument of its own, so blanks in it need no quoting.
  argv.push_back(label);
  argv.push_back(v.loop.path());
  HLOG_INFO("formatting %s (%s format, cluster %u)", v.name.c_str(), quick ? "quick" : "full",
            clusterSize);
  Child child = TRY(StartProgram(argv, true));
  // mkntfs rewrites its percentage in place with backspaces: "...zeroes:  42%".
  int last = -1;
  int number = -1;
  std::string line;
  char chunk[512];
  for (;;) {
    ssize_t n = posix::Read(child.output, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = chunk[i];
      // Digits build up in number, capped at 1000 so that a long run cannot overflow. A '%' after
      // a value from 0 to 100 reports it, once per change. Blanks and dots keep the number
      // pending, and any other character drops it. "  42%" gives progress(42); "1.5%" gives 15.
      if (c >= '0' && c <= '9') {
        number = (number < 0 ? 0 : number * 10) + (c - '0');
        if (number > 1000) number = 1000;
      } else if (c == '%' && number >= 0 && number <= 100) {
        if (number != last) {
          last = number;
          progress(number);
        }
        number = -1;
      } else if (c != ' ' && c != '.') {
        number = -1;
      }
      // The output is also logged line by line; backspaces and carriage returns are dropped, and a
      // line keeps at most 1024 characters.
      if (c == '\n') {
        if (!line.empty()) HLOG_INFO("mkntfs: %s", line.c_str());
        line.clear();
      } else if (c != '\b' && c != '\r' && line.size() < 1024) {
        line.push_back(c);
      }
    }
  }
  if (!line.empty()) HLOG_INFO("mkntfs: %s", line.c_str());
  posix::Close(child.output);
  // The pipe is read to end-of-file before the wait, so mkntfs never blocks on a full pipe.
  int code = TRY(WaitProgram(child.pid));
  detach.Keep();
  v.loop.Detach();
  if (code != 0) {
    // Not a failure of the request: the client learns that the format did not succeed.
    HLOG_INFO("format of %s did not succeed: mkntfs ended with %d", v.name.c_str(), code);
    // The request succeeds with false: the client learns that the format failed.
    return false;
  }
  // A final 100 is reported when mkntfs never printed it.
  if (last < 100) progress(100);
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The drive is bound to the letter formatted through, unless another volume took that letter
    // meanwhile.
    if (!HeldByOther(v, letter)) v.letter = letter;
  }
  // Formatted, but a drive that does not show is answered.
  TRY(MountFs(v, letter));
  return true;
}

Outcome<> VolumeManager::SetLabel(Volume& v, char letter, uint32_t requesterUid,
                                  const std::string& label) {
  std::string what = "cannot label " + v.name;
  // ntfslabel would take a label that begins with '-' for an option of its own.
  if (!label.empty() && label[0] == '-')
    return Outcome<>::Fail(kErrorInvalidName, what + ": a label may not begin with '-'");
  std::lock_guard<std::mutex> op(v.op);
  if (Length(v) < 0) return Outcome<>::Fail(kErrorNotReady, what + ": it holds no image");
  if (requesterUid != 0 && (!v.ownerKnown || v.ownerUid != requesterUid))
    return Outcome<>::Fail(kErrorAccessDenied, what + ": its image is another user's");
  if (IsLocked(v)) return Outcome<>::Fail(kErrorAccessDenied, what + ": it is locked");
  if (!HasNtfs(v))
    return Outcome<>::Fail(kErrorUnrecognizedVolume, what + ": it holds no NTFS volume");
  // ntfslabel works on a volume that is not mounted.
  char wasMounted = v.mountedLetter;
  if (wasMounted != 0) {
    Outcome<> o = UnmountFs(v, false);
    if (!o.ok()) return Outcome<>::Fail(kErrorBusy, what + ": " + o.message());
  }
  // The label step runs in a lambda so that TRY's early return leaves only the lambda, and the
  // drive is mounted again whatever it answered.
  Outcome<> labelled = [&]() -> Outcome<> {
    std::string ntfslabel = TRY(FindProgram("ntfslabel"));
    TRY(v.loop.Attach(DeviceDirectory() + "/" + v.name));
    Outcome<> ran = RunProgram({ntfslabel, v.loop.path(), label});
    v.loop.Detach();
    return ran;
  }();
  // Remounts on the earlier letter, or on the letter asked when none was mounted.
  Outcome<> mounted = MountFs(v, wasMounted != 0 ? wasMounted : letter);
  // The label's failure first; else the drive's that does not show again.
  if (!labelled.ok()) return Outcome<>::Fail(kErrorIoDevice, what + ": " + labelled.message());
  return mounted;
}

}  // namespace halvern::host

#define FUSE_USE_VERSION 312
#include "devfs.h"

#include <fuse3/fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "halvern/codes.h"
#include "halvern/posix_calls.h"
#include "log.h"

namespace halvern::host {
namespace {

// Transfers of up to 1 MiB: the loop device and ntfs-3g above it move large
// blocks, and each FUSE request costs a round trip through the kernel.
constexpr unsigned kMaxTransfer = 1024 * 1024;
// Background requests in flight on the device file system, all devices together:
// enough for every device's worker to find its next read queued, while each
// request in flight holds up to two transfer buffers in the host (with four
// drives busy, 64 took the host to about 355 MiB, 32 to about 225 MiB).
constexpr unsigned kMaxBackground = 32;

DeviceFileSystem* Self() {
  return static_cast<DeviceFileSystem*>(fuse_get_context()->private_data);
}

Volume* VolumeOf(const char* path) {
  if (path[0] != '/' || strchr(path + 1, '/') != nullptr) return nullptr;
  return Self()->volumes().FindByName(path + 1);
}

// init: large transfers, no attribute caching (a device's size changes with the
// image mounted on it).
void* DevInit(struct fuse_conn_info* conn, struct fuse_config* config) {
  conn->max_write = kMaxTransfer;
  conn->max_read = kMaxTransfer;
  conn->max_readahead = kMaxTransfer;
  // The kernel's default of 12 background requests (read-ahead and write-back)
  // in flight keeps the driver's queue short; a deeper queue lets a device's
  // worker read the next transfer while it deciphers one. Congestion is
  // signalled at three quarters, as the kernel's default proportion has it.
  conn->max_background = kMaxBackground;
  conn->congestion_threshold = kMaxBackground * 3 / 4;
  config->attr_timeout = 0;
  config->entry_timeout = 0;
  config->negative_timeout = 0;
  config->use_ino = 0;
  return fuse_get_context()->private_data;
}

int DevGetattr(const char* path, struct stat* st, struct fuse_file_info*) {
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  Volume* v = VolumeOf(path);
  if (v == nullptr) return -ENOENT;
  int64_t length = Self()->volumes().Length(*v);
  st->st_mode = S_IFREG | 0600;
  st->st_nlink = 1;
  st->st_size = length < 0 ? 0 : length;
  st->st_blksize = 4096;
  st->st_blocks = st->st_size / 512;
  return 0;
}

int DevReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
               enum fuse_readdir_flags) {
  if (strcmp(path, "/") != 0) return -ENOTDIR;
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const auto& v : Self()->volumes().volumes())
    fill(buffer, v->name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

// open: the device's transfers bypass the page cache, so the only cache is the
// one of the file system above, and each transfer reaches the driver whole.
int DevOpen(const char* path, struct fuse_file_info* fi) {
  if (VolumeOf(path) == nullptr) return -ENOENT;
  fi->direct_io = 1;
  fi->keep_cache = 0;
  return 0;
}

// The driver takes whole cipher blocks only; a device file, like a block
// device, takes any offset and length. Transfers that do not cover whole
// sectors go through a bounce buffer over the enclosing sectors.
constexpr int64_t kSector = 512;

int64_t RoundDown(int64_t value, int64_t unit) { return value / unit * unit; }
int64_t RoundUp(int64_t value, int64_t unit) { return (value + unit - 1) / unit * unit; }
bool Whole(int64_t offset, size_t size) { return offset % kSector == 0 && size % kSector == 0; }

struct FreeBuffer {
  void operator()(char* p) const { free(p); }
};
using Bounce = std::unique_ptr<char, FreeBuffer>;
Bounce BounceBuffer(int64_t size) {
  return Bounce(static_cast<char*>(aligned_alloc(4096, static_cast<size_t>(RoundUp(size, 4096)))));
}

// A write that the driver refused: the statuses it gives for a transfer past the
// end of the image and for a read-only image (the image file, opened for
// reading only, denies the write; a write-protected medium says so).
int WriteError(nt::Status s) {
  if (s == static_cast<nt::Status>(kStatusInvalidParameter)) return -ENOSPC;
  if (s == static_cast<nt::Status>(kStatusAccessDenied) ||
      s == static_cast<nt::Status>(kStatusMediaWriteProtected))
    return -EROFS;
  return -EIO;
}

int DevRead(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info*) {
  Volume* v = VolumeOf(path);
  if (v == nullptr) return -ENOENT;
  if (v->internal == nullptr) return -EIO;
  int64_t length = Self()->volumes().Length(*v);
  if (length < 0) return -EIO;  // no image: every transfer fails
  if (offset < 0) return -EINVAL;
  if (offset >= length || size == 0) return 0;
  if (static_cast<int64_t>(size) > length - offset) size = static_cast<size_t>(length - offset);
  uint32_t transferred = 0;
  if (Whole(offset, size)) {
    nt::Status s = nt::Read(v->internal, buffer, static_cast<uint32_t>(size), offset, &transferred);
    if (s < 0 && transferred == 0) return -EIO;
    return static_cast<int>(transferred);
  }
  int64_t start = RoundDown(offset, kSector);
  int64_t span = RoundUp(offset + static_cast<int64_t>(size), kSector) - start;
  Bounce bounce = BounceBuffer(span);
  if (!bounce) return -ENOMEM;
  nt::Status s =
      nt::Read(v->internal, bounce.get(), static_cast<uint32_t>(span), start, &transferred);
  int64_t available =
      static_cast<int64_t>(transferred) - (offset - start);  // the file may end early
  if (available <= 0) return s < 0 ? -EIO : 0;
  size_t copied = std::min<size_t>(size, static_cast<size_t>(available));
  memcpy(buffer, bounce.get() + (offset - start), copied);
  return static_cast<int>(copied);
}

int DevWrite(const char* path, const char* buffer, size_t size, off_t offset,
             struct fuse_file_info*) {
  Volume* v = VolumeOf(path);
  if (v == nullptr) return -ENOENT;
  if (v->internal == nullptr) return -EIO;
  if (size == 0) return 0;
  int64_t length = Self()->volumes().Length(*v);
  if (length < 0) return -EIO;
  if (offset < 0) return -EINVAL;
  // The image never grows, and a cipher block cut off by its end cannot be
  // written: a write reaching past that point writes what fits.
  int64_t limit = RoundDown(length, 8);
  if (offset >= limit) return -ENOSPC;
  if (static_cast<int64_t>(size) > limit - offset) size = static_cast<size_t>(limit - offset);
  uint32_t transferred = 0;
  if (Whole(offset, size)) {
    std::shared_lock<std::shared_mutex> order(Self()->partialWrites());
    nt::Status s =
        nt::Write(v->internal, buffer, static_cast<uint32_t>(size), offset, &transferred);
    if (s < 0) return WriteError(s);
    return static_cast<int>(transferred);
  }
  // Read, change and write back the enclosing blocks, alone: no other write may
  // land between the read and the write back.
  int64_t start = RoundDown(offset, kSector);
  int64_t end = RoundUp(offset + static_cast<int64_t>(size), kSector);
  if (end > limit) end = RoundUp(offset + static_cast<int64_t>(size), 8);
  int64_t span = end - start;
  Bounce bounce = BounceBuffer(span);
  if (!bounce) return -ENOMEM;
  std::unique_lock<std::shared_mutex> order(Self()->partialWrites());
  nt::Status s =
      nt::Read(v->internal, bounce.get(), static_cast<uint32_t>(span), start, &transferred);
  if (s < 0 || transferred != static_cast<uint32_t>(span)) return -EIO;
  memcpy(bounce.get() + (offset - start), buffer, size);
  s = nt::Write(v->internal, bounce.get(), static_cast<uint32_t>(span), start, &transferred);
  if (s < 0) return WriteError(s);
  if (transferred != static_cast<uint32_t>(span)) return -EIO;
  return static_cast<int>(size);
}

int DevTruncate(const char* path, off_t, struct fuse_file_info*) {
  return VolumeOf(path) == nullptr ? -ENOENT : -EPERM;
}

int DevFsync(const char*, int, struct fuse_file_info*) { return 0; }  // the driver writes through

const struct fuse_operations kOperations = [] {
  struct fuse_operations ops {};
  ops.init = DevInit;
  ops.getattr = DevGetattr;
  ops.readdir = DevReaddir;
  ops.open = DevOpen;
  ops.read = DevRead;
  ops.write = DevWrite;
  ops.truncate = DevTruncate;
  ops.fsync = DevFsync;
  return ops;
}();

}  // namespace

DeviceFileSystem::~DeviceFileSystem() { Unmount(); }

Outcome<> DeviceFileSystem::Mount(const std::string& directory) {
  directory_ = directory;
  if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST)
    return Outcome<>::Fail(kErrorIoDevice, ErrnoText("cannot create " + directory, errno));
  std::string maxRead = "max_read=" + std::to_string(kMaxTransfer);
  const char* argv[] = {"halvern", "-o", "fsname=halvern,subtype=halvern,default_permissions", "-o",
                        maxRead.c_str()};
  struct fuse_args args = FUSE_ARGS_INIT(5, const_cast<char**>(argv));
  fuse_ = fuse_new(&args, &kOperations, sizeof kOperations, this);
  fuse_opt_free_args(&args);
  if (fuse_ == nullptr)
    return Outcome<>::Fail(kErrorIoDevice, "cannot create the device file system");
  if (fuse_mount(fuse_, directory.c_str()) != 0) {
    fuse_destroy(fuse_);
    fuse_ = nullptr;
    return Outcome<>::Fail(kErrorIoDevice, "cannot mount the device file system at " + directory);
  }
  loop_ = std::thread([this] {
    struct fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(config, 1);
    fuse_loop_cfg_set_max_threads(config, 64);
    fuse_loop_cfg_set_idle_threads(config, 8);
    fuse_loop_mt(fuse_, config);
    fuse_loop_cfg_destroy(config);
  });
  HLOG_INFO("device files at %s", directory.c_str());
  return Outcome<>::Ok();
}

void DeviceFileSystem::Unmount() {
  if (fuse_ == nullptr) return;
  // Taking the mount away wakes the loop's threads, which then see the exit. The
  // drives are gone by now; a device file still held open (a drive whose file
  // system was detached while a file on it stayed open) is cut off, since the
  // image behind it is closed already.
  fuse_exit(fuse_);
  if (posix::Umount2(directory_.c_str(), 0) != 0) {
    HLOG_WARN("device files at %s are still in use; cutting them off", directory_.c_str());
    posix::Umount2(directory_.c_str(), MNT_FORCE);
    posix::Umount2(directory_.c_str(), MNT_DETACH);
  }
  if (loop_.joinable()) loop_.join();
  fuse_unmount(fuse_);
  fuse_destroy(fuse_);
  fuse_ = nullptr;
  HLOG_INFO("device files at %s removed", directory_.c_str());
}

}  // namespace halvern::host

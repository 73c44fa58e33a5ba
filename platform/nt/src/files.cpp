// Files: ZwCreateFile and friends on POSIX files, with the Windows meaning of
// their parameters. NT paths: "\??\/abs/path" is that Linux path,
// "\??\X:\dir\file" lies under the mount point of drive X (the host's drive
// resolver); anything else is not found. Only files and directories open;
// pipes, sockets and devices are refused without waiting on them. Share access
// is enforced between all opens, in this process and in others, with
// open-file-description locks.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/stat.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "internal.h"

namespace halvern::nt::detail {
namespace {

// Per-open state behind a file handle. `path` is the mapped Linux path, used for delete-on-close
// and for telling a missing file from a missing directory in errors. `synchronous` decides whether
// transfers may fall back to `position`. `direct` and the two alignments govern unbuffered
// transfers. `lock` guards `position` and the descriptor's status flags against concurrent calls
// on the same File.
struct File {
  int fd = -1;
  std::string path;
  // The access mask after generic mapping, as ZwCreateFile computed it; the access checks below
  // read the rights the handle reports through FileRef.
  ACCESS_MASK granted = 0;
  bool synchronous = false;
  bool direct = false;  // O_DIRECT in effect
  // Zero means statx reported no direct-I/O alignment. ZwCreateFile fills in PAGE_SIZE for both
  // fields when it turns O_DIRECT on without one.
  uint32_t dioMemAlign = 0;
  uint32_t dioOffsetAlign = 0;
  bool deleteOnClose = false;
  // Used only when `synchronous` is set. It advances past every byte a transfer moves and can be
  // set to any non-negative value through FilePositionInformation.
  int64_t position = 0;
  std::mutex lock;  // I/O on one handle is serialized, as on a synchronous file object
};

// Can run more than once, because `fd` becomes -1 after the first close. The name is unlinked
// before the descriptor closes, so a delete-on-close file disappears from its directory at the
// same moment its last use ends.
void CloseFile(void* body) {
  auto* file = static_cast<File*>(body);
  if (file->fd >= 0) {
    if (file->deleteOnClose) unlink(file->path.c_str());
    close(file->fd);
    file->fd = -1;
  }
}

// Destroy callback of the file kind. It closes first, then runs the destructor in place; the
// storage itself is not released here.
void DestroyFile(void* body) {
  CloseFile(body);
  static_cast<File*>(body)->~File();
}

// Allocated once and never freed, so the lock stays usable from any thread even while static
// objects are being destroyed at exit. It guards the drive resolver, the open guard and the flags
// probe.
std::mutex& SettingsLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
// Empty until SetDriveResolver is called. While it is empty, and whenever it returns an empty
// string, a drive path maps to STATUS_OBJECT_PATH_NOT_FOUND.
std::function<std::string(char)>& DriveResolver() {
  static auto* resolver = new std::function<std::string(char)>;
  return *resolver;
}
using OpenGuard = std::function<bool(uint64_t, uint64_t, const std::string&)>;
OpenGuard& FileOpenGuard() {
  static auto* guard = new OpenGuard;
  return *guard;
}
// Copies the guard under the settings lock, then calls it with the lock released. A slow guard
// therefore does not stall the setters or other opens, and a guard that itself calls a setter does
// not deadlock. An empty guard refuses nothing.
bool OpenRefused(const struct stat& st, const std::string& path) {
  OpenGuard guard;
  {
    std::lock_guard lock(SettingsLock());
    guard = FileOpenGuard();
  }
  return guard && guard(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), path);
}
InodeFlagsProbe& FlagsProbe() {
  static auto* probe = new InodeFlagsProbe;
  return *probe;
}

// Compares ASCII case-insensitively, so "\DosDevices\" and "\dosdevices\" both match. A text
// shorter than the prefix never matches.
bool IsPrefix(const std::string& text, const char* prefix) {
  size_t n = std::char_traits<char>::length(prefix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// A component of a path must name something: "." and ".." do not, nor the
// characters that Windows forbids in names.
bool ValidComponent(const std::string& part, bool windowsRules) {
  if (part.empty() || part == "." || part == "..") return false;
  // Linux-form paths are checked only for empty, "." and ".." components. Bytes of 0x80 and above,
  // which are UTF-8 sequences, pass under either set of rules.
  if (!windowsRules) return true;
  for (char c : part) {
    if (static_cast<unsigned char>(c) < 0x20 ||
        std::char_traits<char>::find("<>:\"/|?*", 8, c) != nullptr) {
      return false;
    }
  }
  return true;
}

NTSTATUS MapNtPath(const UNICODE_STRING* name, std::string* linuxPath) {
  if (name == nullptr || name->Buffer == nullptr || name->Length == 0 || name->Length % 2 != 0) {
    return STATUS_OBJECT_NAME_INVALID;
  }
  bool valid = true;
  std::string path = Utf16ToUtf8(name->Buffer, name->Length / sizeof(WCHAR), &valid);
  // An embedded NUL would cut the path short once it is handed to the system calls as a C string.
  if (!valid || path.find('\0') != std::string::npos) return STATUS_OBJECT_NAME_INVALID;
  if (path[0] != '\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
  std::string rest;
  // The substr offsets 4, 12 and 10 are the lengths of the three prefixes.
  if (IsPrefix(path, "\\??\\")) {
    rest = path.substr(4);
  } else if (IsPrefix(path, "\\DosDevices\\")) {
    rest = path.substr(12);
  } else if (IsPrefix(path, "\\GLOBAL??\\")) {
    rest = path.substr(10);
  } else {
    // Another object directory: nothing there holds files.
    return path.find('\\', 1) == std::string::npos ? STATUS_OBJECT_NAME_NOT_FOUND
                                                   : STATUS_OBJECT_PATH_NOT_FOUND;
  }
  if (!rest.empty() && rest[0] == '/') {
    size_t start = 1;
    while (start < rest.size()) {
      size_t end = rest.find('/', start);
      if (end == std::string::npos) end = rest.size();
      if (end > start && !ValidComponent(rest.substr(start, end - start), false))
        return STATUS_OBJECT_NAME_INVALID;
      start = end + 1;
    }
    *linuxPath = rest;
    return STATUS_SUCCESS;
  }
  bool isDrive =
      rest.size() >= 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0]));
  if (!isDrive) {
    return rest.find('\\') == std::string::npos ? STATUS_OBJECT_NAME_NOT_FOUND
                                                : STATUS_OBJECT_PATH_NOT_FOUND;
  }
  if (rest.size() == 2) return STATUS_OBJECT_NAME_NOT_FOUND;  // the volume itself holds no file
  // A drive-relative form such as "C:dir" is refused.
  if (rest[2] != '\\') return STATUS_OBJECT_NAME_INVALID;
  // The resolver always sees an upper-case letter, so "c:" and "C:" map alike.
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
  std::string mount;
  {
    // The resolver runs with the settings lock held, so it cannot be replaced mid-call. It must
    // not call a setter itself, or it would deadlock.
    std::lock_guard guard(SettingsLock());
    if (DriveResolver()) mount = DriveResolver()(letter);
  }
  if (mount.empty()) return STATUS_OBJECT_PATH_NOT_FOUND;
  std::string result = mount;
  // Parsing starts after "X:\". A bare "C:\" leaves the loop empty and maps to the mount point
  // itself. Unlike the Linux form, an empty component such as the one in "C:\a\\b" is refused.
  size_t start = 3;
  while (start < rest.size()) {
    size_t end = rest.find('\\', start);
    if (end == std::string::npos) end = rest.size();
    std::string part = rest.substr(start, end - start);
    if (!ValidComponent(part, true)) return STATUS_OBJECT_NAME_INVALID;
    result += '/';
    result += part;
    start = end + 1;
  }
  *linuxPath = result;
  return STATUS_SUCCESS;
}

// `path` matters only for ENOENT. Any errno not listed becomes STATUS_UNSUCCESSFUL.
NTSTATUS StatusFromErrno(int error, const std::string& path) {
  switch (error) {
    case ENOENT: {
      // Windows tells a missing file from a missing directory on its way.
      size_t slash = path.rfind('/');
      // A path like "/x" has its slash at index 0, so its parent is "/".
      std::string parent = slash == 0 ? "/" : path.substr(0, slash);
      struct stat st;
      // For example, if "/mnt/c/dir/a.txt" is missing but "/mnt/c/dir" is a directory, the result
      // is NAME_NOT_FOUND. If "/mnt/c/dir" is missing too, it is PATH_NOT_FOUND.
      if (slash != std::string::npos && stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
      }
      return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    // A component on the way is not a directory.
    case ENOTDIR:
      return STATUS_OBJECT_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
      return STATUS_ACCESS_DENIED;
    case EEXIST:
      return STATUS_OBJECT_NAME_COLLISION;
    case EISDIR:
      return STATUS_FILE_IS_A_DIRECTORY;
    case ENOSPC:
      return STATUS_DISK_FULL;
    case EDQUOT:
      return STATUS_QUOTA_EXCEEDED;
    case EROFS:
      return STATUS_MEDIA_WRITE_PROTECTED;
    case ENAMETOOLONG:
      return STATUS_NAME_TOO_LONG;
    case ELOOP:
      return STATUS_OBJECT_NAME_INVALID;
    case EMFILE:
    case ENFILE:
      return STATUS_TOO_MANY_OPENED_FILES;
    case ENOMEM:
      return STATUS_INSUFFICIENT_RESOURCES;
    case EFBIG:
      return STATUS_FILE_TOO_LARGE;
    case ETXTBSY:
    case EBUSY:
      return STATUS_SHARING_VIOLATION;
    case EINVAL:
      return STATUS_INVALID_PARAMETER;
    case EBADF:
      return STATUS_INVALID_HANDLE;
    case EIO:
      return STATUS_IO_DEVICE_ERROR;
    case ENXIO:
    case ENODEV:
      return STATUS_NO_SUCH_DEVICE;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

// Share access between opens of one file, as byte locks beyond any data: an
// open holds a shared lock on the byte of each access it has and on the byte
// of each access it denies to others. An open conflicts when another holds
// the deny byte of an access it wants, or the access byte of one it denies.
// Open-file-description locks conflict between every two opens, in one
// process or in two; a brief flock serializes test and take.
constexpr off_t kShareLockBase = 0x7FFFFFFF00000000LL;
// Each enumerator is an offset from kShareLockBase, so the six share bytes are kShareLockBase+0
// through kShareLockBase+5.
enum ShareByte { kReadAccess, kWriteAccess, kDeleteAccess, kDenyRead, kDenyWrite, kDenyDelete };

// A write-lock probe is reported as conflicting with any other lock, shared or not, so it finds
// every other holder of the byte. Locks held through the same open file description are not
// reported. If F_OFD_GETLK fails, the byte counts as free and sharing is not enforced.
bool OtherHolds(int fd, ShareByte byte) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kShareLockBase + byte;
  lock.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;  // no locks on this file system
  return lock.l_type != F_UNLCK;
}

// Takes a shared lock, so any number of opens can hold the same byte at once. The result of fcntl
// is ignored. The lock lasts until the open file description closes.
void Hold(int fd, ShareByte byte) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kShareLockBase + byte;
  lock.l_len = 1;
  fcntl(fd, F_OFD_SETLK, &lock);
}

// An open that moves no data returns at once and holds nothing. Otherwise, for example: A opens
// for read, sharing read only, and holds kReadAccess, kDenyWrite and kDenyDelete. B then asks for
// write, finds kDenyWrite held, and gets STATUS_SHARING_VIOLATION. C asks for read, sharing read,
// finds neither kDenyRead nor kWriteAccess held, and succeeds.
NTSTATUS CheckAndTakeShareAccess(int fd, ACCESS_MASK access, ULONG share) {
  const bool read = access & (FILE_READ_DATA | FILE_EXECUTE);
  const bool write = access & (FILE_WRITE_DATA | FILE_APPEND_DATA);
  const bool del = access & DELETE;
  if (!read && !write && !del)
    return STATUS_SUCCESS;  // attribute-only opens take part in no sharing
  // If flock cannot be taken for any reason other than EINTR, the check still runs, only without
  // serialization against other openers.
  bool serialized = true;
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      serialized = false;
      break;
    }
  }
  bool conflict = (read && OtherHolds(fd, kDenyRead)) || (write && OtherHolds(fd, kDenyWrite)) ||
                  (del && OtherHolds(fd, kDenyDelete)) ||
                  (!(share & FILE_SHARE_READ) && OtherHolds(fd, kReadAccess)) ||
                  (!(share & FILE_SHARE_WRITE) && OtherHolds(fd, kWriteAccess)) ||
                  (!(share & FILE_SHARE_DELETE) && OtherHolds(fd, kDeleteAccess));
  if (!conflict) {
    if (read) Hold(fd, kReadAccess);
    if (write) Hold(fd, kWriteAccess);
    if (del) Hold(fd, kDeleteAccess);
    if (!(share & FILE_SHARE_READ)) Hold(fd, kDenyRead);
    if (!(share & FILE_SHARE_WRITE)) Hold(fd, kDenyWrite);
    if (!(share & FILE_SHARE_DELETE)) Hold(fd, kDenyDelete);
  }
  // Unlocks only what was taken. The OFD locks just set are unaffected.
  if (serialized) flock(fd, LOCK_UN);
  return conflict ? STATUS_SHARING_VIOLATION : STATUS_SUCCESS;
}

// Returns the errno value instead of setting it, so ProbeInodeFlags can report failure through the
// return value and callers can fall back to statx attributes.
int DefaultInodeFlags(int fd, uint32_t* flags) {
  int value = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &value) != 0) return errno;
  *flags = static_cast<uint32_t>(value);
  return 0;
}

// Shifts from the Unix epoch to the Windows epoch in seconds, then counts in 100 ns units,
// truncating the nanoseconds. For example, tv_sec 0 and tv_nsec 150 give 116444736000000001.
LONGLONG NtTime(const statx_timestamp& t) {
  return (static_cast<LONGLONG>(t.tv_sec) + 11644473600LL) * 10000000LL + t.tv_nsec / 100;
}

// Tolerates a null status block and returns the status either way, so callers can write `return
// Finish(...)`.
NTSTATUS Finish(PIO_STATUS_BLOCK iosb, NTSTATUS status, ULONG_PTR information) {
  if (iosb != nullptr) {
    iosb->Status = status;
    iosb->Information = information;
  }
  return status;
}

// The handle's file, referenced; releases it when it goes out of scope.
struct FileRef {
  File* file = nullptr;
  ACCESS_MASK granted = 0;
  NTSTATUS status = STATUS_SUCCESS;
  // On failure `file` stays null and `status` holds the reason. On success the reference is held
  // until the destructor runs.
  explicit FileRef(HANDLE handle) {
    file = static_cast<File*>(ReferenceHandle(handle, &kFileKind, &granted, &status));
  }
  ~FileRef() {
    if (file != nullptr) DereferenceObject(file);
  }
  FileRef(const FileRef&) = delete;
  FileRef& operator=(const FileRef&) = delete;
};

// The byte offset of a transfer: explicit, or the position of a synchronous file.
bool TransferOffset(File* file, const LARGE_INTEGER* byteOffset, bool write, int64_t* offset) {
  // Three cases apply. A write with HighPart -1 and FILE_WRITE_TO_END_OF_FILE goes to the current
  // size from fstat. A null offset or FILE_USE_FILE_POINTER_POSITION uses `position`, which only a
  // synchronous file may do. Any other offset must be non-negative. A read passing the
  // write-to-end value falls through to the last case, and since that QuadPart is negative it is
  // refused.
  bool usePosition =
      byteOffset == nullptr ||
      (byteOffset->HighPart == -1 && byteOffset->LowPart == FILE_USE_FILE_POINTER_POSITION);
  if (write && byteOffset != nullptr && byteOffset->HighPart == -1 &&
      byteOffset->LowPart == FILE_WRITE_TO_END_OF_FILE) {
    struct stat st;
    if (fstat(file->fd, &st) != 0) return false;
    *offset = st.st_size;
    return true;
  }
  if (usePosition) {
    if (!file->synchronous) return false;
    *offset = file->position;
    return true;
  }
  if (byteOffset->QuadPart < 0) return false;
  *offset = byteOffset->QuadPart;
  return true;
}

// Unbuffered I/O needs aligned offsets, lengths and buffers. A transfer that
// is not aligned goes through the page cache instead of failing.
struct BufferedForThisTransfer {
  // Clears O_DIRECT on the descriptor for the duration of a single unaligned transfer and restores
  // it on destruction. Transfer holds the File's lock, so other calls through the same File do not
  // observe the switched flag.
  File* file;
  bool switched = false;
  BufferedForThisTransfer(File* f, const void* buffer, ULONG length, int64_t offset) : file(f) {
    if (!file->direct) return;
    // For example, with both alignments 512, offset 1024, length 4096 and a 512-aligned buffer,
    // the transfer stays direct. A length of 100 switches it to buffered.
    bool aligned = offset % file->dioOffsetAlign == 0 && length % file->dioOffsetAlign == 0 &&
                   reinterpret_cast<uintptr_t>(buffer) % file->dioMemAlign == 0;
    if (aligned) return;
    int flags = fcntl(file->fd, F_GETFL);
    // `switched` records whether the flag was actually cleared, so the destructor restores only
    // what this object changed.
    switched = flags >= 0 && fcntl(file->fd, F_SETFL, flags & ~O_DIRECT) == 0;
  }
  ~BufferedForThisTransfer() {
    if (!switched) return;
    int flags = fcntl(file->fd, F_GETFL);
    if (flags >= 0) fcntl(file->fd, F_SETFL, flags | O_DIRECT);
  }
};

// One system call of a transfer: the bytes it moved, 0 at the end of the file
// (a read) or of the space (a write), -1 with errno set.
using TransferStep = ssize_t (*)(int fd, void* buffer, size_t length, int64_t offset);

ssize_t ReadStep(int fd, void* buffer, size_t length, int64_t offset) {
  return pread(fd, buffer, length, offset);
}
ssize_t WriteStep(int fd, void* buffer, size_t length, int64_t offset) {
  return pwrite(fd, buffer, length, offset);
}

// A synchronous read or write: the handle must grant one of `rights`; the
// transfer repeats its step until every byte has moved, the file ends, or it fails.
NTSTATUS Transfer(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                  PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                  PLARGE_INTEGER ByteOffset, ACCESS_MASK rights, bool write) {
  // A zero-length transfer may pass a null buffer. These early returns leave the status block
  // untouched.
  if (IoStatusBlock == nullptr || (Buffer == nullptr && Length > 0))
    return STATUS_INVALID_PARAMETER;
  // Transfers complete only synchronously, so completion by event or APC is refused.
  if (Event != nullptr || ApcRoutine != nullptr) return STATUS_NOT_SUPPORTED;
  FileRef ref(FileHandle);
  if (ref.file == nullptr) return ref.status;
  File* file = ref.file;
  // The check uses the rights of the handle. A read needs FILE_READ_DATA or FILE_EXECUTE; a write
  // needs FILE_WRITE_DATA or FILE_APPEND_DATA.
  if (!(ref.granted & rights)) return Finish(IoStatusBlock, STATUS_ACCESS_DENIED, 0);
  // Held for the whole transfer, so `position` and the O_DIRECT switch are not changed underneath
  // it by another call on the same File.
  std::lock_guard guard(file->lock);
  int64_t offset;
  if (!TransferOffset(file, ByteOffset, write, &offset))
    return Finish(IoStatusBlock, STATUS_INVALID_PARAMETER, 0);
  // Built after the offset is known and destroyed at the end of the function, so O_DIRECT comes
  // back only after the last step.
  BufferedForThisTransfer mode(file, Buffer, Length, offset);
  TransferStep step = write ? WriteStep : ReadStep;
  size_t total = 0;
  NTSTATUS status = STATUS_SUCCESS;
  // Partial steps continue from where they stopped. For example, a 10000-byte write that moves
  // 8192 bytes first issues a second pwrite of 1808 bytes at offset+8192.
  while (total < Length) {
    ssize_t n = step(file->fd, static_cast<char*>(Buffer) + total, Length - total,
                     offset + static_cast<int64_t>(total));
    if (n < 0) {
      if (errno == EINTR) continue;
      status = StatusFromErrno(errno, file->path);
      break;
    }
    if (n == 0) {
      if (write) status = STATUS_DISK_FULL;
      break;
    }
    total += static_cast<size_t>(n);
    // For example, reading 4096 bytes at 0 from a 100-byte file gives n = 100. fstat then shows
    // the end of the file is reached, so the call returns success with Information 100.
    if (!write && total < Length) {
      // Short: the end of the file, unless more arrived meanwhile.
      struct stat st;
      if (fstat(file->fd, &st) != 0 || offset + static_cast<int64_t>(total) >= st.st_size) break;
    }
  }
  // A read that moves nothing, at or past the end, reports STATUS_END_OF_FILE with Information 0.
  // A failure after some bytes keeps its error status and still reports the count.
  if (!write && NT_SUCCESS(status) && total == 0 && Length > 0) status = STATUS_END_OF_FILE;
  // The position moves to just past the last byte moved, even if the transfer used an explicit
  // offset or failed partway.
  if (file->synchronous) file->position = offset + static_cast<int64_t>(total);
  return Finish(IoStatusBlock, status, total);
}

}  // namespace

// The descriptor closes when the last reference goes, not the last handle: a
// transfer still running on another thread keeps its descriptor.
const ObjectKind kFileKind = {"File", DestroyFile, nullptr};

// The probe is copied under the settings lock and called without it. It returns 0 on success,
// otherwise an errno value. With no probe set, FS_IOC_GETFLAGS is used.
int ProbeInodeFlags(int fd, uint32_t* flags) {
  InodeFlagsProbe probe;
  {
    std::lock_guard guard(SettingsLock());
    probe = FlagsProbe();
  }
  return probe ? probe(fd, flags) : DefaultInodeFlags(fd, flags);
}

}  // namespace halvern::nt::detail

namespace halvern::nt {

// Takes effect for the next drive lookup. A lookup already in progress holds the lock, so it
// finishes with the old resolver first.
void SetDriveResolver(std::function<std::string(char letter)> resolver) {
  std::lock_guard guard(detail::SettingsLock());
  detail::DriveResolver() = std::move(resolver);
}

// An open already in OpenRefused keeps the guard it copied.
void SetFileOpenGuard(
    std::function<bool(uint64_t device, uint64_t inode, const std::string& path)> refuses) {
  std::lock_guard guard(detail::SettingsLock());
  detail::FileOpenGuard() = std::move(refuses);
}

void SetInodeFlagsProbe(InodeFlagsProbe probe) {
  std::lock_guard guard(detail::SettingsLock());
  detail::FlagsProbe() = std::move(probe);
}

}  // namespace halvern::nt

using namespace halvern::nt::detail;

extern "C" {

// Validates arguments, maps the NT path, opens the descriptor for the requested disposition, and
// then rejects non-files, guarded files and kind mismatches. It then takes share access, truncates
// or reserves space, and wraps the descriptor in a File behind a new handle. Any failure after the
// descriptor exists goes through `fail`, which closes it and removes a file that this call
// created.
NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                      POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                      PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                      ULONG CreateDisposition, ULONG CreateOptions, PVOID, ULONG) {
  // These early returns do not write the status block.
  if (FileHandle == nullptr || ObjectAttributes == nullptr || IoStatusBlock == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *FileHandle = nullptr;
  // Opens relative to a root directory are not supported. FILE_DIRECTORY_FILE is allowed only with
  // FILE_OPEN, so directories are never created here.
  if (ObjectAttributes->RootDirectory != nullptr || CreateDisposition > FILE_OVERWRITE_IF ||
      (ShareAccess & ~FILE_SHARE_VALID_FLAGS) ||
      ((CreateOptions & FILE_DIRECTORY_FILE) && (CreateOptions & FILE_NON_DIRECTORY_FILE)) ||
      ((CreateOptions & FILE_DIRECTORY_FILE) && CreateDisposition != FILE_OPEN)) {
    return Finish(IoStatusBlock, STATUS_INVALID_PARAMETER, 0);
  }
  // If the thread's identity cannot be applied, the call ends with that status before the path is
  // touched.
  NTSTATUS status = ApplyThreadIdentity();
  if (!NT_SUCCESS(status)) return Finish(IoStatusBlock, status, 0);
  std::string path;
  status = MapNtPath(ObjectAttributes->ObjectName, &path);
  if (!NT_SUCCESS(status)) return Finish(IoStatusBlock, status, 0);

  ACCESS_MASK access = halvern::MapGenericFileAccess(DesiredAccess);
  const bool readData = access & (FILE_READ_DATA | FILE_EXECUTE);
  const bool writeData = access & (FILE_WRITE_DATA | FILE_APPEND_DATA);
  // These dispositions truncate an existing file, which needs a writable descriptor even when no
  // write access was asked for.
  const bool overwrite = CreateDisposition == FILE_SUPERSEDE ||
                         CreateDisposition == FILE_OVERWRITE ||
                         CreateDisposition == FILE_OVERWRITE_IF;
  if ((CreateOptions & FILE_DELETE_ON_CLOSE) && !(access & DELETE)) {
    return Finish(IoStatusBlock, STATUS_INVALID_PARAMETER, 0);
  }
  // Nothing waits in the open itself: a pipe would wait for its other end. The
  // kind of file is judged on the opened descriptor below.
  int baseFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // With O_DIRECTORY a non-directory fails at open with ENOTDIR, which StatusFromErrno maps.
  if (CreateOptions & FILE_DIRECTORY_FILE) baseFlags |= O_DIRECTORY;
  // With O_DSYNC each write returns only after its data reaches storage.
  if (CreateOptions & FILE_WRITE_THROUGH) baseFlags |= O_DSYNC;
  // Share locks need a readable descriptor: a write-only open reads too when it may.
  std::vector<int> modes;
  // O_RDWR is tried first. O_WRONLY is the fallback only when the caller wants no read access and
  // permissions refuse the read-write open.
  if (writeData || overwrite) {
    modes.push_back(O_RDWR);
    if (!readData) modes.push_back(O_WRONLY);
  } else {
    modes.push_back(O_RDONLY);
  }
  // The read-only attribute gives mode 0444 at creation; the umask, or the client's mask below, is
  // then applied to it.
  mode_t createMode = (FileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;

  int fd = -1;
  int error = 0;
  ULONG information = FILE_OPENED;
  bool created = false;
  // Moves to the next mode only when the open failed with EACCES or EPERM. Success or any other
  // error ends the loop.
  for (int mode : modes) {
    int flags = baseFlags | mode;
    error = 0;
    switch (CreateDisposition) {
      // Both need an existing file. FILE_OVERWRITE truncates only later, after the share check, so
      // an open refused for sharing leaves the contents intact.
      case FILE_OPEN:
      case FILE_OVERWRITE:
        fd = open(path.c_str(), flags);
        if (fd < 0) error = errno;
        information = CreateDisposition == FILE_OPEN ? FILE_OPENED : FILE_OVERWRITTEN;
        break;
      case FILE_CREATE:
        fd = open(path.c_str(), flags | O_CREAT | O_EXCL, createMode);
        if (fd < 0) error = errno;
        created = fd >= 0;
        information = FILE_CREATED;
        break;
      // Open, and on ENOENT create exclusively. EEXIST means someone else created the file in
      // between, so the next round opens it. After 16 rounds that all race, `error` keeps the last
      // errno, and EEXIST maps to STATUS_OBJECT_NAME_COLLISION.
      default:  // FILE_OPEN_IF, FILE_OVERWRITE_IF, FILE_SUPERSEDE
        for (int attempt = 0; attempt < 16; ++attempt) {
          fd = open(path.c_str(), flags);
          if (fd >= 0) {
            information = CreateDisposition == FILE_OPEN_IF     ? FILE_OPENED
                          : CreateDisposition == FILE_SUPERSEDE ? FILE_SUPERSEDED
                                                                : FILE_OVERWRITTEN;
            break;
          }
          if (errno != ENOENT) break;
          fd = open(path.c_str(), flags | O_CREAT | O_EXCL, createMode);
          if (fd >= 0) {
            created = true;
            information = FILE_CREATED;
            break;
          }
          if (errno != EEXIST) break;  // another party created it meanwhile: open it
        }
        if (fd < 0) error = errno;
        break;
    }
    if (fd >= 0 || (error != EACCES && error != EPERM)) break;
  }
  if (fd < 0) {
    if (error == EEXIST && CreateDisposition == FILE_CREATE)
      return Finish(IoStatusBlock, STATUS_OBJECT_NAME_COLLISION, 0);
    // Only a socket, a pipe without a reader or a device without a driver
    // answers these: none of them is a file.
    if (error == ENXIO || error == ENODEV)
      return Finish(IoStatusBlock, STATUS_IO_REPARSE_TAG_NOT_HANDLED, 0);
    return Finish(IoStatusBlock, StatusFromErrno(error, path), 0);
  }
  // Removes the file only if this call created it, so a failed open never deletes a file that was
  // already there.
  auto fail = [&](NTSTATUS failure) {
    close(fd);
    if (created) unlink(path.c_str());
    return Finish(IoStatusBlock, failure, 0);
  };
  // The host's own umask is not the sender's: a file created for a client gets
  // the client's mask, whatever the host runs with.
  uint32_t creationMask = 0;
  // If ImpersonatedCreationMask supplies a mask, the mode is recomputed from it; for example 0666
  // with mask 077 gives 0600. If it supplies none, the mode set by open under the process umask
  // stays.
  if (created && ImpersonatedCreationMask(&creationMask) &&
      fchmod(fd, createMode & ~static_cast<mode_t>(creationMask)) != 0)
    return fail(StatusFromErrno(errno, path));
  struct stat st;
  if (fstat(fd, &st) != 0) return fail(StatusFromErrno(errno, path));
  // A Windows volume holds files and directories only. Pipes, sockets and
  // devices are refused as NTFS refuses the special files of its Linux
  // subsystem to Windows callers.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail(STATUS_IO_REPARSE_TAG_NOT_HANDLED);
  // Regular files drop O_NONBLOCK so their reads and writes block normally. Directories keep the
  // flag.
  if (S_ISREG(st.st_mode)) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
      return fail(StatusFromErrno(errno, path));
  }
  // The guard sees device and inode numbers, so every path to the same file is judged alike.
  if (OpenRefused(st, path)) return fail(STATUS_NOT_SUPPORTED);
  // FILE_NON_DIRECTORY_FILE has no open flag, so it can only be checked on the opened descriptor.
  if (S_ISDIR(st.st_mode) && (CreateOptions & FILE_NON_DIRECTORY_FILE))
    return fail(STATUS_FILE_IS_A_DIRECTORY);
  if (!S_ISDIR(st.st_mode) && (CreateOptions & FILE_DIRECTORY_FILE))
    return fail(STATUS_NOT_A_DIRECTORY);

  // Runs after every validity check but before truncation and allocation, so an open refused for
  // sharing changes nothing in the file.
  status = CheckAndTakeShareAccess(fd, access, ShareAccess);
  if (!NT_SUCCESS(status)) return fail(status);
  // Only an existing file is truncated; a file just created is already empty.
  if (overwrite && !created && ftruncate(fd, 0) != 0) return fail(StatusFromErrno(errno, path));
  // A size of zero or less reserves nothing. File systems without fallocate support are tolerated.
  if ((created || overwrite) && AllocationSize != nullptr && AllocationSize->QuadPart > 0) {
    // Space is reserved; the end of file stays where it is, as on Windows.
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, AllocationSize->QuadPart) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS) {
      return fail(errno == ENOSPC || errno == EFBIG ? STATUS_DISK_FULL
                                                    : StatusFromErrno(errno, path));
    }
  }

  File* file = NewObject<File>(&kFileKind);
  if (file == nullptr) return fail(STATUS_INSUFFICIENT_RESOURCES);
  file->fd = fd;
  file->path = path;
  file->granted = access;
  // Either synchronous option makes transfers track `position`. Without one, each transfer needs
  // an explicit offset.
  file->synchronous =
      (CreateOptions & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) != 0;
  file->deleteOnClose = (CreateOptions & FILE_DELETE_ON_CLOSE) != 0;
  // The alignments are recorded even without direct I/O, because FileAlignmentInformation reports
  // them. A memory alignment of 0 leaves both fields at 0.
  struct statx sx {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0 && (sx.stx_mask & STATX_DIOALIGN) &&
      sx.stx_dio_mem_align != 0) {
    file->dioMemAlign = sx.stx_dio_mem_align;
    file->dioOffsetAlign = sx.stx_dio_offset_align;
  }
  // Only regular files take O_DIRECT.
  if ((CreateOptions & FILE_NO_INTERMEDIATE_BUFFERING) && S_ISREG(st.st_mode)) {
    // Where the file system has no direct I/O (tmpfs, some FUSE), the page cache stays in use.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && fcntl(fd, F_SETFL, flags | O_DIRECT) == 0) {
      file->direct = true;
      if (file->dioMemAlign == 0) file->dioMemAlign = file->dioOffsetAlign = PAGE_SIZE;
    }
  }
  // If both hints are given, the sequential one is applied last.
  if (CreateOptions & FILE_RANDOM_ACCESS) posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  if (CreateOptions & FILE_SEQUENTIAL_ONLY) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  *FileHandle = CreateHandle(file, access);
  // Drops the creation reference. From here on the handle's reference, and any FileRef taken
  // through it, keep the File and its descriptor.
  DereferenceObject(file);
  return Finish(IoStatusBlock, STATUS_SUCCESS, information);
}

// Opens an existing file only, with no allocation size and no attributes.
NTSTATUS ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                    POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                    ULONG ShareAccess, ULONG OpenOptions) {
  return ZwCreateFile(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, nullptr, 0,
                      ShareAccess, FILE_OPEN, OpenOptions, nullptr, 0);
}

NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                    PLARGE_INTEGER ByteOffset, PULONG) {
  return Transfer(FileHandle, Event, ApcRoutine, IoStatusBlock, Buffer, Length, ByteOffset,
                  FILE_READ_DATA | FILE_EXECUTE, false);
}

NTSTATUS ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID,
                     PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                     PLARGE_INTEGER ByteOffset, PULONG) {
  return Transfer(FileHandle, Event, ApcRoutine, IoStatusBlock, Buffer, Length, ByteOffset,
                  FILE_WRITE_DATA | FILE_APPEND_DATA, true);
}

// Each class checks the buffer length before anything else. Only FileBasicInformation requires
// FILE_READ_ATTRIBUTES.
NTSTATUS ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                PVOID FileInformation, ULONG Length,
                                FILE_INFORMATION_CLASS FileInformationClass) {
  if (IoStatusBlock == nullptr || FileInformation == nullptr) return STATUS_INVALID_PARAMETER;
  FileRef ref(FileHandle);
  if (ref.file == nullptr) return ref.status;
  File* file = ref.file;
  struct statx sx {};
  auto need = [&](size_t size) { return Length >= size; };
  switch (FileInformationClass) {
    case FileBasicInformation: {
      if (!need(sizeof(FILE_BASIC_INFORMATION)))
        return Finish(IoStatusBlock, STATUS_INFO_LENGTH_MISMATCH, 0);
      if (!(ref.granted & FILE_READ_ATTRIBUTES))
        return Finish(IoStatusBlock, STATUS_ACCESS_DENIED, 0);
      if (statx(file->fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        return Finish(IoStatusBlock, StatusFromErrno(errno, file->path), 0);
      }
      auto* info = static_cast<PFILE_BASIC_INFORMATION>(FileInformation);
      RtlZeroMemory(info, sizeof(*info));
      // On file systems with no birth time, the creation time falls back to the modification time.
      info->CreationTime.QuadPart =
          NtTime((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime);
      info->LastAccessTime.QuadPart = NtTime(sx.stx_atime);
      info->LastWriteTime.QuadPart = NtTime(sx.stx_mtime);
      info->ChangeTime.QuadPart = NtTime(sx.stx_ctime);
      ULONG attributes = 0;
      if (S_ISDIR(sx.stx_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
      // The file counts as read-only when no write bit is set for anyone.
      if (!(sx.stx_mode & 0222)) attributes |= FILE_ATTRIBUTE_READONLY;
      uint32_t flags = 0;
      // Compression and encryption come from the inode flags when the probe works, otherwise from
      // the statx attributes.
      if (ProbeInodeFlags(file->fd, &flags) == 0) {
        if (flags & FS_COMPR_FL) attributes |= FILE_ATTRIBUTE_COMPRESSED;
        if (flags & FS_ENCRYPT_FL) attributes |= FILE_ATTRIBUTE_ENCRYPTED;
      } else {
        if (sx.stx_attributes & STATX_ATTR_COMPRESSED) attributes |= FILE_ATTRIBUTE_COMPRESSED;
        if (sx.stx_attributes & STATX_ATTR_ENCRYPTED) attributes |= FILE_ATTRIBUTE_ENCRYPTED;
      }
      // FILE_ATTRIBUTE_NORMAL is reported only when no other attribute is set.
      info->FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
      return Finish(IoStatusBlock, STATUS_SUCCESS, sizeof(FILE_BASIC_INFORMATION));
    }
    case FileStandardInformation: {
      if (!need(sizeof(FILE_STANDARD_INFORMATION)))
        return Finish(IoStatusBlock, STATUS_INFO_LENGTH_MISMATCH, 0);
      if (statx(file->fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) != 0) {
        return Finish(IoStatusBlock, StatusFromErrno(errno, file->path), 0);
      }
      auto* info = static_cast<PFILE_STANDARD_INFORMATION>(FileInformation);
      RtlZeroMemory(info, sizeof(*info));
      // stx_blocks counts 512-byte units, so 8 blocks report 4096.
      info->AllocationSize.QuadPart = static_cast<LONGLONG>(sx.stx_blocks) * 512;
      info->EndOfFile.QuadPart = static_cast<LONGLONG>(sx.stx_size);
      info->NumberOfLinks = sx.stx_nlink;
      // Reflects only this File's delete-on-close setting.
      info->DeletePending = file->deleteOnClose;
      info->Directory = S_ISDIR(sx.stx_mode);
      return Finish(IoStatusBlock, STATUS_SUCCESS, sizeof(FILE_STANDARD_INFORMATION));
    }
    case FileAlignmentInformation: {
      if (!need(sizeof(FILE_ALIGNMENT_INFORMATION)))
        return Finish(IoStatusBlock, STATUS_INFO_LENGTH_MISMATCH, 0);
      // What unbuffered transfers of this file need of their buffers.
      auto* info = static_cast<PFILE_ALIGNMENT_INFORMATION>(FileInformation);
      // The requirement is a mask of alignment minus one, so 512 reports 511. An alignment of 0 or
      // 1 reports byte alignment.
      info->AlignmentRequirement =
          file->dioMemAlign > 1 ? file->dioMemAlign - 1 : FILE_BYTE_ALIGNMENT;
      return Finish(IoStatusBlock, STATUS_SUCCESS, sizeof(FILE_ALIGNMENT_INFORMATION));
    }
    case FilePositionInformation: {
      if (!need(sizeof(FILE_POSITION_INFORMATION)))
        return Finish(IoStatusBlock, STATUS_INFO_LENGTH_MISMATCH, 0);
      // Taken so the read does not overlap a transfer that is moving the position.
      std::lock_guard guard(file->lock);
      static_cast<PFILE_POSITION_INFORMATION>(FileInformation)->CurrentByteOffset.QuadPart =
          file->position;
      return Finish(IoStatusBlock, STATUS_SUCCESS, sizeof(FILE_POSITION_INFORMATION));
    }
    default:
      return Finish(IoStatusBlock, STATUS_INVALID_INFO_CLASS, 0);
  }
}

NTSTATUS ZwSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                              PVOID FileInformation, ULONG Length,
                              FILE_INFORMATION_CLASS FileInformationClass) {
  if (IoStatusBlock == nullptr || FileInformation == nullptr) return STATUS_INVALID_PARAMETER;
  FileRef ref(FileHandle);
  if (ref.file == nullptr) return ref.status;
  File* file = ref.file;
  // Held for every class, so these changes serialize with transfers on the same File.
  std::lock_guard guard(file->lock);
  switch (FileInformationClass) {
    case FileEndOfFileInformation: {
      if (Length < sizeof(FILE_END_OF_FILE_INFORMATION))
        return Finish(IoStatusBlock, STATUS_INFO_LENGTH_MISMATCH, 0);
      // Only FILE_WRITE_DATA qualifies; append-only access cannot change the size.
      if (!(ref.granted & FILE_WRITE_DATA)) return Finish(IoStatusBlock, STATUS_ACCESS_DENIED, 0);
      LONGLONG size =
          static_cast<PFILE_END_OF_FILE_INFORMATION>(FileInformation)->EndOfFile.QuadPart;
      if (size < 0) return Finish(IoStatusBlock, STATUS_INVALID_PARAMETER, 0);
      // Grows or shrinks the file to exactly `size`.
      if (ftruncate(file->fd, size) != 0) {
        return Finish(IoStatusBlock,
                      errno == EFBIG ? STATUS_DISK_FULL : StatusFromErrno(errno, file->path), 0);
      }
      return Finish(IoStatusBlock, STATUS_SUCCESS, 0);
    }
    case FileDispositionInformation: {
      if (Length < sizeof(FILE_DISPOSITION_INFORMATION))
        return Finish(IoStatusBlock, STATUS_INFO_LENGTH_MISMATCH, 0);
      if (!(ref.granted & DELETE)) return Finish(IoStatusBlock, STATUS_ACCESS_DENIED, 0);
      // Sets or clears the flag; the deletion itself happens when the descriptor closes.
      file->deleteOnClose =
          static_cast<PFILE_DISPOSITION_INFORMATION>(FileInformation)->DeleteFile != 0;
      return Finish(IoStatusBlock, STATUS_SUCCESS, 0);
    }
    case FileAllocationInformation: {
      if (Length < sizeof(FILE_ALLOCATION_INFORMATION))
        return Finish(IoStatusBlock, STATUS_INFO_LENGTH_MISMATCH, 0);
      if (!(ref.granted & FILE_WRITE_DATA)) return Finish(IoStatusBlock, STATUS_ACCESS_DENIED, 0);
      // For example, with a 1000-byte file, a size of 400 truncates to 400 and reserves 400 bytes.
      // A size of 8192 reserves 8192 bytes while the end of file stays at 1000.
      LONGLONG size =
          static_cast<PFILE_ALLOCATION_INFORMATION>(FileInformation)->AllocationSize.QuadPart;
      struct stat st;
      if (size < 0 || fstat(file->fd, &st) != 0)
        return Finish(IoStatusBlock, STATUS_INVALID_PARAMETER, 0);
      if (size < st.st_size && ftruncate(file->fd, size) != 0) {
        return Finish(IoStatusBlock, StatusFromErrno(errno, file->path), 0);
      }
      if (size > 0 && fallocate(file->fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0 &&
          errno != EOPNOTSUPP) {
        return Finish(IoStatusBlock,
                      errno == ENOSPC ? STATUS_DISK_FULL : StatusFromErrno(errno, file->path), 0);
      }
      return Finish(IoStatusBlock, STATUS_SUCCESS, 0);
    }
    case FilePositionInformation: {
      if (Length < sizeof(FILE_POSITION_INFORMATION))
        return Finish(IoStatusBlock, STATUS_INFO_LENGTH_MISMATCH, 0);
      LONGLONG position =
          static_cast<PFILE_POSITION_INFORMATION>(FileInformation)->CurrentByteOffset.QuadPart;
      if (position < 0) return Finish(IoStatusBlock, STATUS_INVALID_PARAMETER, 0);
      // Any non-negative value is accepted, including one past the end of the file. Only
      // synchronous transfers read it.
      file->position = position;
      return Finish(IoStatusBlock, STATUS_SUCCESS, 0);
    }
    default:
      return Finish(IoStatusBlock, STATUS_INVALID_INFO_CLASS, 0);
  }
}

// fdatasync writes the file's data and the metadata needed to read it back. No access right is
// checked, and a null status block is tolerated.
NTSTATUS ZwFlushBuffersFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock) {
  FileRef ref(FileHandle);
  if (ref.file == nullptr) return ref.status;
  if (fdatasync(ref.file->fd) != 0)
    return Finish(IoStatusBlock, StatusFromErrno(errno, ref.file->path), 0);
  return Finish(IoStatusBlock, STATUS_SUCCESS, 0);
}

}  // extern "C"

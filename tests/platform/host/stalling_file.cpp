// Serves a FUSE file system from two threads that Mount starts: loop_ runs the session and calls
// the operations below, and answerer_ replies to reads whose reader was interrupted. Each read is
// kept in held_ under lock_ rather than answered; Interrupted marks it in interrupted_, and the
// answerer then removes and replies to it. changed_ wakes the answerer and WaitForHeldRead
// whenever either set or ending_ changes. The destructor first answers what is held and stops the
// answerer, and only then ends and unmounts the session.
#define FUSE_USE_VERSION 312
#include "stalling_file.h"

#include <fuse3/fuse_lowlevel.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace halvern::test {

// Inode of the single file "image"; the root directory is FUSE_ROOT_ID.
constexpr fuse_ino_t kImageInode = 2;

struct StallingFileOps {
  // The user data is the StallingFile passed to fuse_session_new in Mount.
  static StallingFile* Self(fuse_req_t request) {
    return static_cast<StallingFile*>(fuse_req_userdata(request));
  }
  static struct stat Attributes(StallingFile* self, fuse_ino_t inode) {
    struct stat st {};
    st.st_ino = inode;
    if (inode == FUSE_ROOT_ID) {
      st.st_mode = S_IFDIR | 0755;
      st.st_nlink = 2;
    } else {
      st.st_mode = S_IFREG | 0644;
      st.st_nlink = 1;
      st.st_size = static_cast<off_t>(self->size_);
    }
    return st;
  }
  static void Lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
    // Only "image" in the root resolves; any other name or parent is answered ENOENT.
    if (parent != FUSE_ROOT_ID || strcmp(name, "image") != 0) {
      fuse_reply_err(request, ENOENT);
      return;
    }
    fuse_entry_param entry{};
    entry.ino = kImageInode;
    entry.attr = Attributes(Self(request), kImageInode);
    fuse_reply_entry(request, &entry);
  }
  static void Getattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
    if (inode != FUSE_ROOT_ID && inode != kImageInode) {
      fuse_reply_err(request, ENOENT);
      return;
    }
    struct stat st = Attributes(Self(request), inode);
    // An attribute timeout of 0 keeps the kernel from caching them.
    fuse_reply_attr(request, &st, 0);
  }
  static void Open(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
    if (inode != kImageInode) {
      fuse_reply_err(request, EISDIR);
      return;
    }
    fuse_reply_open(request, info);
  }
  static void Read(fuse_req_t request, fuse_ino_t, size_t, off_t, fuse_file_info*) {
    // No reply is sent here; the request stays pending until the answerer or the destructor
    // replies.
    Self(request)->Hold(request);
  }
};

StallingFile::~StallingFile() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    ending_ = true;
    // Setting ending_ under the same lock as the replies makes a later Hold answer EIO itself
    // instead of adding to held_.
    for (fuse_req* request : held_) fuse_reply_err(request, EIO);
    held_.clear();
    interrupted_.clear();
  }
  changed_.notify_all();
  // The answerer sees ending_ and returns without replying, since held_ and interrupted_ are
  // already empty.
  if (answerer_.joinable()) answerer_.join();
  if (session_ != nullptr) {
    fuse_session_exit(session_);
    fuse_session_unmount(session_);  // the loop's read of the device ends with it
    if (loop_.joinable()) loop_.join();
    // Destroyed only after the loop thread has returned, so the session is not in use.
    fuse_session_destroy(session_);
  }
}

std::string StallingFile::Mount(const std::string& directory, uint64_t size) {
  directory_ = directory;
  size_ = size;
  // Built once and shared by every StallingFile; operations left null fall to the library's
  // defaults.
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    o.lookup = StallingFileOps::Lookup;
    o.getattr = StallingFileOps::Getattr;
    o.open = StallingFileOps::Open;
    o.read = StallingFileOps::Read;
    return o;
  }();
  char program[] = "stalling-file";
  char* argv[] = {program, nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, argv);
  session_ = fuse_session_new(&args, &ops, sizeof ops, this);
  if (session_ == nullptr) return "cannot make a FUSE session";
  if (fuse_session_mount(session_, directory.c_str()) != 0) {
    // Destroyed and cleared here so the destructor does not exit or unmount a session that was
    // never mounted.
    fuse_session_destroy(session_);
    session_ = nullptr;
    return "cannot mount a FUSE file system on " + directory;
  }
  // Both threads use this object; the destructor joins them before it goes.
  answerer_ = std::thread([this] { AnswerInterrupted(); });
  loop_ = std::thread([this] { fuse_session_loop(session_); });
  return "";
}

bool StallingFile::WaitForHeldRead(std::chrono::seconds bound) {
  std::unique_lock<std::mutex> guard(lock_);
  // readsSeen_ only grows, so a read already answered still counts as having arrived.
  return changed_.wait_for(guard, bound, [this] { return readsSeen_ > 0; });
}

void StallingFile::Hold(fuse_req* request) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (ending_) {
      fuse_reply_err(request, EIO);
      return;
    }
    held_.insert(request);
    ++readsSeen_;
  }
  changed_.notify_all();
  // Called at once when the reader was interrupted already.
  fuse_req_interrupt_func(request, Interrupted, this);
}

// Runs inside the session's own handling of the interrupt: the answer is left
// to the answerer's thread.
void StallingFile::Interrupted(fuse_req* request, void* self) {
  auto* file = static_cast<StallingFile*>(self);
  {
    std::lock_guard<std::mutex> guard(file->lock_);
    // Only requests still held are marked; one answered already is ignored.
    if (file->held_.count(request) != 0) file->interrupted_.insert(request);
  }
  file->changed_.notify_all();
}

void StallingFile::AnswerInterrupted() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    changed_.wait(guard, [this] { return ending_ || !interrupted_.empty(); });
    // Held requests were already answered EIO by the destructor, so nothing is left to answer
    // here.
    if (ending_) return;
    for (fuse_req* request : interrupted_) {
      held_.erase(request);
      fuse_reply_err(request, EINTR);
    }
    interrupted_.clear();
  }
}

}  // namespace halvern::test

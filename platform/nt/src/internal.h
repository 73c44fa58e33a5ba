#pragma once
// What the pieces of the kernel layer share: kernel objects with their headers,
// the handle table, per-thread state and the fault counters.
#include <ntifs.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "halvern/nt_host.h"

namespace halvern::nt::detail {

// Stops the process as a bug check would: the caller broke a kernel rule.
[[noreturn]] void BugCheck(const char* what);
void DebugOutput(const char* text);

// ---------------------------------------------------------------- objects
// Every kernel object body is preceded by an ObjectHeader, so that
// ObfDereferenceObject can find its counts from the body pointer.
struct ObjectKind {
  const char* name;
  void (*destroy)(void* body);           // runs the body's destructor
  void (*lastHandleClosed)(void* body);  // cleanup when the last handle goes, or nullptr
};
extern const ObjectKind kDirectoryKind;
extern const ObjectKind kDeviceKind;
extern const ObjectKind kThreadKind;
extern const ObjectKind kTokenKind;
extern const ObjectKind kFileKind;

struct ObjectHeader {
  uint64_t magic;
  const ObjectKind* kind;
  std::atomic<long> pointerCount;
  std::atomic<long> handleCount;
  bool permanent;
  std::string name;      // its name in its directory, "" when unnamed
  ObjectHeader* parent;  // the directory that holds the name
  // Part of the standing system (the namespace's own directories, the system
  // worker threads): not counted among the live objects.
  bool standing = false;
};

ObjectHeader* HeaderOf(const void* body);  // BugCheck when body is no object
void* BodyOf(ObjectHeader* header);
// Creates an object with a zero-filled body of the given size; the caller
// constructs the body in place. One pointer reference is held by the caller.
// No memory: nullptr.
void* AllocateObject(const ObjectKind* kind, size_t bodySize);
template <typename T, typename... Args>
T* NewObject(const ObjectKind* kind, Args&&... args) {
  void* body = AllocateObject(kind, sizeof(T));
  return body == nullptr ? nullptr : new (body) T(std::forward<Args>(args)...);
}
void ReferenceObject(void* body);
void DereferenceObject(void* body);
// Takes the object out of the live count, as part of the standing system.
void MarkStanding(void* body);
void DestroyUnreferenced(void* body);  // the count has reached 0
// Held while an ending thread drops its reference and signals its object, so
// that no other release frees the object in between.
std::mutex& ThreadEndBarrier();

// The object namespace: "\\Device\\Halvern\\Halvern0". Names are compared
// without regard to case.
std::string Utf16ToUtf8(const WCHAR* text, size_t units, bool* valid = nullptr);
std::u16string Utf8ToUtf16(const std::string& text);
NTSTATUS InsertNamedObject(const std::string& path, void* body);
void RemoveObjectName(void* body);
void* LookupObject(const std::string& path, NTSTATUS* status);  // referenced

// Handles of the system process.
HANDLE CreateHandle(void* body, ACCESS_MASK granted);
// Referenced body of a handle, or nullptr with STATUS_INVALID_HANDLE.
void* ReferenceHandle(HANDLE handle, const ObjectKind* kind, ACCESS_MASK* granted,
                      NTSTATUS* status);

// ---------------------------------------------------------------- threads
constexpr UCHAR kThreadObjectType = 6;

struct Token;
struct Thread {
  DISPATCHER_HEADER Header;  // first: a thread is waitable
  std::atomic<long> liveFlag{0};
  pid_t tid = 0;
  bool systemThread = false;
  KPRIORITY priority = 8;
  // The identity of the requests this thread sends (SetThreadIdentity).
  bool hasSenderIdentity = false;
  Identity senderIdentity;
  // Impersonation (SeImpersonateClient): the token this thread acts with.
  Token* impersonation = nullptr;
  SECURITY_IMPERSONATION_LEVEL impersonationLevel = SecurityAnonymous;
  // The identity the thread's fs ids carry now (only the thread itself changes them).
  bool fsIdentityIsOwn = true;
  Identity fsIdentity;
  bool impersonationFailed = false;
  std::mutex lock;
};
Thread* CurrentThread();
// The object of a system worker thread, made by the thread that starts it so
// that it exists, standing, once the start returns; the new thread takes it as
// its own with AdoptThreadObject before anything else. No memory: nullptr.
Thread* NewWorkerThreadObject();
void AdoptThreadObject(Thread* thread);
// Makes the fs ids of the calling thread those of its impersonation token (or
// its own). Answers the status that file access must fail with, or success.
NTSTATUS ApplyThreadIdentity();
// The creation mask of the identity the calling thread impersonates; false when
// it impersonates no one (the process's own umask then applies).
bool ImpersonatedCreationMask(uint32_t* mask);

struct Token {
  TOKEN_TYPE type;
  SECURITY_IMPERSONATION_LEVEL level;
  Identity identity;
};

// ---------------------------------------------------------------- faults
bool ShouldFail(Fault fault);
bool ShouldFailPoolAllocation();
PVOID AllocatePool(POOL_TYPE type, SIZE_T bytes, ULONG tag);  // accounted, may fail
void FreePool(PVOID p, ULONG tag, bool checkTag);

// ---------------------------------------------------------------- files
int ProbeInodeFlags(int fd, uint32_t* flags);

}  // namespace halvern::nt::detail

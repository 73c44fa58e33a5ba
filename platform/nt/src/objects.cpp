// Kernel objects: headers and reference counts, the object namespace
// (directories and named objects) and the handle table of the system process.
#include <cctype>
#include <cstdlib>
#include <map>
#include <new>

#include "halvern/text_codec.h"
#include "internal.h"

namespace halvern::nt::detail {
namespace {

// Objects are recognised by this value in their header; HeaderOf checks for it and
// DestroyUnreferenced clears it before the memory is freed.
constexpr uint64_t kObjectMagic = 0x4A424F4C4E52454BULL;
// Rounds the header up to a multiple of 16 so that the body after it stays 16-byte aligned; a
// 72-byte header, for example, gives 80.
constexpr size_t kHeaderSize = (sizeof(ObjectHeader) + 15) / 16 * 16;

// Counts allocated objects that are not marked standing. AllocateObject raises it, while
// MarkStanding and DestroyUnreferenced lower it, each at most once per object.
std::atomic<long> liveObjects{0};

// Body of a Directory object. It holds raw headers, and each named child keeps its directory alive
// by a reference, not the other way round.
struct Directory {
  std::vector<ObjectHeader*> entries;  // in creation order
};

void DestroyDirectory(void* body) { static_cast<Directory*>(body)->~Directory(); }

std::mutex& NamespaceLock() {
  // Allocated and never deleted, so the lock is still usable while other statics are being
  // destroyed at exit. It guards the namespace, the handle table and nextHandle.
  static std::mutex* lock = new std::mutex;
  return *lock;
}

struct HandleEntry {
  ObjectHeader* header;
  ACCESS_MASK granted;
};
std::map<uintptr_t, HandleEntry>& Handles() {
  static auto* handles = new std::map<uintptr_t, HandleEntry>;
  return *handles;
}
// Only read and advanced under NamespaceLock, so no two handles get the same value.
uintptr_t nextHandle = 0;

// Compares names case-insensitively, one ASCII byte at a time. The cast to unsigned char keeps
// bytes above 127 from reaching tolower as negative values.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

Directory* AsDirectory(ObjectHeader* header) {
  // Returns null for any object whose kind is not Directory, so callers can use it both as a test
  // and as a cast.
  return header->kind == &kDirectoryKind ? static_cast<Directory*>(BodyOf(header)) : nullptr;
}

ObjectHeader* Root();

// Splits "\A\B" into its components; answers a status for a malformed path.
NTSTATUS SplitPath(const std::string& path, std::vector<std::string>* parts) {
  // "\" gives no components and succeeds, and it stands for the root. "\A\B" gives {"A","B"}. An
  // empty path, or one without a leading backslash, is rejected.
  if (path.empty() || path[0] != '\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
  size_t start = 1;
  if (path.size() == 1) return STATUS_SUCCESS;
  // The loop runs while start <= size, so a trailing backslash yields an empty component and is
  // rejected. "\A\" reaches start 3 with end 3, and "\\A" hits an empty first component.
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    if (end == start) return STATUS_OBJECT_NAME_INVALID;
    parts->push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return STATUS_SUCCESS;
}

ObjectHeader* FindChild(ObjectHeader* directory, const std::string& name) {
  Directory* dir = AsDirectory(directory);
  if (dir == nullptr) return nullptr;
  for (ObjectHeader* entry : dir->entries) {
    // A linear scan that returns the first match, ignoring case. InsertNamedObject relies on this
    // to refuse "a" when "A" already exists.
    if (SameName(entry->name, name)) return entry;
  }
  return nullptr;
}

// Walks to the directory that holds the last component. Namespace lock held.
ObjectHeader* WalkToParent(const std::vector<std::string>& parts, NTSTATUS* status) {
  ObjectHeader* current = Root();
  // Stops before the last component. A one-component path such as "\Foo" therefore returns the
  // root itself.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    ObjectHeader* next = FindChild(current, parts[i]);
    // A missing intermediate component and one that exists but is not a directory are reported
    // alike.
    if (next == nullptr || AsDirectory(next) == nullptr) {
      *status = STATUS_OBJECT_PATH_NOT_FOUND;
      return nullptr;
    }
    current = next;
  }
  *status = STATUS_SUCCESS;
  return current;
}

ObjectHeader* Root() {
  // The static lambda runs once under the language's thread-safe initialisation. It builds the
  // root and its three child directories, which are permanent and standing, so they never count as
  // live objects.
  static ObjectHeader* root = [] {
    auto* body = NewObject<Directory>(&kDirectoryKind);
    ObjectHeader* header = HeaderOf(body);
    header->permanent = true;
    MarkStanding(body);
    for (const char* name : {"Device", "Driver", "ObjectTypes"}) {
      auto* child = NewObject<Directory>(&kDirectoryKind);
      ObjectHeader* childHeader = HeaderOf(child);
      childHeader->permanent = true;
      MarkStanding(child);
      childHeader->name = name;
      childHeader->parent = header;
      body->entries.push_back(childHeader);
    }
    return header;
  }();
  return root;
}

}  // namespace

const ObjectKind kDirectoryKind = {"Directory", DestroyDirectory, nullptr};

// The header sits exactly kHeaderSize bytes before the body. A null pointer or a missing magic
// value stops the system instead of returning a pointer.
ObjectHeader* HeaderOf(const void* body) {
  if (body == nullptr) BugCheck("object reference through a null pointer");
  auto* header = reinterpret_cast<ObjectHeader*>(
      const_cast<unsigned char*>(static_cast<const unsigned char*>(body)) - kHeaderSize);
  if (header->magic != kObjectMagic)
    BugCheck("object reference to memory that is no kernel object");
  return header;
}

void* BodyOf(ObjectHeader* header) {
  return reinterpret_cast<unsigned char*>(header) + kHeaderSize;
}

void* AllocateObject(const ObjectKind* kind, size_t bodySize) {
  // aligned_alloc needs a size that is a multiple of the alignment. With an 80-byte header and a
  // 20-byte body, 100 rounds up to 112.
  void* memory = std::aligned_alloc(16, (kHeaderSize + bodySize + 15) / 16 * 16);
  if (memory == nullptr) return nullptr;
  // The object starts with the one reference its creator holds, no handles, no name and no parent.
  // The creator must drop that reference.
  auto* header =
      new (memory) ObjectHeader{kObjectMagic, kind, {1}, {0}, false, std::string(), nullptr};
  void* body = BodyOf(header);
  std::memset(body, 0, bodySize);
  ++liveObjects;
  return body;
}

void MarkStanding(void* body) {
  ObjectHeader* header = HeaderOf(body);
  // Idempotent, so the live count is lowered only once for each object.
  if (header->standing) return;
  header->standing = true;
  --liveObjects;
}

void ReferenceObject(void* body) { HeaderOf(body)->pointerCount.fetch_add(1); }

std::mutex& ThreadEndBarrier() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

void DereferenceObject(void* body) {
  ObjectHeader* header = HeaderOf(body);
  // left is the count after this release. Zero destroys the object, and a negative count means
  // more releases than references.
  long left = header->pointerCount.fetch_sub(1) - 1;
  if (left > 0) return;
  if (left < 0) BugCheck("object dereferenced more often than referenced");
  // A thread that is ending may still be signalling its object.
  if (header->kind == &kThreadKind) std::lock_guard barrier(ThreadEndBarrier());
  DestroyUnreferenced(body);
}

void DestroyUnreferenced(void* body) {
  ObjectHeader* header = HeaderOf(body);
  // Read before the destroy callback and the free, because the header is gone afterwards.
  bool standing = header->standing;
  header->kind->destroy(body);
  header->magic = 0;
  header->~ObjectHeader();
  std::free(header);
  if (!standing) --liveObjects;
}

NTSTATUS InsertNamedObject(const std::string& path, void* body) {
  std::vector<std::string> parts;
  NTSTATUS status = SplitPath(path, &parts);
  if (!NT_SUCCESS(status)) return status;
  // "\" names the root, which already exists, so it counts as a collision.
  if (parts.empty()) return STATUS_OBJECT_NAME_COLLISION;
  std::lock_guard guard(NamespaceLock());
  ObjectHeader* parent = WalkToParent(parts, &status);
  if (parent == nullptr) return status;
  if (FindChild(parent, parts.back()) != nullptr) return STATUS_OBJECT_NAME_COLLISION;
  ObjectHeader* header = HeaderOf(body);
  header->name = parts.back();
  header->parent = parent;
  // Dropped again in RemoveObjectName when the name is taken away.
  parent->pointerCount.fetch_add(1);  // a named object keeps its directory
  AsDirectory(parent)->entries.push_back(header);
  return STATUS_SUCCESS;
}

void RemoveObjectName(void* body) {
  ObjectHeader* header = HeaderOf(body);
  ObjectHeader* parent = nullptr;
  {
    // A header without a parent is unnamed or already removed, so the call does nothing.
    std::lock_guard guard(NamespaceLock());
    parent = header->parent;
    if (parent == nullptr) return;
    auto& entries = AsDirectory(parent)->entries;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (*it == header) {
        entries.erase(it);
        break;
      }
    }
    header->parent = nullptr;
  }
  // Done after the lock is released, because this may destroy the parent directory.
  DereferenceObject(BodyOf(parent));
}

// On success the body carries an extra reference that the caller must drop with DereferenceObject.
void* LookupObject(const std::string& path, NTSTATUS* status) {
  std::vector<std::string> parts;
  *status = SplitPath(path, &parts);
  if (!NT_SUCCESS(*status)) return nullptr;
  std::lock_guard guard(NamespaceLock());
  if (parts.empty()) {
    Root()->pointerCount.fetch_add(1);
    return BodyOf(Root());
  }
  ObjectHeader* parent = WalkToParent(parts, status);
  if (parent == nullptr) return nullptr;
  ObjectHeader* found = FindChild(parent, parts.back());
  if (found == nullptr) {
    *status = STATUS_OBJECT_NAME_NOT_FOUND;
    return nullptr;
  }
  found->pointerCount.fetch_add(1);
  return BodyOf(found);
}

HANDLE CreateHandle(void* body, ACCESS_MASK granted) {
  ObjectHeader* header = HeaderOf(body);
  // Each handle owns one reference and one handle count. ZwClose gives both back.
  header->pointerCount.fetch_add(1);
  header->handleCount.fetch_add(1);
  std::lock_guard guard(NamespaceLock());
  // Handles are multiples of 4 above a fixed base: the first is 0xFFFFFFFF80000004, the second
  // 0xFFFFFFFF80000008.
  uintptr_t value = 0xFFFFFFFF80000000ULL + 4 * ++nextHandle;
  Handles()[value] = HandleEntry{header, granted};
  return reinterpret_cast<HANDLE>(value);
}

void* ReferenceHandle(HANDLE handle, const ObjectKind* kind, ACCESS_MASK* granted,
                      NTSTATUS* status) {
  std::lock_guard guard(NamespaceLock());
  auto it = Handles().find(reinterpret_cast<uintptr_t>(handle));
  if (it == Handles().end()) {
    *status = STATUS_INVALID_HANDLE;
    return nullptr;
  }
  // A null kind accepts an object of any kind.
  if (kind != nullptr && it->second.header->kind != kind) {
    *status = STATUS_OBJECT_TYPE_MISMATCH;
    return nullptr;
  }
  // Referenced under the lock, so a concurrent ZwClose cannot free the object before the caller
  // gets it.
  it->second.header->pointerCount.fetch_add(1);
  if (granted != nullptr) *granted = it->second.granted;
  *status = STATUS_SUCCESS;
  return BodyOf(it->second.header);
}

// WCHAR is a 16-bit wchar_t here (-fshort-wchar): the same code units as char16_t.
std::string Utf16ToUtf8(const WCHAR* text, size_t units, bool* valid) {
  return halvern::text::Utf16ToUtf8(reinterpret_cast<const char16_t*>(text), units, valid);
}

std::u16string Utf8ToUtf16(const std::string& text) { return halvern::text::Utf8ToUtf16(text); }

}  // namespace halvern::nt::detail

namespace halvern::nt {

std::vector<std::string> ListDirectory(const std::string& directory) {
  std::vector<std::string> names;
  NTSTATUS status;
  void* body = detail::LookupObject(directory, &status);
  // Unknown paths give an empty list. So does an object that is not a directory, further down.
  if (body == nullptr) return names;
  {
    // The lookup reference keeps the directory alive while the lock is taken again to copy the
    // names.
    std::lock_guard guard(detail::NamespaceLock());
    if (auto* dir = detail::AsDirectory(detail::HeaderOf(body))) {
      for (auto* entry : dir->entries) names.push_back(entry->name);
    }
  }
  detail::DereferenceObject(body);
  return names;
}

bool ObjectExists(const std::string& ntName) {
  NTSTATUS status;
  void* body = detail::LookupObject(ntName, &status);
  if (body == nullptr) return false;
  detail::DereferenceObject(body);
  return true;
}

size_t LiveKernelObjects() {
  // Builds the root and its standing children first, so they are never counted.
  detail::Root();
  return static_cast<size_t>(detail::liveObjects.load());
}

}  // namespace halvern::nt

using namespace halvern::nt::detail;

namespace {
// The exported type pointers are kind addresses. ObReferenceObjectByHandle turns them back into
// kinds for ReferenceHandle's type check.
POBJECT_TYPE threadTypeValue =
    reinterpret_cast<POBJECT_TYPE>(const_cast<ObjectKind*>(&kThreadKind));
POBJECT_TYPE fileTypeValue = reinterpret_cast<POBJECT_TYPE>(const_cast<ObjectKind*>(&kFileKind));
// Null here means a check against this type accepts any kind.
POBJECT_TYPE eventTypeValue = nullptr;  // events live in driver memory, not behind handles
}  // namespace

extern "C" {

POBJECT_TYPE* PsThreadType = &threadTypeValue;
POBJECT_TYPE* IoFileObjectType = &fileTypeValue;
POBJECT_TYPE* ExEventObjectType = &eventTypeValue;

NTSTATUS ZwCreateDirectoryObject(PHANDLE DirectoryHandle, ACCESS_MASK DesiredAccess,
                                 POBJECT_ATTRIBUTES ObjectAttributes) {
  if (DirectoryHandle == nullptr || ObjectAttributes == nullptr) return STATUS_INVALID_PARAMETER;
  auto* body = NewObject<Directory>(&kDirectoryKind);
  ObjectHeader* header = HeaderOf(body);
  const UNICODE_STRING* name = ObjectAttributes->ObjectName;
  // Relative names are not supported. The new directory is released again, and with only its
  // creation reference left it is destroyed.
  if (ObjectAttributes->RootDirectory != nullptr) {
    DereferenceObject(body);
    return STATUS_NOT_SUPPORTED;
  }
  if (name != nullptr && name->Length > 0) {
    bool valid = true;
    // Length is in bytes, so a 10-byte name gives 5 code units.
    std::string path = Utf16ToUtf8(name->Buffer, name->Length / sizeof(WCHAR), &valid);
    NTSTATUS status = valid ? InsertNamedObject(path, body) : STATUS_OBJECT_NAME_INVALID;
    if (!NT_SUCCESS(status)) {
      DereferenceObject(body);
      return status;
    }
  }
  if (ObjectAttributes->Attributes & OBJ_PERMANENT) {
    header->permanent = true;
    // For a permanent directory the count is 1 (creation) + 1 (permanent) + 1 (handle) - 1
    // (creator) = 2 on return.
    ReferenceObject(body);  // the permanent reference, dropped by ZwMakeTemporaryObject
  }
  *DirectoryHandle = CreateHandle(body, DesiredAccess);
  DereferenceObject(body);
  return STATUS_SUCCESS;
}

NTSTATUS ZwMakeTemporaryObject(HANDLE Handle) {
  NTSTATUS status;
  // The reference taken here keeps the object alive while its permanent reference and name may be
  // dropped below.
  void* body = ReferenceHandle(Handle, nullptr, nullptr, &status);
  if (body == nullptr) return status;
  ObjectHeader* header = HeaderOf(body);
  bool wasPermanent = false;
  {
    std::lock_guard guard(NamespaceLock());
    wasPermanent = header->permanent;
    header->permanent = false;
  }
  if (wasPermanent) DereferenceObject(body);
  // With no handles left, nothing else keeps the name, so it is removed now. Otherwise the last
  // ZwClose removes it.
  if (header->handleCount.load() == 0) RemoveObjectName(body);
  DereferenceObject(body);
  return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE Handle) {
  ObjectHeader* header = nullptr;
  {
    std::lock_guard guard(NamespaceLock());
    auto it = Handles().find(reinterpret_cast<uintptr_t>(Handle));
    if (it == Handles().end()) return STATUS_INVALID_HANDLE;
    header = it->second.header;
    Handles().erase(it);
  }
  void* body = BodyOf(header);
  // fetch_sub returns the old value, so 1 means this was the last handle.
  if (header->handleCount.fetch_sub(1) == 1) {
    if (header->kind->lastHandleClosed != nullptr) header->kind->lastHandleClosed(body);
    // A permanent object keeps its name after its last handle is closed.
    if (!header->permanent) RemoveObjectName(body);
  }
  DereferenceObject(body);
  return STATUS_SUCCESS;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                   POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                   PVOID* Object, POBJECT_HANDLE_INFORMATION HandleInformation) {
  if (Object == nullptr) return STATUS_INVALID_PARAMETER;
  *Object = nullptr;
  if (ShouldFail(halvern::nt::Fault::ObjectReference)) return STATUS_INVALID_HANDLE;
  NTSTATUS status;
  ACCESS_MASK granted = 0;
  void* body =
      ReferenceHandle(Handle, reinterpret_cast<const ObjectKind*>(ObjectType), &granted, &status);
  if (body == nullptr) return status;
  // Kernel-mode callers skip the access check. Granted 0x1 against desired 0x3 is denied.
  if (AccessMode != KernelMode && (granted & DesiredAccess) != DesiredAccess) {
    DereferenceObject(body);
    return STATUS_ACCESS_DENIED;
  }
  if (HandleInformation != nullptr) {
    HandleInformation->HandleAttributes = 0;
    HandleInformation->GrantedAccess = granted;
  }
  *Object = body;
  return STATUS_SUCCESS;
}

LONG_PTR ObfReferenceObject(PVOID Object) {
  // Returns the count after the increment.
  return HeaderOf(Object)->pointerCount.fetch_add(1) + 1;
}

LONG_PTR ObfDereferenceObject(PVOID Object) {
  // Computed before the release, because the object may be freed by it.
  long left = HeaderOf(Object)->pointerCount.load() - 1;
  DereferenceObject(Object);
  return left;
}

}  // extern "C"

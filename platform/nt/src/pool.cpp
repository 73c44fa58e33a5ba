// Pool: ExAllocatePoolWithTag with accounting per tag, and the fault counters.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>

#include "internal.h"

namespace halvern::nt {
namespace detail {
namespace {

struct Block {
  ULONG tag;
  SIZE_T bytes;
};

struct PoolState {
  std::mutex lock;
  std::unordered_map<void*, Block> blocks;
  std::map<ULONG, std::pair<size_t, size_t>> perTag;  // count, bytes
  size_t failPoolAt = 0;                              // countdown, 0 = off
  size_t failAt[5] = {0, 0, 0, 0, 0};
};

PoolState& Pool() {
  static PoolState* state = [] {
    // A kernel pool keeps its pages. Without this, the heap hands blocks of
    // 128 KiB and more (a driver's transfer buffers, allocated and freed per
    // request) back to the system at each free, and every transfer faults
    // them in afresh.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    return new PoolState;  // outlives every static destructor
  }();
  return *state;
}

bool CountDown(size_t* counter) {
  if (*counter == 0) return false;
  if (--*counter == 0) return true;
  return false;
}

}  // namespace

bool ShouldFailPoolAllocation() {
  std::lock_guard guard(Pool().lock);
  return CountDown(&Pool().failPoolAt);
}

bool ShouldFail(Fault fault) {
  std::lock_guard guard(Pool().lock);
  return CountDown(&Pool().failAt[static_cast<int>(fault)]);
}

PVOID AllocatePool(POOL_TYPE, SIZE_T bytes, ULONG tag) {
  if (ShouldFailPoolAllocation()) return nullptr;
  // As on Windows: blocks of a page or more are page-aligned (buffers for
  // unbuffered file I/O rely on it), smaller ones 16-byte aligned.
  size_t alignment = bytes >= PAGE_SIZE ? PAGE_SIZE : 16;
  size_t size = bytes == 0 ? 1 : bytes;
  size = (size + alignment - 1) / alignment * alignment;
  void* p = std::aligned_alloc(alignment, size);
  if (p == nullptr) return nullptr;
  std::lock_guard guard(Pool().lock);
  Pool().blocks[p] = Block{tag, bytes};
  auto& totals = Pool().perTag[tag];
  totals.first++;
  totals.second += bytes;
  return p;
}

void FreePool(PVOID p, ULONG tag, bool checkTag) {
  if (p == nullptr) BugCheck("ExFreePool of a null pointer");
  {
    std::lock_guard guard(Pool().lock);
    auto it = Pool().blocks.find(p);
    if (it == Pool().blocks.end())
      BugCheck("ExFreePool of a block that is not allocated (double free?)");
    if (checkTag && it->second.tag != tag)
      BugCheck("ExFreePoolWithTag with another tag than the allocation's");
    auto& totals = Pool().perTag[it->second.tag];
    totals.first--;
    totals.second -= it->second.bytes;
    Pool().blocks.erase(it);
  }
  std::free(p);
}

}  // namespace detail

uint32_t MakeTag(const char text[4]) {
  return static_cast<uint32_t>(static_cast<unsigned char>(text[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(text[2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(text[3])) << 24;
}

size_t PoolAllocationsWithTag(uint32_t tag) {
  std::lock_guard guard(detail::Pool().lock);
  auto it = detail::Pool().perTag.find(tag);
  return it == detail::Pool().perTag.end() ? 0 : it->second.first;
}

size_t PoolBytesWithTag(uint32_t tag) {
  std::lock_guard guard(detail::Pool().lock);
  auto it = detail::Pool().perTag.find(tag);
  return it == detail::Pool().perTag.end() ? 0 : it->second.second;
}

void FailNthPoolAllocation(size_t n) {
  std::lock_guard guard(detail::Pool().lock);
  detail::Pool().failPoolAt = n;
}

void FailNth(Fault fault, size_t n) {
  std::lock_guard guard(detail::Pool().lock);
  detail::Pool().failAt[static_cast<int>(fault)] = n;
}

}  // namespace halvern::nt

using namespace halvern::nt::detail;

extern "C" {

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
  return AllocatePool(PoolType, NumberOfBytes, Tag);
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
  return AllocatePool(PoolType, NumberOfBytes, halvern::nt::MakeTag("None"));
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) { FreePool(P, Tag, true); }

VOID ExFreePool(PVOID P) { FreePool(P, 0, false); }

}  // extern "C"

// Transfers whose cipher is spread over the processors, and reads started ahead
// while the worker deciphers: results byte for byte those of the one-thread
// transform, and requests carried out as if one after the other in arrival order.
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <thread>

#include "driver_access.h"
#include "driver_fixture.h"
#include "TeaCipher.h"

namespace drivertest {
namespace {

const Key kKey = MakeKey("k3y-0f-the-p00l!");
constexpr uint64_t kImageSize = 4 << 20;

std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  std::mt19937 random(seed);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

// The reference: the portable transform, one block after the other.
std::vector<uint8_t> ScalarEnciphered(const std::vector<uint8_t>& plain) {
  std::vector<uint8_t> out(plain.size());
  EXPECT_TRUE(TeaEncipherBufferWith(TeaPathScalar, plain.data(), out.data(),
                                    static_cast<unsigned>(plain.size()), kKey.data()));
  return out;
}
std::vector<uint8_t> ScalarDeciphered(const std::vector<uint8_t>& stored) {
  std::vector<uint8_t> out(stored.size());
  EXPECT_TRUE(TeaDecipherBufferWith(TeaPathScalar, stored.data(), out.data(),
                                    static_cast<unsigned>(stored.size()), kKey.data()));
  return out;
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, uint64_t offset, size_t length) {
  return std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(offset),
                              bytes.begin() + static_cast<ptrdiff_t>(offset + length));
}

class ParallelIoTest : public GatedDiskTest {
 protected:
  void SetUp() override {
    GatedDiskTest::SetUp();
    if (HasFatalFailure()) return;
    path_ = ImagePath("pool.qmi");
    stored_ = Pattern(kImageSize, 99);
    PutFile(path_, stored_);
    ASSERT_TRUE(StatusIs(kSuccess, Mount(disk_, path_, 0, 0, kKey)));
  }
  std::string path_;
  std::vector<uint8_t> stored_;  // the image file as the test put it there
};

struct SizeRow {
  const char* name;
  uint32_t length;
  int64_t offset;
};

class SizeClassTest : public ParallelIoTest, public ::testing::WithParamInterface<SizeRow> {};

// Up to the smallest slice the worker ciphers alone; above it the transfer is
// cut into slices for the pool, whole or with a short last one; from 256 KiB
// it also moves to and from the file in pieces (two up to 1 MiB, cut at a
// quarter, then pieces of 1 MiB), the cipher of one overlapping the transfer
// of the next.
TEST_P(SizeClassTest, ReadAndWriteEqualTheOneThreadTransform) {
  const SizeRow& row = GetParam();
  std::vector<uint8_t> buffer(row.length, 0xCC);
  uint32_t count = 0;
  ASSERT_TRUE(
      StatusIs(kSuccess, halvern::nt::Read(disk_, buffer.data(), row.length, row.offset, &count)));
  EXPECT_EQ(count, row.length);
  EXPECT_TRUE(buffer == ScalarDeciphered(Slice(stored_, row.offset, row.length)));

  std::vector<uint8_t> plain = Pattern(row.length, row.length);
  ASSERT_TRUE(
      StatusIs(kSuccess, halvern::nt::Write(disk_, plain.data(), row.length, row.offset, &count)));
  EXPECT_EQ(count, row.length);
  std::vector<uint8_t> file = FileBytes(path_);
  ASSERT_EQ(file.size(), kImageSize);
  EXPECT_TRUE(Slice(file, row.offset, row.length) == ScalarEnciphered(plain));
  // Nothing around the transfer changed.
  EXPECT_TRUE(Slice(file, 0, row.offset) == Slice(stored_, 0, row.offset));
  uint64_t end = row.offset + row.length;
  EXPECT_TRUE(Slice(file, end, kImageSize - end) == Slice(stored_, end, kImageSize - end));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SizeClassTest,
    ::testing::Values(
        SizeRow{"OneBlock", 8, 4096 - 8}, SizeRow{"Sector", 512, 512}, SizeRow{"Page", 4096, 8192},
        SizeRow{"BelowOneSlice", 64 * 1024 - 8, 8}, SizeRow{"OneSlice", 64 * 1024, 65536},
        SizeRow{"TwoSlices", 128 * 1024, 4096}, SizeRow{"ShortLastSlice", 3 * 64 * 1024 + 520, 24},
        SizeRow{"BelowTheSplit", 256 * 1024 - 8, 8}, SizeRow{"SmallestSplit", 256 * 1024, 0},
        SizeRow{"SplitWithAShortLastGroup", 300 * 1024 + 8, 4096},
        SizeRow{"HalfAPiece", 512 * 1024, 65536},
        SizeRow{"OddSizeOfAFuseRequest", 654 * 1024 + 8, 1 << 20},
        SizeRow{"BelowOnePiece", (1 << 20) - 8, 8}, SizeRow{"OnePiece", 1 << 20, 3 << 20},
        SizeRow{"OnePieceAndABlock", (1 << 20) + 8, 512}, SizeRow{"TwoPieces", 2 << 20, 1 << 20},
        SizeRow{"ShortLastPiece", (2 << 20) + 4096, 8},
        SizeRow{"LargestHere", (4 << 20) - 4096, 4096}),
    [](const auto& info) { return std::string(info.param.name); });

// One request of a queue scenario.
struct Op {
  enum Kind { kRead, kWrite, kUnmount } kind;
  int64_t offset;
  uint32_t length;
  uint32_t status;       // expected
  uint32_t information;  // expected byte count
};

// A failure made to happen once the requests are queued: the n-th pool
// allocation or the n-th mapping of a caller's buffer from then on.
struct Injected {
  enum Kind { kNone, kPool, kMapping } kind = kNone;
  size_t nth = 0;
};

struct QueueRow {
  const char* name;
  std::vector<Op> ops;
  Injected fault = {};
};

class QueueTest : public ParallelIoTest, public ::testing::WithParamInterface<QueueRow> {};

constexpr int64_t kEnd = static_cast<int64_t>(kImageSize);

// The requests are queued behind a held worker, in the row's order, then
// carried out: each read sees every write queued before it and none queued
// after, past the end of the image it gets deciphered zeros, and after an
// unmount there is no media. A request refused for want of resources leaves
// its buffer or the file untouched, and nothing stays allocated.
TEST_P(QueueTest, RequestsTakeEffectInArrivalOrder) {
  const QueueRow& row = GetParam();
  std::vector<uint8_t> model = ScalarDeciphered(stored_);  // the disk's plain bytes
  size_t allocations = DdkAllocations();
  WorkerGate& gate = *gate_;
  gate.Close(halvern::nt::LiveSystemThreads());
  std::vector<uint8_t> first(512);
  uint32_t got = 0;
  ASSERT_TRUE(StatusIs(kSuccess, halvern::nt::Read(disk_, first.data(), 512, 0, &got)));
  gate.WaitUntilHeld();

  size_t n = row.ops.size();
  std::vector<std::vector<uint8_t>> buffers(n), expected(n);
  std::vector<Status> status(n, -1);
  std::vector<uint32_t> count(n, 0xFFFFFFFF);
  std::vector<std::thread> senders;
  bool mounted = true;
  for (size_t i = 0; i < n; ++i) {
    const Op& op = row.ops[i];
    if (op.kind == Op::kWrite) {
      buffers[i] = Pattern(op.length, 1000 + static_cast<uint32_t>(i));
      if (mounted && op.status == kSuccess)
        std::memcpy(&model[op.offset], buffers[i].data(), op.length);
    } else if (op.kind == Op::kRead) {
      buffers[i].assign(op.length, 0xAB);
      std::vector<uint8_t> plain(op.length, 0);
      for (uint32_t k = 0; k < op.length; ++k) {
        uint64_t at = static_cast<uint64_t>(op.offset) + k;
        if (at < kImageSize) plain[k] = model[at];
      }
      // Past the end: the file gives nothing, the caller deciphered zeros.
      uint64_t inFile = op.offset >= kEnd ? 0 : std::min<uint64_t>(op.length, kEnd - op.offset);
      std::vector<uint8_t> zeros(op.length - inFile, 0);
      std::vector<uint8_t> tail = ScalarDeciphered(zeros);
      std::copy(tail.begin(), tail.end(), plain.begin() + static_cast<ptrdiff_t>(inFile));
      expected[i] = mounted && op.status != kInsufficientResources
                        ? plain
                        : std::vector<uint8_t>(op.length, 0xAB);
    } else {
      mounted = false;
    }
    senders.emplace_back([&, i] {
      const Op& me = row.ops[i];
      if (me.kind == Op::kRead)
        status[i] = halvern::nt::Read(disk_, buffers[i].data(), me.length, me.offset, &count[i]);
      else if (me.kind == Op::kWrite)
        status[i] = halvern::nt::Write(disk_, buffers[i].data(), me.length, me.offset, &count[i]);
      else
        status[i] = Unmount(disk_);
    });
    while (QueuedRequests() != i + 1) std::this_thread::yield();
  }
  if (row.fault.kind == Injected::kPool) halvern::nt::FailNthPoolAllocation(row.fault.nth);
  if (row.fault.kind == Injected::kMapping)
    halvern::nt::FailNth(halvern::nt::Fault::MdlMapping, row.fault.nth);
  gate.Open();
  for (auto& sender : senders) sender.join();
  halvern::nt::FailNthPoolAllocation(0);
  halvern::nt::FailNth(halvern::nt::Fault::MdlMapping, 0);

  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    const Op& op = row.ops[i];
    EXPECT_TRUE(StatusIs(op.status, status[i]));
    if (op.kind == Op::kUnmount) continue;
    EXPECT_EQ(count[i], op.information);
    if (op.kind == Op::kRead) {
      EXPECT_TRUE(buffers[i] == expected[i]);
    }
  }
  EXPECT_TRUE(FileBytes(path_) == ScalarEnciphered(model));
  // After an unmount the file and the stored path are gone: the identity block stays.
  if (!mounted) {
    EXPECT_EQ(DdkAllocations(), 1u);
  } else {
    EXPECT_EQ(DdkAllocations(), allocations);
  }
}

constexpr uint32_t k654K = 654 * 1024;
Op R(int64_t offset, uint32_t length, uint32_t status = kSuccess, int64_t information = -1) {
  return Op{Op::kRead, offset, length, status,
            information < 0 ? length : static_cast<uint32_t>(information)};
}
Op W(int64_t offset, uint32_t length, uint32_t status = kSuccess) {
  return Op{Op::kWrite, offset, length, status, status == kSuccess ? length : 0};
}
constexpr uint32_t k1M = 1 << 20;  // a piece
constexpr uint32_t k2M = 2 << 20;
constexpr uint32_t kNoResources = kInsufficientResources;
Op U() { return Op{Op::kUnmount, 0, 0, kSuccess, 0}; }

INSTANTIATE_TEST_SUITE_P(
    Rows, QueueTest,
    ::testing::Values(
        QueueRow{"SequentialReads",
                 {R(0, k654K), R(k654K, k654K), R(2 * k654K, k654K), R(3 * k654K, k654K)}},
        QueueRow{"WriteBetweenTwoReads", {R(65536, 131072), W(65536, 131072), R(65536, 131072)}},
        QueueRow{"WriteBetweenReadsOfOtherPlaces",
                 {R(0, 65536), R(65536, 65536), W(32768, 65536), R(0, 131072), R(4096, 512)}},
        QueueRow{"WritesThenReads", {W(0, 4096), W(4096, 262144), R(0, 266240), R(8, 8)}},
        QueueRow{"ReadAtTheEndOfTheImage",
                 {R(0, 4096), R(kEnd - 65536, 65536), R(kEnd - 512, 512)}},
        QueueRow{"ShortReadThenReadPastTheEnd",
                 {R(kEnd - 131072, 65536), R(kEnd - 4096, 65536, kSuccess, 4096),
                  R(kEnd, 65536, kEndOfFile, 0), R(0, 512)}},
        QueueRow{"UnmountQueuedBehindReads",
                 {R(0, k654K), R(k654K, k654K), R(8192, 512), U(), R(0, 4096, kNoMedia, 0),
                  R(4096, 4096, kNoMedia, 0)}},
        QueueRow{"UnmountBehindAWriteAndARead",
                 {W(1 << 20, 65536), R(1 << 20, 65536), U(), R(1 << 20, 65536, kNoMedia, 0)}},
        // Transfers split in two pieces. The first request is never started
        // ahead, nor is a read behind a write: those take the worker's pieces.
        QueueRow{"WriteIntoTheLastPieceOfASplitRead",
                 {R(4096, k1M), W(4096 + 900 * 1024, 65536), R(4096, k1M), R(0, 256 * 1024)}},
        QueueRow{"SplitReadEndsShortInItsFirstPiece",
                 {R(kEnd - 307200, k1M, kSuccess, 307200), R(0, 512)}},
        QueueRow{"SplitReadEndsShortInItsLastPiece",
                 {R(kEnd - 921600, k1M, kSuccess, 921600), W(0, 262144), R(0, 262144)}},
        QueueRow{"SplitReadsAtAndPastTheEnd",
                 {R(kEnd - k1M, k1M), R(kEnd, 262144, kEndOfFile, 0), W(0, 4096),
                  R(kEnd, 262144, kEndOfFile, 0), R(0, k1M)}},
        QueueRow{"UnmountBehindSplitReads", {R(0, k1M), R(k1M, k1M), U(), R(0, k1M, kNoMedia, 0)}},
        // Transfers of several pieces.
        QueueRow{"WriteBetweenTwoReadsOfSeveralPieces",
                 {R(0, k2M), W(k1M - 4096, 614400), R(0, k2M), R(k2M, k2M)}},
        QueueRow{"WritesOfSeveralPiecesThenReads",
                 {W(8, k1M + 4096), W(3 * k1M, k1M), R(0, k2M), R(2 * k1M - 8, k2M + 8)}},
        QueueRow{"ReadsOfSeveralPiecesAtAndPastTheEnd",
                 {R(kEnd - k2M, k2M), R(kEnd, k2M, kEndOfFile, 0), R(0, 512)}},
        QueueRow{
            "ShortReadInALaterPiece",
            {R(kEnd - k1M - 307200, k2M, kSuccess, k1M + 307200), R(kEnd - 8, 4096, kSuccess, 8)}},
        QueueRow{
            "FileEndsWherePiecesMeet",
            {R(kEnd - k1M, k2M, kSuccess, k1M), W(0, 4096), R(kEnd - k2M, 3 * k1M, kSuccess, k2M)}},
        QueueRow{"UnmountBehindReadsOfSeveralPieces",
                 {R(0, k2M), R(k2M, k2M), U(), R(0, k2M, kNoMedia, 0)}},
        // A request refused for want of resources, on each path.
        QueueRow{"ReadBufferOfSeveralPiecesFails",
                 {R(0, k2M, kNoResources, 0), R(k2M, k2M)},
                 {Injected::kPool, 1}},
        QueueRow{"ReadOfSeveralPiecesCannotBeMapped",
                 {R(0, k2M, kNoResources, 0), R(k2M, k2M)},
                 {Injected::kMapping, 1}},
        QueueRow{"ReadStartedAheadCannotBeMapped",
                 {R(0, k2M), R(k2M, k2M, kNoResources, 0), R(0, 4096)},
                 {Injected::kMapping, 2}},
        QueueRow{"WriteBufferOfSeveralPiecesFails",
                 {W(4096, k2M, kNoResources), R(0, k2M), W(0, k2M)},
                 {Injected::kPool, 1}},
        QueueRow{"WriteOfSeveralPiecesCannotBeMapped",
                 {R(0, 4096), W(4096, k2M, kNoResources), R(0, k2M)},
                 {Injected::kMapping, 2}},
        QueueRow{"SplitReadBufferFails",
                 {R(0, k1M, kNoResources, 0), R(k1M, k1M)},
                 {Injected::kPool, 1}},
        QueueRow{"SplitReadCannotBeMapped",
                 {R(0, k1M, kNoResources, 0), R(k1M, k1M)},
                 {Injected::kMapping, 1}},
        QueueRow{"SplitWriteBufferFails",
                 {W(4096, k1M, kNoResources), R(0, k1M), W(0, 262144)},
                 {Injected::kPool, 1}},
        QueueRow{"SplitWriteCannotBeMapped",
                 {R(0, 4096), W(4096, k1M, kNoResources), R(0, k1M)},
                 {Injected::kMapping, 2}},
        QueueRow{"WriteAfterAReadWhoseBufferFails",
                 {R(0, k2M, kNoResources, 0), W(0, k2M), R(0, k2M)},
                 {Injected::kPool, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

struct AllocationRow {
  const char* name;
  size_t failing;                // which allocation, counted from the first queued request
  std::vector<uint32_t> status;  // of the three queued reads
};

class ReadAheadAllocationTest : public ParallelIoTest,
                                public ::testing::WithParamInterface<AllocationRow> {};

// Three reads queued behind a held worker: the first read's buffer is the
// first allocation, each read started ahead takes the next. A read whose own
// buffer cannot be had fails with "insufficient resources" and nothing else;
// one whose read-ahead found no memory waits for its turn and succeeds.
TEST_P(ReadAheadAllocationTest, CompletesEachReadAndLeaksNothing) {
  const AllocationRow& row = GetParam();
  size_t before = DdkAllocations();
  WorkerGate& gate = *gate_;
  gate.Close(halvern::nt::LiveSystemThreads());
  std::vector<uint8_t> first(512);
  uint32_t got = 0;
  ASSERT_TRUE(StatusIs(kSuccess, halvern::nt::Read(disk_, first.data(), 512, 0, &got)));
  gate.WaitUntilHeld();

  constexpr uint32_t kLength = 262144;
  std::vector<std::vector<uint8_t>> buffers(3, std::vector<uint8_t>(kLength, 0x3C));
  Status status[3];
  uint32_t count[3];
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back([&, i] {
      status[i] = halvern::nt::Read(disk_, buffers[i].data(), kLength, i * kLength, &count[i]);
    });
    while (QueuedRequests() != static_cast<size_t>(i + 1)) std::this_thread::yield();
  }
  halvern::nt::FailNthPoolAllocation(row.failing);
  gate.Open();
  for (auto& sender : senders) sender.join();
  halvern::nt::FailNthPoolAllocation(0);

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("read " + std::to_string(i));
    EXPECT_TRUE(StatusIs(row.status[i], status[i]));
    if (row.status[i] == kSuccess) {
      EXPECT_EQ(count[i], kLength);
      EXPECT_TRUE(buffers[i] == ScalarDeciphered(Slice(stored_, i * kLength, kLength)));
    } else {
      EXPECT_EQ(count[i], 0u);
      EXPECT_TRUE(buffers[i] == std::vector<uint8_t>(kLength, 0x3C));
    }
  }
  EXPECT_EQ(DdkAllocations(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReadAheadAllocationTest,
    ::testing::Values(
        AllocationRow{"FirstReadsOwnBuffer", 1, {kInsufficientResources, kSuccess, kSuccess}},
        AllocationRow{"SecondReadStartedAhead", 2, {kSuccess, kSuccess, kSuccess}},
        AllocationRow{"ThirdReadStartedAhead", 3, {kSuccess, kSuccess, kSuccess}}),
    [](const auto& info) { return std::string(info.param.name); });

// Writes and reads from several threads on two devices at once, each thread on
// its own stretch: every byte read back is the one written, and both images
// hold exactly the one-thread transform. Worth repeating (--gtest_repeat).
TEST_F(ParallelIoTest, ConcurrentTransfersOnTwoDevicesKeepEveryByte) {
  OpenFile* second = OpenDevice(DiskName(1));
  std::string otherPath = ImagePath("pool2.qmi");
  ASSERT_TRUE(StatusIs(kSuccess, Mount(second, otherPath, kImageSize, 0, kKey)));
  std::vector<uint8_t> models[2] = {ScalarDeciphered(stored_), std::vector<uint8_t>(kImageSize)};
  std::vector<uint8_t> initialOther = FileBytes(otherPath);
  models[1] = ScalarDeciphered(initialOther);

  constexpr int kThreads = 4;
  constexpr uint64_t kStretch = kImageSize / kThreads;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int d = 0; d < 2; ++d) {
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, d, t] {
        OpenFile* device = d == 0 ? disk_ : second;
        std::mt19937 random(static_cast<uint32_t>(d * 100 + t));
        uint64_t base = t * kStretch;
        for (int step = 0; step < 24; ++step) {
          uint32_t length = static_cast<uint32_t>(8 * (1 + random() % (kStretch / 8 / 2)));
          uint64_t offset = base + 8 * (random() % ((kStretch - length) / 8 + 1));
          uint32_t count = 0;
          if (random() % 2 == 0) {
            std::vector<uint8_t> plain = Pattern(length, static_cast<uint32_t>(random()));
            if (halvern::nt::Write(device, plain.data(), length, static_cast<int64_t>(offset),
                                   &count) != 0 ||
                count != length) {
              ++failures;
              continue;
            }
            std::memcpy(&models[d][offset], plain.data(), length);
          } else {
            std::vector<uint8_t> buffer(length);
            if (halvern::nt::Read(device, buffer.data(), length, static_cast<int64_t>(offset),
                                  &count) != 0 ||
                count != length || std::memcmp(buffer.data(), &models[d][offset], length) != 0) {
              ++failures;
            }
          }
        }
      });
    }
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(FileBytes(path_) == ScalarEnciphered(models[0]));
  EXPECT_TRUE(FileBytes(otherPath) == ScalarEnciphered(models[1]));
}

}  // namespace
}  // namespace drivertest

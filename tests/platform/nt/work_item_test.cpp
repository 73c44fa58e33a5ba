// Processors and the system worker threads.
#include <gtest/gtest.h>
#include <ntifs.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "halvern/nt_host.h"

namespace nt = halvern::nt;

namespace {

TEST(ProcessorTest, ActiveProcessorsAreThoseTheProcessMayRunOn) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  KAFFINITY mask = 0;
  ULONG count = KeQueryActiveProcessorCount(&mask);
  EXPECT_EQ(count, static_cast<ULONG>(CPU_COUNT(&set)));
  EXPECT_EQ(KeQueryActiveProcessorCount(nullptr), count);
  for (int cpu = 0; cpu < 64; ++cpu) {
    EXPECT_EQ((mask >> cpu) & 1, CPU_ISSET(cpu, &set) ? 1u : 0u) << cpu;
  }
}

struct Batch {
  std::atomic<int> runs[64];
  std::mutex lock;
  std::set<pid_t> threads;
  std::atomic<int> left;
  KEVENT done;
  bool passive = true;
  bool sawDeeperSave = true;
};

struct Item {
  WORK_QUEUE_ITEM item;
  Batch* batch;
  int index;
};

VOID CountRun(PVOID context) {
  auto* item = static_cast<Item*>(context);
  Batch* batch = item->batch;
  batch->runs[item->index]++;
  // Worker threads run at passive level and may save processor state as any
  // kernel thread does.
  XSTATE_SAVE state;
  bool saved = KeSaveExtendedProcessorState(XSTATE_MASK_AVX | XSTATE_MASK_LEGACY_SSE, &state) ==
               STATUS_SUCCESS;
  if (saved) KeRestoreExtendedProcessorState(&state);
  {
    std::lock_guard guard(batch->lock);
    batch->threads.insert(static_cast<pid_t>(syscall(SYS_gettid)));
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) batch->passive = false;
    if (!saved) batch->sawDeeperSave = false;
  }
  if (--batch->left == 0) KeSetEvent(&batch->done, IO_NO_INCREMENT, FALSE);
}

struct QueueRow {
  const char* name;
  WORK_QUEUE_TYPE type;
};

class WorkQueueTest : public ::testing::TestWithParam<QueueRow> {};

// Items queued from several threads at once each run exactly once, on the
// queue's own threads, never on the thread that queued them.
TEST_P(WorkQueueTest, EveryItemRunsOnceOnAWorkerThread) {
  constexpr int kItems = 64;
  Batch batch;
  for (auto& run : batch.runs) run = 0;
  batch.left = kItems;
  KeInitializeEvent(&batch.done, NotificationEvent, FALSE);
  std::vector<Item> items(kItems);
  std::set<pid_t> senders;
  std::mutex sendersLock;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      {
        std::lock_guard guard(sendersLock);
        senders.insert(static_cast<pid_t>(syscall(SYS_gettid)));
      }
      for (int i = t; i < kItems; i += 4) {
        items[i].batch = &batch;
        items[i].index = i;
        ExInitializeWorkItem(&items[i].item, CountRun, &items[i]);
        ExQueueWorkItem(&items[i].item, GetParam().type);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  LARGE_INTEGER tenSeconds;
  tenSeconds.QuadPart = -100000000LL;
  ASSERT_EQ(KeWaitForSingleObject(&batch.done, Executive, KernelMode, FALSE, &tenSeconds),
            STATUS_SUCCESS);
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(batch.runs[i].load(), 1) << i;
  std::lock_guard guard(batch.lock);
  EXPECT_TRUE(batch.passive);
  EXPECT_TRUE(batch.sawDeeperSave);
  pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  EXPECT_EQ(batch.threads.count(self), 0u);
  for (pid_t sender : senders) EXPECT_EQ(batch.threads.count(sender), 0u);
  ULONG limit =
      GetParam().type == HyperCriticalWorkQueue ? 1 : KeQueryActiveProcessorCount(nullptr);
  EXPECT_LE(batch.threads.size(), static_cast<size_t>(limit));
}

// The queue's threads start at its first item and stay; their objects are the
// system's, so the live count after the item has run is the count before it.
TEST_P(WorkQueueTest, StartingTheQueueLeavesTheLiveCountAsItWas) {
  KeGetCurrentThread();  // this thread's own object lives as long as the thread
  size_t before = nt::LiveKernelObjects();
  Batch batch;
  for (auto& run : batch.runs) run = 0;
  batch.left = 1;
  KeInitializeEvent(&batch.done, NotificationEvent, FALSE);
  Item item{{}, &batch, 0};
  ExInitializeWorkItem(&item.item, CountRun, &item);
  ExQueueWorkItem(&item.item, GetParam().type);
  LARGE_INTEGER tenSeconds;
  tenSeconds.QuadPart = -100000000LL;
  ASSERT_EQ(KeWaitForSingleObject(&batch.done, Executive, KernelMode, FALSE, &tenSeconds),
            STATUS_SUCCESS);
  EXPECT_EQ(nt::LiveKernelObjects(), before);
}

INSTANTIATE_TEST_SUITE_P(Rows, WorkQueueTest,
                         ::testing::Values(QueueRow{"Critical", CriticalWorkQueue},
                                           QueueRow{"Delayed", DelayedWorkQueue},
                                           QueueRow{"HyperCritical", HyperCriticalWorkQueue}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Blocker {
  WORK_QUEUE_ITEM item;
  KEVENT release;
  KEVENT started;
  KEVENT finished;
};

VOID Block(PVOID context) {
  auto* blocker = static_cast<Blocker*>(context);
  KeSetEvent(&blocker->started, IO_NO_INCREMENT, FALSE);
  KeWaitForSingleObject(&blocker->release, Executive, KernelMode, FALSE, nullptr);
  KeSetEvent(&blocker->finished, IO_NO_INCREMENT, FALSE);
}

// An item that waits holds one worker thread only: the others go on serving
// the queue, so items run side by side on as many threads as processors.
TEST(WorkerThreadTest, ABlockedItemLeavesTheOtherThreadsServing) {
  if (KeQueryActiveProcessorCount(nullptr) < 2) GTEST_SKIP() << "one processor";
  Blocker blocker;
  KeInitializeEvent(&blocker.release, NotificationEvent, FALSE);
  KeInitializeEvent(&blocker.started, NotificationEvent, FALSE);
  KeInitializeEvent(&blocker.finished, NotificationEvent, FALSE);
  ExInitializeWorkItem(&blocker.item, Block, &blocker);
  ExQueueWorkItem(&blocker.item, DelayedWorkQueue);
  LARGE_INTEGER tenSeconds;
  tenSeconds.QuadPart = -100000000LL;
  ASSERT_EQ(KeWaitForSingleObject(&blocker.started, Executive, KernelMode, FALSE, &tenSeconds),
            STATUS_SUCCESS);

  Batch batch;
  for (auto& run : batch.runs) run = 0;
  batch.left = 1;
  KeInitializeEvent(&batch.done, NotificationEvent, FALSE);
  Item item{{}, &batch, 0};
  ExInitializeWorkItem(&item.item, CountRun, &item);
  ExQueueWorkItem(&item.item, DelayedWorkQueue);
  EXPECT_EQ(KeWaitForSingleObject(&batch.done, Executive, KernelMode, FALSE, &tenSeconds),
            STATUS_SUCCESS);
  KeSetEvent(&blocker.release, IO_NO_INCREMENT, FALSE);
  // The blocker is on this stack: it must be done with it before the test ends.
  EXPECT_EQ(KeWaitForSingleObject(&blocker.finished, Executive, KernelMode, FALSE, &tenSeconds),
            STATUS_SUCCESS);
}

TEST(InterlockedTest, OperationsAnswerAsWindowsDoes) {
  LONG value = 5;
  EXPECT_EQ(InterlockedIncrement(&value), 6);
  EXPECT_EQ(InterlockedDecrement(&value), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&value, 10), 5);
  EXPECT_EQ(value, 15);
  EXPECT_EQ(InterlockedCompareExchange(&value, 1, 14), 15);  // no match: unchanged
  EXPECT_EQ(value, 15);
  EXPECT_EQ(InterlockedCompareExchange(&value, 1, 15), 15);
  EXPECT_EQ(value, 1);
}

TEST(InterlockedTest, IncrementsFromManyThreadsAreNeverLost) {
  LONG counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) InterlockedIncrement(&counter);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 800000);
}

}  // namespace

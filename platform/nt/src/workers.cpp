// Processors and the system worker threads: ExQueueWorkItem hands an item to
// one of the threads of its queue, which runs the item's routine once. Each
// queue has as many threads as there are active processors (one for the
// hyper-critical queue), started when the queue is first used and kept for the
// life of the process, as the system's own threads are. Their thread objects
// are standing ones: LiveKernelObjects does not count them.
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "internal.h"

namespace halvern::nt::detail {
namespace {

struct WorkQueue {
  std::mutex lock;
  std::condition_variable ready;
  LIST_ENTRY items;  // WORK_QUEUE_ITEM.List, first in, first out
  std::once_flag started;
  WorkQueue() { InitializeListHead(&items); }
};

WorkQueue* Queues() {
  static WorkQueue* queues = new WorkQueue[MaximumWorkQueue];  // outlives every static destructor
  return queues;
}

// Windows runs the critical queue at 13, the delayed one at 12 and the
// hyper-critical one at 15; the worker threads keep those, mapped as the layer
// maps every priority (a refused raise leaves the thread as it is).
KPRIORITY PriorityOf(WORK_QUEUE_TYPE type) {
  switch (type) {
    case CriticalWorkQueue:
      return 13;
    case HyperCriticalWorkQueue:
      return 15;
    default:
      return 12;
  }
}

void WorkerMain(WORK_QUEUE_TYPE type, Thread* self) {
  AdoptThreadObject(self);
  KPRIORITY priority = PriorityOf(type);
  self->priority = priority;
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 8 - priority);
  WorkQueue& queue = Queues()[type];
  for (;;) {
    PWORK_QUEUE_ITEM item;
    {
      std::unique_lock guard(queue.lock);
      queue.ready.wait(guard, [&] { return !IsListEmpty(&queue.items); });
      item = CONTAINING_RECORD(RemoveHeadList(&queue.items), WORK_QUEUE_ITEM, List);
    }
    item->List.Flink = nullptr;
    // The routine may free or reuse the item: read nothing of it afterwards.
    item->WorkerRoutine(item->Parameter);
  }
}

void StartWorkers(WORK_QUEUE_TYPE type) {
  ULONG count = type == HyperCriticalWorkQueue ? 1 : KeQueryActiveProcessorCount(nullptr);
  for (ULONG i = 0; i < count; ++i) {
    // The threads and their objects are the system's and stay for the life of
    // the process: standing objects, as the namespace's directories are, so
    // the live count shows only what drivers and callers hold, whenever the
    // queue happens to start.
    Thread* self = NewWorkerThreadObject();
    if (self == nullptr) BugCheck("no memory for a system worker thread");
    std::thread(WorkerMain, type, self).detach();
  }
}

}  // namespace
}  // namespace halvern::nt::detail

using namespace halvern::nt::detail;

extern "C" {

ULONG KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ULONG count = 0;
  KAFFINITY mask = 0;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &set)) continue;
      ++count;
      if (cpu < static_cast<int>(8 * sizeof(KAFFINITY))) mask |= static_cast<KAFFINITY>(1) << cpu;
    }
  }
  if (count == 0) {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    count = online > 0 ? static_cast<ULONG>(online) : 1;
    mask = count >= 8 * sizeof(KAFFINITY) ? ~static_cast<KAFFINITY>(0)
                                          : (static_cast<KAFFINITY>(1) << count) - 1;
  }
  if (ActiveProcessors != nullptr) *ActiveProcessors = mask;
  return count;
}

VOID ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType) {
  if (WorkItem == nullptr || WorkItem->WorkerRoutine == nullptr)
    BugCheck("ExQueueWorkItem without a routine");
  if (QueueType < CriticalWorkQueue || QueueType >= MaximumWorkQueue)
    BugCheck("ExQueueWorkItem to an unknown queue");
  if (WorkItem->List.Flink != nullptr) BugCheck("ExQueueWorkItem of an item already queued");
  WorkQueue& queue = Queues()[QueueType];
  std::call_once(queue.started, StartWorkers, QueueType);
  {
    std::lock_guard guard(queue.lock);
    InsertTailList(&queue.items, &WorkItem->List);
  }
  queue.ready.notify_one();
}

}  // extern "C"

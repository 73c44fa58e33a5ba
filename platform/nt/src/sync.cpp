// Dispatcher objects and threads: events, waits, spin locks, interlocked
// lists, IRQL, system threads and their priority, extended processor state.
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <setjmp.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "internal.h"

namespace halvern::nt::detail {
namespace {

std::atomic<long> liveSystemThreads{0};

void DestroyThread(void* body) {
  auto* thread = static_cast<Thread*>(body);
  if (thread->impersonation != nullptr) DereferenceObject(thread->impersonation);
  thread->~Thread();
}

long Futex(volatile LONG* word, int op, int value, const timespec* timeout) {
  return syscall(SYS_futex, const_cast<LONG*>(word), op, value, timeout, nullptr, 0);
}

void WakeAll(volatile LONG* word) { Futex(word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr); }

// Per-thread kernel state of every thread that calls into the layer.
struct ThreadState {
  Thread* thread = nullptr;
  KIRQL irql = PASSIVE_LEVEL;
  PXSTATE_SAVE xstateTop = nullptr;
  jmp_buf* exitJump = nullptr;  // system threads: where PsTerminateSystemThread leaves
  ~ThreadState();
};
thread_local ThreadState threadState;

void SignalEnd(Thread* thread);

ThreadState::~ThreadState() {
  if (thread != nullptr && !thread->systemThread) SignalEnd(thread);
}

Thread* NewThreadObject() {
  Thread* thread = NewObject<Thread>(&kThreadKind);
  if (thread == nullptr) return nullptr;
  thread->Header.Type = kThreadObjectType;
  thread->Header.Size = sizeof(Thread) / 4;
  thread->Header.SignalState = 0;
  return thread;
}

// Remaining time of a kernel timeout (100 ns units; negative = relative,
// positive = absolute system time since 1601), or nullopt without one.
struct Deadline {
  bool infinite = true;
  timespec end{};
};

Deadline MakeDeadline(const LARGE_INTEGER* timeout) {
  Deadline deadline;
  if (timeout == nullptr) return deadline;
  deadline.infinite = false;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long relative100ns;
  if (timeout->QuadPart <= 0) {
    relative100ns = -timeout->QuadPart;
  } else {
    timespec real;
    clock_gettime(CLOCK_REALTIME, &real);
    long long nowNt =
        (static_cast<long long>(real.tv_sec) + 11644473600LL) * 10000000LL + real.tv_nsec / 100;
    relative100ns = timeout->QuadPart > nowNt ? timeout->QuadPart - nowNt : 0;
  }
  long long ns = now.tv_nsec + (relative100ns % 10000000LL) * 100;
  deadline.end.tv_sec = now.tv_sec + relative100ns / 10000000LL + ns / 1000000000LL;
  deadline.end.tv_nsec = ns % 1000000000LL;
  return deadline;
}

// False when the deadline has passed; otherwise the time left in *left.
bool TimeLeft(const Deadline& deadline, timespec* left) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long ns = (static_cast<long long>(deadline.end.tv_sec) - now.tv_sec) * 1000000000LL +
                 (deadline.end.tv_nsec - now.tv_nsec);
  if (ns <= 0) return false;
  left->tv_sec = ns / 1000000000LL;
  left->tv_nsec = ns % 1000000000LL;
  return true;
}

NTSTATUS WaitOn(DISPATCHER_HEADER* header, const LARGE_INTEGER* timeout) {
  const bool autoReset = header->Type == SynchronizationEvent;
  Deadline deadline = MakeDeadline(timeout);
  for (;;) {
    if (autoReset) {
      LONG expected = 1;
      if (__atomic_compare_exchange_n(&header->SignalState, &expected, 0, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE)) {
        return STATUS_SUCCESS;
      }
    } else if (__atomic_load_n(&header->SignalState, __ATOMIC_ACQUIRE) != 0) {
      return STATUS_SUCCESS;
    }
    timespec left;
    timespec* wait = nullptr;
    if (!deadline.infinite) {
      if (!TimeLeft(deadline, &left)) return STATUS_TIMEOUT;
      wait = &left;
    }
    Futex(&header->SignalState, FUTEX_WAIT_PRIVATE, 0, wait);
  }
}

// Linux scheduling for a kernel priority. 16 and above (the real-time class)
// becomes nice -10 under the normal fair scheduler: such a thread wins the CPU
// over ordinary threads most of the time but can never starve them, unlike a
// real-time policy. 8 is normal (nice 0); lower priorities are nicer.
int NiceForPriority(KPRIORITY priority) {
  if (priority >= LOW_REALTIME_PRIORITY) return -10;
  int nice = 8 - priority;
  if (nice < -7) nice = -7;
  if (nice > 19) nice = 19;
  return nice;
}

struct StartBlock {
  Thread* thread;
  PKSTART_ROUTINE routine;
  PVOID context;
};

// Drops the running thread's own reference and signals its object, so that
// a waiter finds the thread gone: neither counted nor holding its object.
void SignalEnd(Thread* thread) {
  threadState.thread = nullptr;
  bool last = false;
  {
    std::lock_guard barrier(ThreadEndBarrier());
    last = HeaderOf(thread)->pointerCount.fetch_sub(1) == 1;
    if (!last) {
      __atomic_store_n(&thread->Header.SignalState, 1, __ATOMIC_RELEASE);
      WakeAll(&thread->Header.SignalState);
    }
  }
  if (last) DestroyUnreferenced(thread);  // nobody holds it, so nobody waits
}

void EndThread(Thread* thread) {
  --liveSystemThreads;
  SignalEnd(thread);
}

void* SystemThreadMain(void* argument) {
  StartBlock start = *static_cast<StartBlock*>(argument);
  delete static_cast<StartBlock*>(argument);
  Thread* thread = start.thread;
  thread->tid = static_cast<pid_t>(syscall(SYS_gettid));
  threadState.thread = thread;
  jmp_buf exitJump;
  threadState.exitJump = &exitJump;
  if (setjmp(exitJump) == 0) start.routine(start.context);
  // Back from the routine or from PsTerminateSystemThread.
  threadState.exitJump = nullptr;
  if (thread->impersonation != nullptr) PsRevertToSelf();
  EndThread(thread);
  return nullptr;
}

}  // namespace

const ObjectKind kThreadKind = {"Thread", DestroyThread, nullptr};

Thread* CurrentThread() {
  if (threadState.thread == nullptr) {
    Thread* thread = NewThreadObject();
    if (thread == nullptr) BugCheck("no memory for the current thread's object");
    thread->tid = static_cast<pid_t>(syscall(SYS_gettid));
    threadState.thread = thread;
  }
  return threadState.thread;
}

Thread* NewWorkerThreadObject() {
  Thread* thread = NewThreadObject();
  if (thread != nullptr) MarkStanding(thread);
  return thread;
}

void AdoptThreadObject(Thread* thread) {
  if (threadState.thread != nullptr) BugCheck("a thread that already has its object");
  thread->tid = static_cast<pid_t>(syscall(SYS_gettid));
  threadState.thread = thread;
}

}  // namespace halvern::nt::detail

namespace halvern::nt {
size_t LiveSystemThreads() { return static_cast<size_t>(detail::liveSystemThreads.load()); }
}  // namespace halvern::nt

using namespace halvern::nt::detail;

extern "C" {

// ---------------------------------------------------------------- events and waits
VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  Event->Header.Type = static_cast<UCHAR>(Type);
  Event->Header.Size = sizeof(KEVENT) / 4;
  Event->Header.Signalling = 0;
  Event->Header.Reserved1 = 0;
  Event->Header.SignalState = State ? 1 : 0;
  InitializeListHead(&Event->Header.WaitListHead);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) {
  // Nothing of the event is read once it is signalled: the waiter may free it
  // as soon as it sees the signal (an event on the waiter's stack). The wake
  // itself only names the address.
  const int wakers = Event->Header.Type == SynchronizationEvent ? 1 : INT_MAX;
  volatile LONG* word = &Event->Header.SignalState;
  LONG previous = __atomic_exchange_n(word, 1, __ATOMIC_ACQ_REL);
  if (previous == 0) Futex(word, FUTEX_WAKE_PRIVATE, wakers, nullptr);
  return previous;
}

LONG KeResetEvent(PRKEVENT Event) {
  return __atomic_exchange_n(&Event->Header.SignalState, 0, __ATOMIC_ACQ_REL);
}

VOID KeClearEvent(PRKEVENT Event) {
  __atomic_store_n(&Event->Header.SignalState, 0, __ATOMIC_RELEASE);
}

LONG KeReadStateEvent(PRKEVENT Event) {
  return __atomic_load_n(&Event->Header.SignalState, __ATOMIC_ACQUIRE);
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                               PLARGE_INTEGER Timeout) {
  auto* header = static_cast<DISPATCHER_HEADER*>(Object);
  if (header->Type != NotificationEvent && header->Type != SynchronizationEvent &&
      header->Type != kThreadObjectType) {
    BugCheck("KeWaitForSingleObject on an object that cannot be waited on");
  }
  return WaitOn(header, Timeout);
}

NTSTATUS ZwWaitForSingleObject(HANDLE Handle, BOOLEAN, PLARGE_INTEGER Timeout) {
  NTSTATUS status;
  void* body = ReferenceHandle(Handle, nullptr, nullptr, &status);
  if (body == nullptr) return status;
  if (HeaderOf(body)->kind != &kThreadKind) {
    DereferenceObject(body);
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  status = WaitOn(&static_cast<Thread*>(body)->Header, Timeout);
  DereferenceObject(body);
  return status;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval) {
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  WaitOn(&never.Header, Interval);
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- spin locks
VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { *SpinLock = 0; }

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  // The holder is an ordinary thread that can be preempted: spin briefly, then
  // give the processor away instead of burning it.
  for (unsigned spins = 0; __atomic_exchange_n(SpinLock, 1, __ATOMIC_ACQUIRE) != 0; ++spins) {
    while (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) != 0) {
      if (++spins > 100) {
        sched_yield();
      } else {
        __builtin_ia32_pause();
      }
    }
  }
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
  if (__atomic_exchange_n(SpinLock, 0, __ATOMIC_RELEASE) == 0)
    BugCheck("release of a spin lock not held");
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
  KIRQL old = threadState.irql;
  KeAcquireSpinLockAtDpcLevel(SpinLock);
  threadState.irql = DISPATCH_LEVEL;
  return old;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  KeReleaseSpinLockFromDpcLevel(SpinLock);
  threadState.irql = NewIrql;
}

KIRQL KeGetCurrentIrql(void) { return threadState.irql; }

// ---------------------------------------------------------------- interlocked lists
PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                        PKSPIN_LOCK Lock) {
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(Lock);
  PLIST_ENTRY first = IsListEmpty(ListHead) ? nullptr : ListHead->Flink;
  InsertHeadList(ListHead, ListEntry);
  KeReleaseSpinLock(Lock, irql);
  return first;
}

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                        PKSPIN_LOCK Lock) {
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(Lock);
  PLIST_ENTRY last = IsListEmpty(ListHead) ? nullptr : ListHead->Blink;
  InsertTailList(ListHead, ListEntry);
  KeReleaseSpinLock(Lock, irql);
  return last;
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(Lock);
  PLIST_ENTRY entry = IsListEmpty(ListHead) ? nullptr : RemoveHeadList(ListHead);
  KeReleaseSpinLock(Lock, irql);
  return entry;
}

// ---------------------------------------------------------------- threads
PKTHREAD KeGetCurrentThread(void) { return reinterpret_cast<PKTHREAD>(CurrentThread()); }

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
  auto* thread = reinterpret_cast<halvern::nt::detail::Thread*>(Thread);
  KPRIORITY old = thread->priority;
  thread->priority = Priority;
  int nice = NiceForPriority(Priority);
  if (thread->tid != 0 && setpriority(PRIO_PROCESS, static_cast<id_t>(thread->tid), nice) != 0) {
    // Without CAP_SYS_NICE a raise is refused; the thread keeps its priority.
    DebugOutput("KeSetPriorityThread: scheduling priority left unchanged (no permission)");
  }
  return old;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD Thread) {
  return reinterpret_cast<halvern::nt::detail::Thread*>(Thread)->priority;
}

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES, HANDLE,
                              PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext) {
  if (ThreadHandle == nullptr || StartRoutine == nullptr) return STATUS_INVALID_PARAMETER;
  if (ShouldFail(halvern::nt::Fault::SystemThread)) return STATUS_INSUFFICIENT_RESOURCES;
  Thread* thread = NewThreadObject();
  if (thread == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  thread->systemThread = true;
  auto* start = new (std::nothrow) StartBlock{thread, StartRoutine, StartContext};
  if (start == nullptr) {
    DereferenceObject(thread);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // References: the caller's creation one goes to the running thread; the handle takes its own.
  *ThreadHandle = CreateHandle(thread, DesiredAccess);
  ++liveSystemThreads;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  int error = pthread_create(&id, &attributes, SystemThreadMain, start);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    delete start;
    --liveSystemThreads;
    ZwClose(*ThreadHandle);
    *ThreadHandle = nullptr;
    DereferenceObject(thread);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (ClientId != nullptr) {
    ClientId->UniqueProcess = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(4));
    ClientId->UniqueThread = reinterpret_cast<HANDLE>(thread);
  }
  return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS) {
  if (threadState.exitJump == nullptr) BugCheck("PsTerminateSystemThread outside a system thread");
  longjmp(*threadState.exitJump, 1);
}

// ---------------------------------------------------------------- processor state
// User space keeps the thread's floating-point and vector state across every
// switch, so there is nothing to save; the calls keep their pairing rules.
NTSTATUS KeSaveExtendedProcessorState(ULONG64 Mask, PXSTATE_SAVE XStateSave) {
  if (XStateSave == nullptr) return STATUS_INVALID_PARAMETER;
  XStateSave->Prev = threadState.xstateTop;
  XStateSave->Thread = KeGetCurrentThread();
  XStateSave->Level =
      static_cast<UCHAR>(XStateSave->Prev == nullptr ? 1 : XStateSave->Prev->Level + 1);
  XStateSave->Mask = Mask;
  threadState.xstateTop = XStateSave;
  return STATUS_SUCCESS;
}

VOID KeRestoreExtendedProcessorState(PXSTATE_SAVE XStateSave) {
  if (XStateSave == nullptr || XStateSave != threadState.xstateTop) {
    BugCheck("KeRestoreExtendedProcessorState out of order");
  }
  threadState.xstateTop = XStateSave->Prev;
}

NTSTATUS KeSaveFloatingPointState(PKFLOATING_SAVE FloatSave) {
  return FloatSave == nullptr ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

NTSTATUS KeRestoreFloatingPointState(PKFLOATING_SAVE FloatSave) {
  return FloatSave == nullptr ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

}  // extern "C"

// Events, system threads, debug output and processor state.
#include <gtest/gtest.h>
#include <ntifs.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "halvern/nt_host.h"

namespace nt = halvern::nt;

namespace {

struct EventRow {
  const char* name;
  EVENT_TYPE type;
  NTSTATUS secondWait;  // after one signal and one satisfied wait
};

class EventTest : public ::testing::TestWithParam<EventRow> {};

// A zero timeout makes each wait a poll. KeSetEvent returns the previous state, 0. One satisfied
// wait resets a synchronization event but leaves a notification event set, so only the second wait
// differs between the rows.
TEST_P(EventTest, SynchronizationEventsResetOnWakeNotificationEventsStaySet) {
  KEVENT event;
  KeInitializeEvent(&event, GetParam().type, FALSE);
  LARGE_INTEGER poll;
  poll.QuadPart = 0;
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
  EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll),
            GetParam().secondWait);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EventTest,
    ::testing::Values(EventRow{"Synchronization", SynchronizationEvent, STATUS_TIMEOUT},
                      EventRow{"Notification", NotificationEvent, STATUS_SUCCESS}),
    [](const auto& info) { return std::string(info.param.name); });

// The signal may land before or after the wait starts, and either order must succeed. Afterwards
// the satisfied wait has reset the synchronization event, so its state reads 0.
TEST(EventTest, SignalFromAnotherThreadWakesTheWaiter) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  std::thread signaller([&] { KeSetEvent(&event, IO_NO_INCREMENT, FALSE); });
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  signaller.join();
  EXPECT_EQ(KeReadStateEvent(&event), 0);
}

// Filled in by ThreadRoutine on the system thread. The test reads it only after waiting for that
// thread to end.
struct ThreadContext {
  KEVENT go;
  LONG steps;
  KPRIORITY oldPriority;
  KPRIORITY newPriority;
  int nice;
  int policy;
};

// Terminates from inside a nested call, so control never returns to ThreadRoutine.
void Leave(ThreadContext* context) {
  context->steps++;
  PsTerminateSystemThread(STATUS_SUCCESS);  // from a nested call: never returns
}

// Records the priority before and after raising it to LOW_REALTIME_PRIORITY, plus the nice value
// and scheduling policy of its own host thread. It then waits for go, adds one step and leaves
// through Leave, which adds the second.
VOID ThreadRoutine(PVOID argument) {
  auto* context = static_cast<ThreadContext*>(argument);
  context->oldPriority = KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
  context->newPriority = KeQueryPriorityThread(KeGetCurrentThread());
  // On Linux, getpriority with PRIO_PROCESS and a thread id reads that single thread's nice value.
  context->nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  context->policy = sched_getscheduler(0);
  KeWaitForSingleObject(&context->go, Executive, KernelMode, FALSE, nullptr);
  context->steps++;
  Leave(context);
  context->steps += 100;
}

// Closing the handle does not end the thread, which stays live and still referenced. A second
// close of the same handle is invalid. The poll times out because the thread is blocked on go, and
// after go is set the wait on the thread object returns once the thread has terminated.
TEST(ThreadTest, WaitOnTheThreadObjectReturnsWhenItHasEnded) {
  ThreadContext context{};
  KeInitializeEvent(&context.go, NotificationEvent, FALSE);
  const size_t before = nt::LiveSystemThreads();
  HANDLE handle = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                 ThreadRoutine, &context),
            STATUS_SUCCESS);
  PVOID thread = nullptr;
  ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread,
                                      nullptr),
            STATUS_SUCCESS);
  PVOID wrongType = nullptr;
  EXPECT_EQ(
      ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode, &wrongType, nullptr),
      STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
  // The handle is gone after the first close.
  EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);
  EXPECT_EQ(nt::LiveSystemThreads(), before + 1);
  LARGE_INTEGER poll;
  poll.QuadPart = 0;
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
  KeSetEvent(&context.go, IO_NO_INCREMENT, FALSE);
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ObDereferenceObject(thread);
  EXPECT_EQ(context.steps, 2);  // nothing after PsTerminateSystemThread ran
  // 8 is the priority the thread had before raising it.
  EXPECT_EQ(context.oldPriority, 8);
  EXPECT_EQ(context.newPriority, LOW_REALTIME_PRIORITY);
  // The lowest real-time priority is a raised share of the fair scheduler, no real-time policy.
  EXPECT_EQ(context.policy, SCHED_OTHER);
  // Only a privileged process may set a negative nice value, so that value is checked only when
  // running as root.
  if (geteuid() == 0) {
    EXPECT_EQ(context.nice, -10);
  }
  // The count is back to before once the thread has ended and the last reference is released.
  EXPECT_EQ(nt::LiveSystemThreads(), before);
}

struct FaultRow {
  const char* name;
  nt::Fault fault;
};

class ThreadFaultTest : public ::testing::TestWithParam<FaultRow> {};

// Returns at once, so the thread ends right away.
VOID Idle(PVOID) {}

// FailNth with 1 makes the first use of the chosen fault point fail. A thread-start fault fails
// PsCreateSystemThread itself. A reference fault lets creation report success, but the handle
// cannot then be referenced and a wait on it finds the thread already ended.
TEST_P(ThreadFaultTest, InjectedFailuresReachTheCaller) {
  nt::FailNth(GetParam().fault, 1);
  HANDLE handle = nullptr;
  NTSTATUS status =
      PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Idle, nullptr);
  if (GetParam().fault == nt::Fault::SystemThread) {
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    return;
  }
  ASSERT_EQ(status, STATUS_SUCCESS);
  PVOID thread = nullptr;
  EXPECT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread,
                                      nullptr),
            STATUS_INVALID_HANDLE);
  EXPECT_EQ(ZwWaitForSingleObject(handle, FALSE, nullptr), STATUS_SUCCESS);  // ended
  ZwClose(handle);
}

INSTANTIATE_TEST_SUITE_P(Rows, ThreadFaultTest,
                         ::testing::Values(FaultRow{"ThreadStart", nt::Fault::SystemThread},
                                           FaultRow{"Reference", nt::Fault::ObjectReference}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PrintRow {
  const char* name;
  std::string (*print)();
  const char* expected;
};

// A global, because print is a plain function pointer, so the row lambdas cannot capture it. The
// sink lambda writes here as well.
std::string captured;

class DbgPrintTest : public ::testing::TestWithParam<PrintRow> {
 protected:
  // Each test starts with empty captured text and sends DbgPrint output into it. TearDown removes
  // the sink again.
  void SetUp() override {
    captured.clear();
    nt::SetDebugSink([](const char* text) { captured += text; });
  }
  void TearDown() override { nt::SetDebugSink(nullptr); }
};

TEST_P(DbgPrintTest, FormatsWithWindowsWidths) {
  EXPECT_EQ(GetParam().print(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, DbgPrintTest,
                         ::testing::Values(PrintRow{"Plain",
                                                    [] {
                                                      DbgPrint("THREAD");
                                                      return captured;
                                                    },
                                                    "THREAD"},
                                           PrintRow{"LongIs32Bits",
                                                    [] {
                                                      // long is 32 bits, as on Windows, so 0xFFFFFFFF
                                                      // prints as 4294967295 and -1 stays -1.
                                                      DbgPrint("%lu %ld", 0xFFFFFFFFu, -1);
                                                      return captured;
                                                    },
                                                    "4294967295 -1"},
                                           PrintRow{"StarWidthAndPrecision",
                                                    [] {
                                                      // The star arguments give width 4 for 7 ("   7"),
                                                      // then width 5 and precision 2 for "abc",
                                                      // left-aligned ("ab   ").
                                                      DbgPrint("[%*d|%-*.*s]", 4, 7, 5, 2, "abc");
                                                      return captured;
                                                    },
                                                    "[   7|ab   ]"},
                                           PrintRow{"I64",
                                                    [] {
                                                      // 1<<40 is 1099511627776, and 255 prints as ff.
                                                      DbgPrint("%I64u|%llx", 1ULL << 40, 255ULL);
                                                      return captured;
                                                    },
                                                    "1099511627776|ff"},
                                           PrintRow{"WideString",
                                                    [] {
                                                      // A wide string argument is written out as UTF-8.
                                                      DbgPrint("<%ws>", L"h\u00e9");
                                                      return captured;
                                                    },
                                                    "<h\xc3\xa9>"},
                                           PrintRow{"CountedStrings",
                                                    [] {
                                                      UNICODE_STRING u;
                                                      RtlInitUnicodeString(&u, L"uni");
                                                      ANSI_STRING a;
                                                      RtlInitAnsiString(&a, "ansi");
                                                      // %wZ and %Z print counted strings. %5s pads "ab" to
                                                      // "   ab", and %-3d gives "7  ".
                                                      DbgPrint("%wZ %Z %5s|%-3d|", &u, &a, "ab", 7);
                                                      return captured;
                                                    },
                                                    "uni ansi    ab|7  |"},
                                           PrintRow{"Swprintf",
                                                    [] {
                                                      WCHAR buffer[64];
                                                      // The result has 7+8+8+2 = 25 units, and that count
                                                      // is what swprintf returns.
                                                      int n = swprintf(
                                                          buffer, L"\\Device\\Halvern\\Halvern%u",
                                                          11u);
                                                      UNICODE_STRING u;
                                                      RtlInitUnicodeString(&u, buffer);
                                                      DbgPrint("%d %wZ", n, &u);
                                                      return captured;
                                                    },
                                                    "25 \\Device\\Halvern\\Halvern11"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Saving while a state is already saved nests: inner.Prev points at outer. Restores must run
// innermost first, so restoring outer a second time dies with "out of order".
TEST(ProcessorStateTest, SavesNestAndRestoreInOrder) {
  XSTATE_SAVE outer, inner;
  EXPECT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_LEGACY | XSTATE_MASK_AVX, &outer),
            STATUS_SUCCESS);
  EXPECT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_LEGACY, &inner), STATUS_SUCCESS);
  EXPECT_EQ(inner.Prev, &outer);
  KeRestoreExtendedProcessorState(&inner);
  KeRestoreExtendedProcessorState(&outer);
  EXPECT_DEATH(KeRestoreExtendedProcessorState(&outer), "out of order");
}

// Two threads each append 2000 entries under the same lock. The two threads may interleave freely,
// but each thread's own entries must come out in increasing index order. An entry's index is found
// by pointer difference into entries, which is never resized, so the addresses stay fixed.
TEST(SpinLockTest, InterlockedListsKeepOrderAcrossThreads) {
  LIST_ENTRY head;
  KSPIN_LOCK lock;
  InitializeListHead(&head);
  KeInitializeSpinLock(&lock);
  constexpr int kPerThread = 2000;
  std::vector<LIST_ENTRY> entries(2 * kPerThread);
  auto producer = [&](int first) {
    for (int i = 0; i < kPerThread; ++i)
      ExInterlockedInsertTailList(&head, &entries[first + i], &lock);
  };
  std::thread a(producer, 0), b(producer, kPerThread);
  a.join();
  b.join();
  int lastA = -1, lastB = -1, count = 0;
  // ExInterlockedRemoveHeadList returns NULL once the list is empty, which ends the loop.
  while (PLIST_ENTRY e = ExInterlockedRemoveHeadList(&head, &lock)) {
    int index = static_cast<int>(e - entries.data());
    // Indexes below kPerThread were inserted by thread a, the rest by thread b.
    int& last = index < kPerThread ? lastA : lastB;
    EXPECT_GT(index, last);  // each producer's entries come out in its order
    last = index;
    ++count;
  }
  EXPECT_EQ(count, 2 * kPerThread);
  // After all the lock operations the IRQL must be back at PASSIVE_LEVEL.
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

}  // namespace

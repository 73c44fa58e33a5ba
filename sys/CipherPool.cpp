// The buffer transform of one transfer, spread over several processors. Each
// participant (the device's worker, and helpers on the system's critical work
// queue) saves its extended processor state around its slices, as kernel code
// must.
#include "ImageDevice.h"

// Slices are whole pages and at least this large. Each slice of a transfer
// beyond the first wakes a helper, and a woken helper takes tens of
// microseconds to start, longer on a busy machine, while a 64 KiB slice
// ciphers in some 30: smaller slices, which would give every processor a part
// of a 128 KiB transfer, made such transfers slower, not faster.
#define CIPHER_MIN_SLICE (64 * 1024)
#define CIPHER_PAGE 4096

// How long a helper that runs out of slices watches for more before it leaves,
// and how long the worker watches for the slices it waits for before it
// sleeps, in processor pauses. Spins of some 10 and 20 microseconds made
// reads a third slower with four drives busy: a spinning thread keeps a
// processor, and a system worker thread, from the other devices. One look
// again is all they get.
#define CIPHER_HELPER_SPINS 1
#define CIPHER_WORKER_SPINS 1

// What the worker sleeps for (`waiting`): the completion of a group, or of any
// slice.
#define CIPHER_WAIT_GROUPS 1
#define CIPHER_WAIT_SLICES 2

// Helpers of each device: one fewer than the processors, so that the worker
// and its helpers together use each processor once.
static ULONG cipherHelpers;

VOID InitializeCipherPool(VOID)
{
    ULONG processors = KeQueryActiveProcessorCount(NULL);
    ULONG helpers = processors > 1 ? processors - 1 : 0;
    cipherHelpers = helpers < CIPHER_MAX_HELPERS ? helpers : CIPHER_MAX_HELPERS;
}

ULONG CipherPoolSize(VOID)
{
    return cipherHelpers + 1;
}

VOID InitializeCipherCrew(CipherCrew* Crew)
{
    KeInitializeSpinLock(&Crew->lock);
    Crew->job = NULL;
    Crew->posts = 0;
    Crew->waiting = 0;
    KeInitializeEvent(&Crew->progress, SynchronizationEvent, FALSE);
    for (ULONG i = 0; i < CIPHER_MAX_HELPERS; i++) {
        Crew->helpers[i].crew = Crew;
        Crew->helpers[i].queued = 0;
    }
}

VOID DrainCipherCrew(CipherCrew* Crew)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -10000;  // 1 ms
    for (ULONG i = 0; i < CIPHER_MAX_HELPERS; i++) {
        while (InterlockedCompareExchange(&Crew->helpers[i].queued, 0, 0) != 0) {
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        }
    }
    // A helper clears its flag under the lock: once the lock is free, it is
    // done with the crew.
    KIRQL irql;
    KeAcquireSpinLock(&Crew->lock, &irql);
    KeReleaseSpinLock(&Crew->lock, irql);
}

static LONG SlicesInGroup(const CipherJob* job, LONG group)
{
    LONG first = group * job->slicesPerGroup;
    LONG left = job->sliceCount - first;
    return left < job->slicesPerGroup ? left : job->slicesPerGroup;
}

// Ciphers one slice and counts it; TRUE when it completed its group. The count
// of `done` is the last touch of the job, which may be gone right after.
static BOOLEAN RunSlice(CipherJob* job, LONG slice)
{
    ULONG start = (ULONG)slice * job->sliceSize;
    ULONG bytes = job->length - start < job->sliceSize ? job->length - start : job->sliceSize;
    if (job->encipher) {
        TeaEncipherBuffer(job->source + start, job->target + start, bytes, job->key);
    } else {
        TeaDecipherBuffer(job->source + start, job->target + start, bytes, job->key);
    }
    LONG group = slice / job->slicesPerGroup;
    BOOLEAN completed = InterlockedIncrement(&job->groupDone[group]) == SlicesInGroup(job, group);
    InterlockedIncrement(&job->done);
    return completed;
}

static VOID CipherHelperRoutine(PVOID Context);

// Queues one more helper, the first of the crew's first Limit helpers that is
// neither queued nor running, if there is one. Helpers are woken one at a
// time, each by the one before it, so that the worker pays for one wake-up per
// post, not one per helper: a wake-up costs the waker some microseconds, and a
// woken helper that lands on the waker's processor holds the waker up for its
// slice.
static VOID QueueOneHelper(CipherCrew* crew, ULONG limit)
{
    for (ULONG i = 0; i < limit; i++) {
        CipherHelper* helper = &crew->helpers[i];
        if (InterlockedCompareExchange(&helper->queued, 1, 0) == 0) {
            ExInitializeWorkItem(&helper->item, CipherHelperRoutine, helper);
            ExQueueWorkItem(&helper->item, CriticalWorkQueue);
            return;
        }
    }
}

// Helpers that slices waiting to be taken can keep busy: the worker takes one.
static ULONG HelpersWanted(LONG waiting)
{
    ULONG wanted = waiting > 1 ? (ULONG)waiting - 1 : 0;
    return wanted > cipherHelpers ? cipherHelpers : wanted;
}

static VOID CipherHelperRoutine(PVOID Context)
{
    CipherHelper* helper = (CipherHelper*)Context;
    CipherCrew* crew = helper->crew;
    XSTATE_SAVE state;
    ULONG64 mask = TeaBufferStateMask();
    // Without its own saved state a helper takes no slice; the others do them.
    BOOLEAN saved = mask == 0 || NT_SUCCESS(KeSaveExtendedProcessorState(mask, &state));
    // Pauses spent watching for slices since the last one this helper ran.
    ULONG idle = 0;
    for (;;) {
        CipherJob* job = NULL;
        LONG slice = -1;
        KIRQL irql;
        KeAcquireSpinLock(&crew->lock, &irql);
        if (saved) {
            job = crew->job;
            if (job != NULL && job->next < job->posted) {
                slice = job->next++;
            }
        }
        LONG untaken = slice >= 0 ? job->posted - job->next : 0;
        if (slice < 0) {
            if (!saved || idle >= CIPHER_HELPER_SPINS) {
                // The last touch of the crew: the device may go once this is
                // clear and the lock free.
                InterlockedCompareExchange(&helper->queued, 0, 1);
                KeReleaseSpinLock(&crew->lock, irql);
                break;
            }
            // Watch for the worker's next post without holding the lock.
            LONG seen = crew->posts;
            KeReleaseSpinLock(&crew->lock, irql);
            while (crew->posts == seen && idle < CIPHER_HELPER_SPINS) {
                YieldProcessor();
                idle++;
            }
            continue;
        }
        KeReleaseSpinLock(&crew->lock, irql);
        // More slices wait than this helper and the worker take next: wake
        // the next helper. Before the slice, so the chain does not wait for it.
        if (untaken > 1) {
            QueueOneHelper(crew, HelpersWanted(untaken));
        }
        BOOLEAN completed = RunSlice(job, slice);
        // The worker waits either for whole groups or for every slice.
        LONG waiting = InterlockedCompareExchange(&crew->waiting, 0, 0);
        if (waiting == CIPHER_WAIT_SLICES || (waiting == CIPHER_WAIT_GROUPS && completed)) {
            KeSetEvent(&crew->progress, IO_NO_INCREMENT, FALSE);
        }
        idle = 0;
    }
    if (saved && mask != 0) {
        KeRestoreExtendedProcessorState(&state);
    }
}

NTSTATUS CipherBegin(CipherCrew* Crew, CipherJob* Job, BOOLEAN Encipher, const UCHAR* Source,
                     UCHAR* Target, ULONG Length, const UCHAR* Key, ULONG GroupSize)
{
    ULONG64 mask = TeaBufferStateMask();
    Job->stateSaved = FALSE;
    if (mask != 0) {
        NTSTATUS status = KeSaveExtendedProcessorState(mask, &Job->state);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        Job->stateSaved = TRUE;
    }
    Job->encipher = Encipher;
    Job->source = Source;
    Job->target = Target;
    Job->length = Length;
    Job->key = Key;

    // A group is shared by the whole pool: one slice per participant, whole
    // pages, none below the smallest worth handing over.
    ULONG group = GroupSize < Length ? GroupSize : Length;
    ULONG slice = group / (cipherHelpers + 1);
    slice = (slice + CIPHER_PAGE - 1) & ~(ULONG)(CIPHER_PAGE - 1);
    if (slice < CIPHER_MIN_SLICE) {
        slice = CIPHER_MIN_SLICE;
    }
    ULONG sliceCount = Length / slice + (Length % slice != 0 ? 1 : 0);
    if (sliceCount == 0) {
        sliceCount = 1;
    }
    ULONG perGroup = group / slice + (group % slice != 0 ? 1 : 0);
    if (perGroup == 0) {
        perGroup = 1;
    }
    // Long transfers get longer groups rather than more of them.
    ULONG minimumPerGroup = sliceCount / CIPHER_MAX_GROUPS + (sliceCount % CIPHER_MAX_GROUPS != 0);
    if (perGroup < minimumPerGroup) {
        perGroup = minimumPerGroup;
    }
    Job->sliceSize = slice;
    Job->sliceCount = (LONG)sliceCount;
    Job->slicesPerGroup = (LONG)perGroup;
    Job->groupCount = (LONG)((sliceCount + perGroup - 1) / perGroup);
    Job->posted = 0;
    Job->next = 0;
    Job->done = 0;
    for (LONG g = 0; g < Job->groupCount; g++) {
        Job->groupDone[g] = 0;
    }

    if (Job->sliceCount > 1 && cipherHelpers != 0) {
        KIRQL irql;
        KeAcquireSpinLock(&Crew->lock, &irql);
        Crew->job = Job;
        KeReleaseSpinLock(&Crew->lock, irql);
    }
    return STATUS_SUCCESS;
}

ULONG CipherGroupEnd(const CipherJob* Job, ULONG Offset)
{
    ULONG groupBytes = Job->sliceSize * (ULONG)Job->slicesPerGroup;
    ULONG end = (Offset / groupBytes + 1) * groupBytes;
    return end < Job->length && end > Offset ? end : Job->length;
}

VOID CipherPost(CipherCrew* Crew, CipherJob* Job, ULONG Ready)
{
    LONG posted = Ready >= Job->length ? Job->sliceCount : (LONG)(Ready / Job->sliceSize);
    if (Crew->job != Job) {
        // Nobody else takes part: the worker does it all in CipherWork.
        Job->posted = posted > Job->posted ? posted : Job->posted;
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&Crew->lock, &irql);
    if (posted > Job->posted) {
        Job->posted = posted;
    }
    LONG waiting = Job->posted - Job->next;
    InterlockedIncrement(&Crew->posts);
    KeReleaseSpinLock(&Crew->lock, irql);

    // Helpers still at work from earlier slices serve these, and one more is
    // queued, which wakes the next if there is work for it. The worker takes
    // slices too, so one slice needs no helper.
    QueueOneHelper(Crew, HelpersWanted(waiting));
}

// Waits, spinning a short while and then sleeping, until Done says so.
static VOID WaitForSlices(CipherCrew* crew, LONG reason, BOOLEAN (*Done)(const CipherJob*, LONG),
                          const CipherJob* job, LONG argument)
{
    if (Done(job, argument)) {
        return;
    }
    for (ULONG spins = 0; spins < CIPHER_WORKER_SPINS; spins++) {
        YieldProcessor();
        if (Done(job, argument)) {
            return;
        }
    }
    // A helper finishing a slice reads `waiting` after counting it: either it
    // sees the flag and sets the event, or the count is seen here.
    InterlockedCompareExchange(&crew->waiting, reason, 0);
    while (!Done(job, argument)) {
        KeWaitForSingleObject(&crew->progress, Executive, KernelMode, FALSE, NULL);
    }
    InterlockedCompareExchange(&crew->waiting, 0, reason);
}

static BOOLEAN GroupsDone(const CipherJob* job, LONG groups)
{
    for (LONG g = 0; g < groups; g++) {
        if (job->groupDone[g] != SlicesInGroup(job, g)) {
            return FALSE;
        }
    }
    return TRUE;
}

static BOOLEAN HandedOutDone(const CipherJob* job, LONG handedOut)
{
    return job->done == handedOut;
}

VOID CipherWork(CipherCrew* Crew, CipherJob* Job, ULONG Through)
{
    LONG limit = (LONG)(Through / Job->sliceSize + (Through % Job->sliceSize != 0 ? 1 : 0));
    if (limit > Job->posted) {
        limit = Job->posted;
    }
    BOOLEAN shared = Crew->job == Job;
    for (;;) {
        LONG slice = -1;
        if (shared) {
            KIRQL irql;
            KeAcquireSpinLock(&Crew->lock, &irql);
            if (Job->next < limit) {
                slice = Job->next++;
            }
            KeReleaseSpinLock(&Crew->lock, irql);
        } else if (Job->next < limit) {
            slice = Job->next++;
        }
        if (slice < 0) {
            break;
        }
        RunSlice(Job, slice);
    }
    if (limit > 0) {
        WaitForSlices(Crew, CIPHER_WAIT_GROUPS, GroupsDone, Job,
                      (limit - 1) / Job->slicesPerGroup + 1);
    }
}

VOID CipherEnd(CipherCrew* Crew, CipherJob* Job)
{
    if (Crew->job == Job) {
        KIRQL irql;
        KeAcquireSpinLock(&Crew->lock, &irql);
        Crew->job = NULL;
        KeReleaseSpinLock(&Crew->lock, irql);
        // Slices handed out before the withdrawal are finished by their takers.
        WaitForSlices(Crew, CIPHER_WAIT_SLICES, HandedOutDone, Job, Job->next);
    }
    if (Job->stateSaved) {
        KeRestoreExtendedProcessorState(&Job->state);
    }
}

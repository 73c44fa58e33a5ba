// The buffer transform of one transfer, spread over several processors. Each
// participant (the device's worker, and helpers on the system's critical work
// queue) saves its extended processor state around its pieces, as kernel code
// must.
#include "ImageDevice.h"

// Pieces are whole pages and at least this large: smaller ones cost more in
// hand-over (waking a helper, and waiting for one that was preempted) than the
// cipher saves, which with vector paths is some 30 us per 64 KiB.
#define CIPHER_MIN_PIECE (64 * 1024)
#define CIPHER_PIECE_ALIGNMENT 4096

typedef struct _CipherJob {
    BOOLEAN encipher;
    const UCHAR* source;
    UCHAR* target;
    ULONG length;
    const UCHAR* key;
    ULONG pieceSize;
    LONG pieceCount;
    LONG nextPiece;   // pieces handed out, under the crew's lock
    LONG donePieces;  // pieces finished
    KEVENT done;      // set by a helper that finishes the last piece
} CipherJob;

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

// The next piece of the crew's job, or -1 when there is no job or no piece left.
static LONG ClaimPiece(CipherCrew* crew, CipherJob** job)
{
    LONG piece = -1;
    KIRQL irql;
    KeAcquireSpinLock(&crew->lock, &irql);
    *job = crew->job;
    if (*job != NULL && (*job)->nextPiece < (*job)->pieceCount) {
        piece = (*job)->nextPiece++;
    }
    KeReleaseSpinLock(&crew->lock, irql);
    return piece;
}

// Ciphers one piece; TRUE when it was the job's last.
static BOOLEAN RunPiece(CipherJob* job, LONG piece)
{
    ULONG start = (ULONG)piece * job->pieceSize;
    ULONG bytes = job->length - start < job->pieceSize ? job->length - start : job->pieceSize;
    LONG count = job->pieceCount;
    if (job->encipher) {
        TeaEncipherBuffer(job->source + start, job->target + start, bytes, job->key);
    } else {
        TeaDecipherBuffer(job->source + start, job->target + start, bytes, job->key);
    }
    return InterlockedIncrement(&job->donePieces) == count;
}

static VOID CipherHelperRoutine(PVOID Context)
{
    CipherHelper* helper = (CipherHelper*)Context;
    CipherCrew* crew = helper->crew;
    XSTATE_SAVE state;
    ULONG64 mask = TeaBufferStateMask();
    // Without its own saved state a helper takes no piece; the others do them.
    BOOLEAN saved = mask == 0 || NT_SUCCESS(KeSaveExtendedProcessorState(mask, &state));
    for (;;) {
        CipherJob* job = NULL;
        LONG piece = -1;
        KIRQL irql;
        KeAcquireSpinLock(&crew->lock, &irql);
        if (saved) {
            job = crew->job;
            if (job != NULL && job->nextPiece < job->pieceCount) {
                piece = job->nextPiece++;
            }
        }
        if (piece < 0) {
            // The last touch of the crew: the device may go once this is clear
            // and the lock free.
            InterlockedCompareExchange(&helper->queued, 0, 1);
            KeReleaseSpinLock(&crew->lock, irql);
            break;
        }
        KeReleaseSpinLock(&crew->lock, irql);
        if (RunPiece(job, piece)) {
            // The worker waits for this; the job may be gone right after.
            KeSetEvent(&job->done, IO_NO_INCREMENT, FALSE);
        }
    }
    if (saved && mask != 0) {
        KeRestoreExtendedProcessorState(&state);
    }
}

NTSTATUS TransformBuffer(CipherCrew* Crew, BOOLEAN Encipher, const UCHAR* Source, UCHAR* Target,
                         ULONG Length, const UCHAR* Key)
{
    XSTATE_SAVE state;
    ULONG64 mask = TeaBufferStateMask();
    if (mask != 0) {
        NTSTATUS status = KeSaveExtendedProcessorState(mask, &state);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }

    CipherJob job;
    job.encipher = Encipher;
    job.source = Source;
    job.target = Target;
    job.length = Length;
    job.key = Key;
    // One piece per participant: one that starts late finds its share taken
    // by the others, the worker first.
    ULONG participants = cipherHelpers + 1;
    ULONG pieceSize = Length / participants;
    pieceSize = (pieceSize + CIPHER_PIECE_ALIGNMENT - 1) & ~(ULONG)(CIPHER_PIECE_ALIGNMENT - 1);
    if (pieceSize < CIPHER_MIN_PIECE) {
        pieceSize = CIPHER_MIN_PIECE;
    }
    job.pieceSize = pieceSize;
    job.pieceCount = (LONG)(Length / pieceSize + (Length % pieceSize != 0 ? 1 : 0));
    job.nextPiece = 0;
    job.donePieces = 0;
    KeInitializeEvent(&job.done, NotificationEvent, FALSE);

    ULONG helpers = job.pieceCount > 1 ? (ULONG)job.pieceCount - 1 : 0;
    if (helpers > cipherHelpers) {
        helpers = cipherHelpers;
    }
    BOOLEAN lastIsMine = TRUE;
    if (helpers == 0) {
        if (Encipher) {
            TeaEncipherBuffer(Source, Target, Length, Key);
        } else {
            TeaDecipherBuffer(Source, Target, Length, Key);
        }
    } else {
        KIRQL irql;
        KeAcquireSpinLock(&Crew->lock, &irql);
        Crew->job = &job;
        KeReleaseSpinLock(&Crew->lock, irql);
        // A helper still queued from an earlier transfer serves this one.
        for (ULONG i = 0; i < helpers; i++) {
            CipherHelper* helper = &Crew->helpers[i];
            if (InterlockedCompareExchange(&helper->queued, 1, 0) == 0) {
                ExInitializeWorkItem(&helper->item, CipherHelperRoutine, helper);
                ExQueueWorkItem(&helper->item, CriticalWorkQueue);
            }
        }
        lastIsMine = FALSE;
        CipherJob* claimed;
        LONG piece;
        while ((piece = ClaimPiece(Crew, &claimed)) >= 0) {
            if (RunPiece(&job, piece)) {
                lastIsMine = TRUE;
            }
        }
        // Every piece is handed out; one a helper still runs ends with the event.
        if (!lastIsMine) {
            KeWaitForSingleObject(&job.done, Executive, KernelMode, FALSE, NULL);
        }
        KeAcquireSpinLock(&Crew->lock, &irql);
        Crew->job = NULL;
        KeReleaseSpinLock(&Crew->lock, irql);
    }

    if (mask != 0) {
        KeRestoreExtendedProcessorState(&state);
    }
    return STATUS_SUCCESS;
}

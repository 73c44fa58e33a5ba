// The buffer transform of one transfer, spread over several processors: the
// buffer is cut into aligned pieces that the device's worker and a few system
// worker threads take one at a time until none is left. The worker returns
// only when every piece is done and every helper it queued has finished, so
// the buffers and the job on its stack outlive everything that touches them.
#include "ImageDevice.h"

// Pieces are whole pages and at least this large: smaller ones cost more in
// hand-over than the cipher saves.
#define CIPHER_MIN_PIECE (16 * 1024)
#define CIPHER_PIECE_ALIGNMENT 4096
// Helpers queued for one transfer at most, whatever the processor count.
#define CIPHER_MAX_HELPERS 15

typedef struct _CipherJob {
    BOOLEAN encipher;
    const UCHAR* source;
    UCHAR* target;
    ULONG length;
    const UCHAR* key;
    ULONG pieceSize;
    LONG pieceCount;
    LONG nextPiece;    // pieces handed out so far
    LONG helpersLeft;  // helpers whose routine has not finished yet
    LONG failed;       // a participant could not save its processor state
    NTSTATUS status;   // that participant's status
    KEVENT helpersDone;
    WORK_QUEUE_ITEM items[CIPHER_MAX_HELPERS];
} CipherJob;

// Threads that help the worker: one fewer than the processors, so that the
// worker and its helpers together use each processor once.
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

// One participant's share: pieces until none is left, under its own saved
// extended processor state, as kernel code must.
static VOID RunPieces(CipherJob* job)
{
    XSTATE_SAVE state;
    ULONG64 mask = TeaBufferStateMask();
    if (mask != 0) {
        NTSTATUS status = KeSaveExtendedProcessorState(mask, &state);
        if (!NT_SUCCESS(status)) {
            if (InterlockedCompareExchange(&job->failed, 1, 0) == 0) {
                job->status = status;
            }
            return;
        }
    }
    for (;;) {
        LONG piece = InterlockedIncrement(&job->nextPiece) - 1;
        if (piece >= job->pieceCount) {
            break;
        }
        ULONG start = (ULONG)piece * job->pieceSize;
        ULONG bytes = job->length - start < job->pieceSize ? job->length - start : job->pieceSize;
        if (job->encipher) {
            TeaEncipherBuffer(job->source + start, job->target + start, bytes, job->key);
        } else {
            TeaDecipherBuffer(job->source + start, job->target + start, bytes, job->key);
        }
    }
    if (mask != 0) {
        KeRestoreExtendedProcessorState(&state);
    }
}

static VOID CipherHelper(PVOID Context)
{
    CipherJob* job = (CipherJob*)Context;
    RunPieces(job);
    // The last helper out wakes the worker; the job may be gone right after.
    if (InterlockedDecrement(&job->helpersLeft) == 0) {
        KeSetEvent(&job->helpersDone, IO_NO_INCREMENT, FALSE);
    }
}

NTSTATUS TransformBuffer(BOOLEAN encipher, const UCHAR* source, UCHAR* target, ULONG length,
                         const UCHAR* key)
{
    CipherJob job;
    job.encipher = encipher;
    job.source = source;
    job.target = target;
    job.length = length;
    job.key = key;
    job.nextPiece = 0;
    job.failed = 0;
    job.status = STATUS_SUCCESS;

    // About two pieces per participant, so that one that starts late leaves
    // its share to the others.
    ULONG participants = cipherHelpers + 1;
    ULONG pieceSize = length / (2 * participants);
    pieceSize = (pieceSize + CIPHER_PIECE_ALIGNMENT - 1) & ~(ULONG)(CIPHER_PIECE_ALIGNMENT - 1);
    if (pieceSize < CIPHER_MIN_PIECE) {
        pieceSize = CIPHER_MIN_PIECE;
    }
    job.pieceSize = pieceSize;
    job.pieceCount = (LONG)(length / pieceSize + (length % pieceSize != 0 ? 1 : 0));

    ULONG helpers = job.pieceCount > 1 ? (ULONG)job.pieceCount - 1 : 0;
    if (helpers > cipherHelpers) {
        helpers = cipherHelpers;
    }
    job.helpersLeft = (LONG)helpers;
    KeInitializeEvent(&job.helpersDone, NotificationEvent, helpers == 0);
    for (ULONG i = 0; i < helpers; i++) {
        ExInitializeWorkItem(&job.items[i], CipherHelper, &job);
        ExQueueWorkItem(&job.items[i], CriticalWorkQueue);
    }
    RunPieces(&job);
    KeWaitForSingleObject(&job.helpersDone, Executive, KernelMode, FALSE, NULL);
    return job.failed ? job.status : STATUS_SUCCESS;
}

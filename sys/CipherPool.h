// The buffer transform of one transfer, spread over the processors: the device's
// worker cuts the buffer into aligned slices and takes them one at a time, with
// helpers on the system worker threads taking them too, until none is left. The
// worker may hand the slices out as the file delivers the bytes (a read) and
// wait for the front of the buffer while the rest is still being ciphered (a
// write), so that the file transfer and the cipher overlap.
#pragma once

#include <ntifs.h>

// Helpers of one device at most, whatever the processor count.
#define CIPHER_MAX_HELPERS 15
// Groups of slices whose completion the worker can wait for one by one.
#define CIPHER_MAX_GROUPS 64

struct _CipherCrew;

typedef struct _CipherHelper {
    WORK_QUEUE_ITEM item;
    struct _CipherCrew* crew;
    // Set while the item is queued or its routine runs; cleared by the
    // routine, under the crew's lock, as the last thing it does with the crew.
    LONG queued;
} CipherHelper;

// One transform, on the worker's stack while the worker runs it. Slices are
// handed out in order, under the crew's lock, up to `posted`; a helper that
// holds a slice touches the job until it counts the slice in `done`, and the
// worker withdraws the job only when every slice handed out is counted.
typedef struct _CipherJob {
    BOOLEAN encipher;
    const UCHAR* source;
    UCHAR* target;
    ULONG length;
    const UCHAR* key;
    ULONG sliceSize;
    LONG sliceCount;
    LONG slicesPerGroup;
    LONG groupCount;
    LONG posted;         // slices that may be taken
    LONG next;           // slices handed out
    volatile LONG done;  // slices finished, counted last
    volatile LONG groupDone[CIPHER_MAX_GROUPS];
    BOOLEAN stateSaved;
    XSTATE_SAVE state;
} CipherJob;

// A device's helpers and the transform they serve. A helper takes a slice only
// under `lock` and queues the next helper while more slices wait; one that
// finds none spins a short while for the worker to post more, then leaves. The
// worker never waits for helpers, only for slices.
typedef struct _CipherCrew {
    KSPIN_LOCK lock;
    CipherJob* job;
    volatile LONG posts;    // changes whenever slices are posted: what a spinning helper watches
    volatile LONG waiting;  // the worker sleeps on `progress` for slices
    KEVENT progress;        // set by a helper finishing a slice while the worker sleeps
    CipherHelper helpers[CIPHER_MAX_HELPERS];
} CipherCrew;

// Sizes the transform's pool from the processor count; called once at load.
VOID InitializeCipherPool(VOID);
// Threads that take part in one transform: the worker and its helpers.
ULONG CipherPoolSize(VOID);

VOID InitializeCipherCrew(CipherCrew* Crew);
// Waits until no helper of the crew is queued or running; for the device's
// deletion, after its worker has ended.
VOID DrainCipherCrew(CipherCrew* Crew);

// Starts a transform of Length bytes (whole 8-byte blocks) from Source to the
// same offsets of Target; nothing may be taken before CipherPost. Groups are
// GroupSize bytes at least (page multiples), the unit of CipherWork's waits.
// Fails, with the job not started, only when the worker cannot save its
// extended processor state.
NTSTATUS CipherBegin(CipherCrew* Crew, CipherJob* Job, BOOLEAN Encipher, const UCHAR* Source,
                     UCHAR* Target, ULONG Length, const UCHAR* Key, ULONG GroupSize);
// The source's first Ready bytes may be ciphered now.
VOID CipherPost(CipherCrew* Crew, CipherJob* Job, ULONG Ready);
// Returns once the target's first Through bytes (posted already, and a group
// boundary or the length) are done; the worker ciphers slices of them itself
// meanwhile.
VOID CipherWork(CipherCrew* Crew, CipherJob* Job, ULONG Through);
// Withdraws the job: nothing more is handed out, and the slices handed out are
// finished before it returns, whether or not the whole buffer was done.
VOID CipherEnd(CipherCrew* Crew, CipherJob* Job);
// The end of the group that holds the byte at Offset: the length for the last.
ULONG CipherGroupEnd(const CipherJob* Job, ULONG Offset);

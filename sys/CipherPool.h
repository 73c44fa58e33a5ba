// The buffer transform of one transfer, spread over the processors: the device's
// worker cuts the buffer into aligned pieces and takes them one at a time, with
// helpers on the system worker threads taking them too, until none is left.
#pragma once

#include <ntifs.h>

// Helpers of one device at most, whatever the processor count.
#define CIPHER_MAX_HELPERS 15

struct _CipherJob;
struct _CipherCrew;

typedef struct _CipherHelper {
    WORK_QUEUE_ITEM item;
    struct _CipherCrew* crew;
    // Set while the item is queued or its routine runs; cleared by the
    // routine, under the crew's lock, as the last thing it does with the crew.
    LONG queued;
} CipherHelper;

// A device's helpers and the transform they serve. The job lives on the
// worker's stack and is published under `lock` while the worker runs it; a
// helper takes a piece only under the lock, and the worker withdraws the job
// only when every piece is done. A helper that starts late finds no job, or no
// piece left, and goes without touching the job: the worker never waits for
// helpers, only for pieces.
typedef struct _CipherCrew {
    KSPIN_LOCK lock;
    struct _CipherJob* job;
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

// Every 8-byte block of source, enciphered or deciphered under key, to the same
// offset of target. Returns when the whole buffer is done; fails, with nothing
// written, only when the worker cannot save its extended processor state.
NTSTATUS TransformBuffer(CipherCrew* Crew, BOOLEAN Encipher, const UCHAR* Source, UCHAR* Target,
                         ULONG Length, const UCHAR* Key);

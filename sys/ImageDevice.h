// The image disk driver's shared declarations: the per-device record and the
// routines that the driver's source files call in one another.
#pragma once

#include <ntifs.h>
#include <ntdddisk.h>
#include <ntddcdrm.h>

#include "TeaCipher.h"
#include "ImageControl.h"
#include "CipherPool.h"

// "Ddk ": the bytes D, d, k and a blank, as the pool reads a tag.
#define IMAGE_POOL_TAG 0x206B6444UL

#define DEVICE_DIRECTORY_NAME L"\\Device\\Halvern"
#define DISK_DEVICE_NAME_PREFIX L"\\Device\\Halvern\\Halvern"
#define CD_DEVICE_NAME_PREFIX L"\\Device\\Halvern\\HalvernCd"

#define DEFAULT_NUMBER_OF_DEVICES 4

// A read of the image file under way on a system worker thread for a request
// that waits at the head of the queue. `irp` is NULL when none is under way.
typedef struct _ImageReadAhead {
    PIRP irp;
    PUCHAR buffer;  // receives the file's bytes; the worker frees it
    ULONG length;
    LARGE_INTEGER offset;
    HANDLE fileHandle;
    NTSTATUS status;  // ZwReadFile's answer
    IO_STATUS_BLOCK ioStatus;
    KEVENT done;
    WORK_QUEUE_ITEM item;
} ImageReadAhead;

// Every device object carries one of these as its extension; it starts zero-filled.
//
// Threads: the worker alone opens, reads, writes and closes the image and
// writes the image fields. Dispatch routines read `mounted`, `fileSize` and
// `readOnly` without a lock; the stored path is read only under `imageLock`,
// and the worker detaches it under that lock before freeing it, so a query
// never copies a path that an unmount is freeing.
typedef struct _ImageDeviceExtension {
    UCHAR mounted;
    HANDLE fileHandle;
    ANSI_STRING fileName;
    LONGLONG fileSize;
    UCHAR readOnly;
    PSECURITY_CLIENT_CONTEXT securityContext;
    LIST_ENTRY queue;
    KSPIN_LOCK queueLock;
    KEVENT queueEvent;
    PVOID thread;
    UCHAR terminate;
    UCHAR key[16];
    // Guards `fileName` against a query that races an unmount, and the change
    // of `mounted` and `mountPending`.
    KSPIN_LOCK imageLock;
    // Set from the dispatch of a mount until the worker has carried it out, so
    // that a second mount cannot change the key or the identity of the first.
    UCHAR mountPending;
    // The file read of the next queued read, started while the worker
    // deciphers the current one. Only the worker starts and consumes it.
    ImageReadAhead readAhead;
    // The helpers that cipher pieces of the worker's transfers.
    CipherCrew crew;
} ImageDeviceExtension;

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

NTSTATUS CreateImageDevice(PDRIVER_OBJECT DriverObject, ULONG Number, DEVICE_TYPE DeviceType);
PDEVICE_OBJECT DeleteImageDevice(PDEVICE_OBJECT DeviceObject);
VOID DriverUnload(PDRIVER_OBJECT DriverObject);

NTSTATUS DispatchCreateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchReadWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp);

VOID ImageWorkerThread(PVOID Context);

NTSTATUS OpenImageFile(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CloseImageFile(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Answers a standard disk or CD-ROM control code on a device with an image;
// completes the request.
NTSTATUS AnswerStandardQuery(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Marks the request pending and hands it to the device's worker.
NTSTATUS QueueImageRequest(ImageDeviceExtension* Extension, PIRP Irp);

// Completes a request answered at once, without a priority boost.
NTSTATUS CompleteImageRequest(PIRP Irp, NTSTATUS Status, ULONG_PTR Information);

// Lets the next mount request through.
VOID ReleaseMountClaim(ImageDeviceExtension* Extension);

// Releases the token reference held by a captured client context.
VOID ReleaseClientToken(PSECURITY_CLIENT_CONTEXT Context);

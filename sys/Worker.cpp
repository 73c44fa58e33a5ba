// The device's worker: the one thread that opens, reads, writes and closes the
// device's image file. It carries out the queued requests in arrival order and
// completes each one; enciphers on the way to the file, deciphers on the way back.
#include "ImageDevice.h"

#define IMAGE_FILE_OPTIONS                                                           \
    (FILE_NON_DIRECTORY_FILE | FILE_RANDOM_ACCESS | FILE_NO_INTERMEDIATE_BUFFERING | \
     FILE_SYNCHRONOUS_IO_NONALERT)

// Working buffers cover whole 8-byte cipher blocks.
static SIZE_T BlockRounded(ULONG length)
{
    return ((SIZE_T)length + 7) & ~(SIZE_T)7;
}

// The file read of the request at the head of the queue, on a system worker
// thread: the image handle is the worker's, and the worker does not touch the
// file until it takes this request and waits for the read.
static VOID ReadAheadRoutine(PVOID Context)
{
    ImageReadAhead* readAhead = (ImageReadAhead*)Context;
    readAhead->ioStatus.Status = STATUS_SUCCESS;
    readAhead->ioStatus.Information = 0;
    readAhead->status = ZwReadFile(readAhead->fileHandle, NULL, NULL, NULL, &readAhead->ioStatus,
                                   readAhead->buffer, readAhead->length, &readAhead->offset, NULL);
    KeSetEvent(&readAhead->done, IO_NO_INCREMENT, FALSE);
}

// Starts the file read of the next request when it is already queued and is a
// read. Only the worker removes requests, so the head stays that request until
// the worker takes it next; anything else at the head (a write, a control
// request, an unmount, or nothing) starts nothing, so no byte is ever read
// ahead of a request queued before it. Without memory for its buffer the read
// simply waits for its turn.
static VOID StartReadAhead(ImageDeviceExtension* extension)
{
    PIRP next = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&extension->queueLock, &irql);
    if (!IsListEmpty(&extension->queue)) {
        next = CONTAINING_RECORD(extension->queue.Flink, IRP, Tail.Overlay.ListEntry);
    }
    KeReleaseSpinLock(&extension->queueLock, irql);
    if (next == NULL) {
        return;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(next);
    if (stack->MajorFunction != IRP_MJ_READ || stack->Parameters.Read.Length == 0) {
        return;
    }
    ImageReadAhead* readAhead = &extension->readAhead;
    readAhead->buffer = (PUCHAR)ExAllocatePoolWithTag(
        PagedPool, BlockRounded(stack->Parameters.Read.Length), IMAGE_POOL_TAG);
    if (readAhead->buffer == NULL) {
        return;
    }
    readAhead->irp = next;
    readAhead->length = stack->Parameters.Read.Length;
    readAhead->offset = stack->Parameters.Read.ByteOffset;
    readAhead->fileHandle = extension->fileHandle;
    KeClearEvent(&readAhead->done);
    ExInitializeWorkItem(&readAhead->item, ReadAheadRoutine, readAhead);
    ExQueueWorkItem(&readAhead->item, DelayedWorkQueue);
}

// Waits for the read started ahead for this request, if any, and hands over
// its buffer and outcome.
static BOOLEAN TakeReadAhead(ImageDeviceExtension* extension, PIRP Irp, PUCHAR* buffer,
                             NTSTATUS* status, IO_STATUS_BLOCK* ioStatus)
{
    ImageReadAhead* readAhead = &extension->readAhead;
    if (readAhead->irp != Irp) {
        return FALSE;
    }
    KeWaitForSingleObject(&readAhead->done, Executive, KernelMode, FALSE, NULL);
    *buffer = readAhead->buffer;
    *status = readAhead->status;
    *ioStatus = readAhead->ioStatus;
    readAhead->irp = NULL;
    readAhead->buffer = NULL;
    return TRUE;
}

// File transfers longer than a piece go in pieces of this size, each ciphered
// by the whole pool while the worker moves the next one. Each piece costs the
// host file a request of its own, some tens of microseconds on a quiet disk and
// far more on a busy one: with 512 KiB pieces four busy drives read a third
// slower than with whole transfers of 1 MiB.
#define IMAGE_PIECE (1024 * 1024)
// A transfer from this length up to a piece moves in two pieces, cut at about
// a quarter of it (whole slices): a read takes all but the last quarter first and the pool
// deciphers that while the worker reads the rest; a write takes the first
// quarter first and the pool enciphers the rest while the worker writes it.
// Below this length the second file request costs more than the cipher it
// overlaps, and a transfer moves in one piece.
#define IMAGE_SPLIT_MIN (256 * 1024)
#define IMAGE_SPLIT_PARTS 4

// The cipher's group for a transfer (see CipherBegin): the unit that the
// pieces are made of.
static ULONG CipherGroupFor(ULONG length)
{
    if (length > IMAGE_PIECE) {
        return IMAGE_PIECE;
    }
    if (length < IMAGE_SPLIT_MIN) {
        return length;
    }
    return (length / IMAGE_SPLIT_PARTS + PAGE_SIZE - 1) & ~(ULONG)(PAGE_SIZE - 1);
}

// The end of the file transfer that starts at Position: a group each for long
// transfers; for one split in two, its groups but the last (a read) or its
// first group (a write), then the rest.
static ULONG PieceEnd(const CipherJob* job, BOOLEAN read, ULONG position)
{
    ULONG groupEnd = CipherGroupEnd(job, position);
    if (job->length > IMAGE_PIECE) {
        return groupEnd;
    }
    if (read) {
        // The start of the last group: the group before it ends there.
        ULONG lastStart = position;
        for (ULONG end = groupEnd; end < job->length; end = CipherGroupEnd(job, end)) {
            lastStart = end;
        }
        return lastStart > position ? lastStart : job->length;
    }
    return position == 0 ? groupEnd : job->length;
}

// The outcome of one synchronous file transfer: the status and byte count it
// reports (its returned status and 0 when it fails without reporting).
static NTSTATUS TransferOutcome(NTSTATUS returned, const IO_STATUS_BLOCK* ioStatus,
                                ULONG_PTR* bytes)
{
    if (NT_SUCCESS(returned) || returned == ioStatus->Status) {
        *bytes = ioStatus->Information;
        return ioStatus->Status;
    }
    *bytes = 0;
    return returned;
}

// Reads the request's bytes from the image piece by piece, posting each piece
// to the cipher as it lands. Stops at the first piece that ends short or
// fails; the outcome is what one read of the whole length would report: the
// bytes that came from the file, and the end-of-file status only when none did.
static NTSTATUS ReadPieces(ImageDeviceExtension* extension, CipherJob* job, PUCHAR fileBuffer,
                           LARGE_INTEGER offset, ULONG_PTR* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    ULONG length = job->length;
    ULONG position = 0;
    *information = 0;
    while (position < length) {
        ULONG end = PieceEnd(job, TRUE, position);
        ULONG pieceLength = end - position;
        LARGE_INTEGER pieceOffset;
        pieceOffset.QuadPart = offset.QuadPart + position;
        IO_STATUS_BLOCK ioStatus;
        ioStatus.Status = STATUS_SUCCESS;
        ioStatus.Information = 0;
        NTSTATUS returned = ZwReadFile(extension->fileHandle, NULL, NULL, NULL, &ioStatus,
                                       fileBuffer + position, pieceLength, &pieceOffset, NULL);
        ULONG_PTR bytes;
        status = TransferOutcome(returned, &ioStatus, &bytes);
        if (bytes > pieceLength) {
            bytes = pieceLength;
        }
        *information += bytes;
        if (status == STATUS_END_OF_FILE && *information != 0) {
            status = STATUS_SUCCESS;
        }
        if (!NT_SUCCESS(status) || bytes < pieceLength) {
            break;
        }
        position = end;
        if (position < length) {
            CipherPost(&extension->crew, job, position);
        }
    }
    return status;
}

// Reads from the image, deciphers into the caller's buffer. Past the end of the
// file the caller receives deciphered zero bytes; Information counts the bytes
// that came from the file.
static NTSTATUS ReadImage(ImageDeviceExtension* extension, PIRP Irp, ULONG_PTR* information)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG length = stack->Parameters.Read.Length;
    LARGE_INTEGER offset = stack->Parameters.Read.ByteOffset;
    *information = 0;

    PUCHAR fileBuffer = NULL;
    NTSTATUS status = STATUS_SUCCESS;
    IO_STATUS_BLOCK ioStatus;
    ioStatus.Status = STATUS_SUCCESS;
    ioStatus.Information = 0;
    BOOLEAN readAhead = TakeReadAhead(extension, Irp, &fileBuffer, &status, &ioStatus);

    if (!extension->mounted) {
        if (fileBuffer != NULL) {
            ExFreePoolWithTag(fileBuffer, IMAGE_POOL_TAG);
        }
        return STATUS_NO_MEDIA_IN_DEVICE;
    }
    PUCHAR callerBuffer = (PUCHAR)MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority);
    if (callerBuffer == NULL) {
        if (fileBuffer != NULL) {
            ExFreePoolWithTag(fileBuffer, IMAGE_POOL_TAG);
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    SIZE_T size = BlockRounded(length);
    if (!readAhead) {
        fileBuffer = (PUCHAR)ExAllocatePoolWithTag(PagedPool, size, IMAGE_POOL_TAG);
        if (fileBuffer == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    // Transfers are whole blocks (dispatch refuses others), so the caller's
    // buffer takes the plain bytes directly; it never holds enciphered ones.
    CipherJob job;
    NTSTATUS cipherStatus = CipherBegin(&extension->crew, &job, FALSE, fileBuffer, callerBuffer,
                                        length & ~(ULONG)7, extension->key, CipherGroupFor(length));
    if (!NT_SUCCESS(cipherStatus)) {
        ExFreePoolWithTag(fileBuffer, IMAGE_POOL_TAG);
        return cipherStatus;
    }
    if (readAhead) {
        ULONG_PTR bytes;
        status = TransferOutcome(status, &ioStatus, &bytes);
        *information = bytes;
    } else {
        status = ReadPieces(extension, &job, fileBuffer, offset, information);
    }

    // The file is free again: the next queued read can go to it while the
    // last piece of this one is deciphered.
    StartReadAhead(extension);

    // Only what the file did not fill is zeroed: deciphered zeros past its end.
    SIZE_T filled = *information < size ? *information : size;
    RtlZeroMemory(fileBuffer + filled, size - filled);
    CipherPost(&extension->crew, &job, length);
    CipherWork(&extension->crew, &job, length);
    CipherEnd(&extension->crew, &job);
    ExFreePoolWithTag(fileBuffer, IMAGE_POOL_TAG);
    return status;
}

// Enciphers the caller's bytes and writes them to the image, piece by piece:
// the pool enciphers the pieces ahead while the worker writes one. The pieces
// go to the file in order and all of them before the request completes. A
// write never extends the image: one that would end past its size writes
// nothing.
static NTSTATUS WriteImage(ImageDeviceExtension* extension, PIRP Irp, ULONG_PTR* information)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG length = stack->Parameters.Write.Length;
    LARGE_INTEGER offset = stack->Parameters.Write.ByteOffset;
    *information = 0;

    if (!extension->mounted) {
        return STATUS_NO_MEDIA_IN_DEVICE;
    }
    // offset + length > fileSize, without overflowing; offset is not negative.
    if (offset.QuadPart > extension->fileSize - (LONGLONG)length) {
        return STATUS_INVALID_PARAMETER;
    }
    SIZE_T size = BlockRounded(length);
    PUCHAR fileBuffer = (PUCHAR)ExAllocatePoolWithTag(PagedPool, size, IMAGE_POOL_TAG);
    if (fileBuffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PUCHAR callerBuffer = (PUCHAR)MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority);
    if (callerBuffer == NULL) {
        ExFreePoolWithTag(fileBuffer, IMAGE_POOL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Enciphered straight from the caller's buffer, which is only read.
    // Transfers are whole blocks; a partial one could not be stored.
    ULONG whole = length & ~(ULONG)7;
    RtlZeroMemory(fileBuffer + whole, size - whole);
    CipherJob job;
    NTSTATUS status = CipherBegin(&extension->crew, &job, TRUE, callerBuffer, fileBuffer, whole,
                                  extension->key, CipherGroupFor(whole));
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(fileBuffer, IMAGE_POOL_TAG);
        return status;
    }
    // The first piece is posted alone, the rest as the worker turns to the
    // file: the helpers woken for it then take a processor that the worker
    // leaves while it writes, not one it needs for the first piece.
    CipherPost(&extension->crew, &job, PieceEnd(&job, FALSE, 0));
    ULONG position = 0;
    while (position < whole) {
        ULONG end = PieceEnd(&job, FALSE, position);
        CipherWork(&extension->crew, &job, end);
        if (position == 0) {
            CipherPost(&extension->crew, &job, whole);
        }
        LARGE_INTEGER pieceOffset;
        pieceOffset.QuadPart = offset.QuadPart + position;
        IO_STATUS_BLOCK ioStatus;
        ioStatus.Status = STATUS_SUCCESS;
        ioStatus.Information = 0;
        NTSTATUS returned = ZwWriteFile(extension->fileHandle, NULL, NULL, NULL, &ioStatus,
                                        fileBuffer + position, end - position, &pieceOffset, NULL);
        ULONG_PTR bytes;
        status = TransferOutcome(returned, &ioStatus, &bytes);
        *information += bytes;
        if (!NT_SUCCESS(status) || bytes < end - position) {
            break;
        }
        position = end;
    }
    // A piece that failed leaves the pieces after it unwritten; their cipher
    // still under way ends here.
    CipherEnd(&extension->crew, &job);
    ExFreePoolWithTag(fileBuffer, IMAGE_POOL_TAG);
    return status;
}

// Opens the image under the sender's captured identity, then lets the next
// mount through. `mounted` is set before the claim is released.
static NTSTATUS MountImage(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ImageDeviceExtension* extension = (ImageDeviceExtension*)DeviceObject->DeviceExtension;
    NTSTATUS status;
    if (extension->mounted) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else {
        SeImpersonateClient(extension->securityContext, NULL);
        status = OpenImageFile(DeviceObject, Irp);
        PsRevertToSelf();
    }
    ReleaseMountClaim(extension);
    return status;
}

static VOID CarryOut(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ImageDeviceExtension* extension = (ImageDeviceExtension*)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = STATUS_DRIVER_INTERNAL_ERROR;
    ULONG_PTR information = 0;

    switch (stack->MajorFunction) {
    case IRP_MJ_READ:
        status = ReadImage(extension, Irp, &information);
        break;
    case IRP_MJ_WRITE:
        status = WriteImage(extension, Irp, &information);
        break;
    case IRP_MJ_DEVICE_CONTROL:
        switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case (ULONG)IOCTL_IMAGE_MOUNT:
            status = MountImage(DeviceObject, Irp);
            break;
        case (ULONG)IOCTL_IMAGE_UNMOUNT:
            status =
                extension->mounted ? CloseImageFile(DeviceObject, Irp) : STATUS_NO_MEDIA_IN_DEVICE;
            break;
        default:
            break;
        }
        break;
    default:
        break;
    }

    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = information;
    IoCompleteRequest(Irp, NT_SUCCESS(status) ? IO_DISK_INCREMENT : IO_NO_INCREMENT);
}

// The worker's life: wait for the queue's event, drain the whole queue, and end
// at the first wake-up that finds `terminate` set. Requests still queued then
// are left for the device's deletion.
VOID ImageWorkerThread(PVOID Context)
{
    PDEVICE_OBJECT deviceObject = (PDEVICE_OBJECT)Context;
    ImageDeviceExtension* extension = (ImageDeviceExtension*)deviceObject->DeviceExtension;

    DbgPrint("Password Thread");
    KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);

    for (;;) {
        DbgPrint("THREAD");
        KeWaitForSingleObject(&extension->queueEvent, Executive, KernelMode, FALSE, NULL);
        if (extension->terminate) {
            PsTerminateSystemThread(STATUS_SUCCESS);
            return;
        }
        PLIST_ENTRY entry;
        while ((entry = ExInterlockedRemoveHeadList(&extension->queue, &extension->queueLock)) !=
               NULL) {
            CarryOut(deviceObject, CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry));
        }
    }
}

// Opens the image named by the mount request, creating a missing one of the
// requested size when the request allows it. Runs while the worker impersonates
// the sender, so the file is opened with the sender's rights. On failure nothing
// of the open stays allocated or open.
NTSTATUS OpenImageFile(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ImageDeviceExtension* extension = (ImageDeviceExtension*)DeviceObject->DeviceExtension;
    const MountRequest* request = (const MountRequest*)Irp->AssociatedIrp.SystemBuffer;
    USHORT nameLength = request->nameLength;
    BOOLEAN readOnly;
    BOOLEAN pathMade = FALSE;
    BOOLEAN fileOpen = FALSE;
    UNICODE_STRING path;
    OBJECT_ATTRIBUTES attributes;
    IO_STATUS_BLOCK ioStatus;
    FILE_BASIC_INFORMATION basic;
    FILE_STANDARD_INFORMATION standard;
    FILE_ALIGNMENT_INFORMATION alignment;
    KIRQL irql;
    NTSTATUS status;

    if (DeviceObject->DeviceType != FILE_DEVICE_CD_ROM) {
        extension->readOnly = request->readOnly;
    }
    readOnly = extension->readOnly != 0;

    // At least one byte, so an empty name is still a pool block of our own.
    extension->fileName.Buffer = (PCHAR)ExAllocatePoolWithTag(
        NonPagedPool, nameLength != 0 ? nameLength : 1, IMAGE_POOL_TAG);
    if (extension->fileName.Buffer == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    RtlCopyMemory(extension->fileName.Buffer, request->imageName, nameLength);
    extension->fileName.Length = nameLength;
    extension->fileName.MaximumLength = nameLength;

    status = RtlAnsiStringToUnicodeString(&path, &extension->fileName, TRUE);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    pathMade = TRUE;

    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE, NULL, NULL);
    status = ZwCreateFile(&extension->fileHandle,
                          readOnly ? GENERIC_READ : (GENERIC_READ | GENERIC_WRITE), &attributes,
                          &ioStatus, NULL, FILE_ATTRIBUTE_NORMAL, readOnly ? FILE_SHARE_READ : 0,
                          FILE_OPEN, IMAGE_FILE_OPTIONS, NULL, 0);
    if (NT_SUCCESS(status)) {
        fileOpen = TRUE;
    } else if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_NO_SUCH_FILE) {
        if (readOnly || request->imageSize == 0) {
            status = STATUS_NO_SUCH_FILE;
        } else if (request->imageSize > (ULONGLONG)MAXLONGLONG) {
            // No file can have that size: refused before anything is created.
            status = STATUS_INVALID_PARAMETER;
        } else {
            LARGE_INTEGER allocationSize;
            allocationSize.QuadPart = (LONGLONG)request->imageSize;
            status = ZwCreateFile(&extension->fileHandle, GENERIC_READ | GENERIC_WRITE | DELETE,
                                  &attributes, &ioStatus, &allocationSize, FILE_ATTRIBUTE_NORMAL, 0,
                                  FILE_OPEN_IF, IMAGE_FILE_OPTIONS, NULL, 0);
            if (NT_SUCCESS(status)) {
                fileOpen = TRUE;
            }
            if (NT_SUCCESS(status) && ioStatus.Information == FILE_CREATED) {
                FILE_END_OF_FILE_INFORMATION endOfFile;
                endOfFile.EndOfFile.QuadPart = (LONGLONG)request->imageSize;
                status = ZwSetInformationFile(extension->fileHandle, &ioStatus, &endOfFile,
                                              sizeof(endOfFile), FileEndOfFileInformation);
                if (!NT_SUCCESS(status)) {
                    // A file this mount created and could not size goes again
                    // when it is closed below.
                    FILE_DISPOSITION_INFORMATION disposition;
                    disposition.DeleteFile = TRUE;
                    IO_STATUS_BLOCK deleteStatus;
                    ZwSetInformationFile(extension->fileHandle, &deleteStatus, &disposition,
                                         sizeof(disposition), FileDispositionInformation);
                }
            }
        }
    }
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }

    status = ZwQueryInformationFile(extension->fileHandle, &ioStatus, &basic, sizeof(basic),
                                    FileBasicInformation);
    if (NT_SUCCESS(status) &&
        (basic.FileAttributes & (FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED)) != 0) {
        status = STATUS_ACCESS_DENIED;
    }
    if (NT_SUCCESS(status)) {
        status = ZwQueryInformationFile(extension->fileHandle, &ioStatus, &standard,
                                        sizeof(standard), FileStandardInformation);
    }
    if (NT_SUCCESS(status)) {
        status = ZwQueryInformationFile(extension->fileHandle, &ioStatus, &alignment,
                                        sizeof(alignment), FileAlignmentInformation);
    }
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }

    extension->fileSize = standard.EndOfFile.QuadPart;
    DeviceObject->AlignmentRequirement = alignment.AlignmentRequirement;
    if (readOnly) {
        DeviceObject->Characteristics |= FILE_READ_ONLY_DEVICE;
    } else {
        DeviceObject->Characteristics &= ~FILE_READ_ONLY_DEVICE;
    }

    KeAcquireSpinLock(&extension->imageLock, &irql);
    extension->mounted = 1;
    KeReleaseSpinLock(&extension->imageLock, irql);

Exit:
    if (pathMade) {
        RtlFreeUnicodeString(&path);
    }
    if (!NT_SUCCESS(status)) {
        // Nothing of a failed open stays: the handle and the stored path go.
        if (fileOpen) {
            ZwClose(extension->fileHandle);
        }
        extension->fileHandle = NULL;
        if (extension->fileName.Buffer != NULL) {
            ExFreePoolWithTag(extension->fileName.Buffer, IMAGE_POOL_TAG);
            RtlZeroMemory(&extension->fileName, sizeof(extension->fileName));
        }
    }
    return status;
}

// Closes the image and frees its stored path. The path is detached under the
// image lock first, so a query in another thread either copies it whole or
// finds the device empty. Size, read-only flag, key and identity stay.
NTSTATUS CloseImageFile(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UNREFERENCED_PARAMETER(Irp);
    ImageDeviceExtension* extension = (ImageDeviceExtension*)DeviceObject->DeviceExtension;

    KIRQL irql;
    KeAcquireSpinLock(&extension->imageLock, &irql);
    PCHAR name = extension->fileName.Buffer;
    extension->fileName.Buffer = NULL;
    extension->fileName.Length = 0;
    extension->fileName.MaximumLength = 0;
    extension->mounted = 0;
    KeReleaseSpinLock(&extension->imageLock, irql);

    ExFreePoolWithTag(name, IMAGE_POOL_TAG);
    ZwClose(extension->fileHandle);
    extension->fileHandle = NULL;
    return STATUS_SUCCESS;
}

// The device's worker: the one thread that opens, reads, writes and closes the
// device's image file. It carries out the queued requests in arrival order and
// completes each one; enciphers on the way to the file, deciphers on the way back.
#include "ImageDevice.h"

#define IMAGE_FILE_OPTIONS                                                            \
    (FILE_NON_DIRECTORY_FILE | FILE_RANDOM_ACCESS | FILE_NO_INTERMEDIATE_BUFFERING | \
     FILE_SYNCHRONOUS_IO_NONALERT)

// Working buffers cover whole 8-byte cipher blocks.
static SIZE_T BlockRounded(ULONG length)
{
    return ((SIZE_T)length + 7) & ~(SIZE_T)7;
}

// Runs the block cipher over a buffer, saving the extended processor state that
// the transform uses, as kernel code must.
static NTSTATUS TransformBuffer(BOOLEAN encipher, const UCHAR* source, UCHAR* target,
                                ULONG length, const UCHAR* key)
{
    XSTATE_SAVE state;
    ULONG64 mask = TeaBufferStateMask();
    if (mask != 0) {
        NTSTATUS status = KeSaveExtendedProcessorState(mask, &state);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    if (encipher) {
        TeaEncipherBuffer(source, target, length, key);
    } else {
        TeaDecipherBuffer(source, target, length, key);
    }
    if (mask != 0) {
        KeRestoreExtendedProcessorState(&state);
    }
    return STATUS_SUCCESS;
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

    if (!extension->mounted) {
        return STATUS_NO_MEDIA_IN_DEVICE;
    }
    PUCHAR callerBuffer = (PUCHAR)MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority);
    if (callerBuffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    SIZE_T size = BlockRounded(length);
    PUCHAR fileBuffer = (PUCHAR)ExAllocatePoolWithTag(PagedPool, size, IMAGE_POOL_TAG);
    if (fileBuffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(fileBuffer, size);

    IO_STATUS_BLOCK ioStatus;
    ioStatus.Status = STATUS_SUCCESS;
    ioStatus.Information = 0;
    NTSTATUS status = ZwReadFile(extension->fileHandle, NULL, NULL, NULL, &ioStatus, fileBuffer,
                                 length, &offset, NULL);
    if (NT_SUCCESS(status) || status == ioStatus.Status) {
        status = ioStatus.Status;
        *information = ioStatus.Information;
    }

    PUCHAR plainBuffer = (PUCHAR)ExAllocatePoolWithTag(PagedPool, size, IMAGE_POOL_TAG);
    if (plainBuffer == NULL) {
        ExFreePoolWithTag(fileBuffer, IMAGE_POOL_TAG);
        *information = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS cipherStatus =
        TransformBuffer(FALSE, fileBuffer, plainBuffer, (ULONG)size, extension->key);
    if (NT_SUCCESS(cipherStatus)) {
        RtlCopyMemory(callerBuffer, plainBuffer, length);
    } else {
        status = cipherStatus;
        *information = 0;
    }
    ExFreePoolWithTag(plainBuffer, IMAGE_POOL_TAG);
    ExFreePoolWithTag(fileBuffer, IMAGE_POOL_TAG);
    return status;
}

// Enciphers the caller's bytes and writes them to the image. A write never
// extends the image: one that would end past its size writes nothing.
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
    PUCHAR plainBuffer = (PUCHAR)ExAllocatePoolWithTag(PagedPool, size, IMAGE_POOL_TAG);
    PUCHAR fileBuffer = (PUCHAR)ExAllocatePoolWithTag(PagedPool, size, IMAGE_POOL_TAG);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (plainBuffer != NULL && fileBuffer != NULL) {
        PUCHAR callerBuffer =
            (PUCHAR)MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority);
        if (callerBuffer != NULL) {
            RtlZeroMemory(plainBuffer + length, size - length);
            RtlCopyMemory(plainBuffer, callerBuffer, length);
            status = TransformBuffer(TRUE, plainBuffer, fileBuffer, (ULONG)size, extension->key);
            if (NT_SUCCESS(status)) {
                IO_STATUS_BLOCK ioStatus;
                ioStatus.Status = STATUS_SUCCESS;
                ioStatus.Information = 0;
                status = ZwWriteFile(extension->fileHandle, NULL, NULL, NULL, &ioStatus,
                                     fileBuffer, length, &offset, NULL);
                if (NT_SUCCESS(status) || status == ioStatus.Status) {
                    status = ioStatus.Status;
                    *information = ioStatus.Information;
                }
            }
        }
    }
    if (plainBuffer != NULL) {
        ExFreePoolWithTag(plainBuffer, IMAGE_POOL_TAG);
    }
    if (fileBuffer != NULL) {
        ExFreePoolWithTag(fileBuffer, IMAGE_POOL_TAG);
    }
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
            status = extension->mounted ? CloseImageFile(DeviceObject, Irp)
                                        : STATUS_NO_MEDIA_IN_DEVICE;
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

    if (DeviceObject->DeviceType != FILE_DEVICE_CD_ROM) {
        extension->readOnly = request->readOnly;
    }

    USHORT nameLength = request->nameLength;
    // At least one byte, so an empty name is still a pool block of our own.
    extension->fileName.Buffer = (PCHAR)ExAllocatePoolWithTag(
        NonPagedPool, nameLength != 0 ? nameLength : 1, IMAGE_POOL_TAG);
    if (extension->fileName.Buffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(extension->fileName.Buffer, request->imageName, nameLength);
    extension->fileName.Length = nameLength;
    extension->fileName.MaximumLength = nameLength;

    UNICODE_STRING path;
    NTSTATUS status = RtlAnsiStringToUnicodeString(&path, &extension->fileName, TRUE);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(extension->fileName.Buffer, IMAGE_POOL_TAG);
        RtlZeroMemory(&extension->fileName, sizeof(extension->fileName));
        return status;
    }

    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE, NULL, NULL);
    IO_STATUS_BLOCK ioStatus;
    BOOLEAN readOnly = extension->readOnly != 0;
    status = ZwCreateFile(&extension->fileHandle,
                          readOnly ? GENERIC_READ : (GENERIC_READ | GENERIC_WRITE), &attributes,
                          &ioStatus, NULL, FILE_ATTRIBUTE_NORMAL,
                          readOnly ? FILE_SHARE_READ : 0, FILE_OPEN, IMAGE_FILE_OPTIONS, NULL, 0);

    if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_NO_SUCH_FILE) {
        if (readOnly || request->imageSize == 0) {
            status = STATUS_NO_SUCH_FILE;
        } else if (request->imageSize > (ULONGLONG)MAXLONGLONG) {
            // No file can have that size: refused before anything is created.
            status = STATUS_INVALID_PARAMETER;
        } else {
            LARGE_INTEGER allocationSize;
            allocationSize.QuadPart = (LONGLONG)request->imageSize;
            status = ZwCreateFile(&extension->fileHandle, GENERIC_READ | GENERIC_WRITE | DELETE,
                                  &attributes, &ioStatus, &allocationSize,
                                  FILE_ATTRIBUTE_NORMAL, 0, FILE_OPEN_IF, IMAGE_FILE_OPTIONS,
                                  NULL, 0);
            if (NT_SUCCESS(status) && ioStatus.Information == FILE_CREATED) {
                FILE_END_OF_FILE_INFORMATION endOfFile;
                endOfFile.EndOfFile.QuadPart = (LONGLONG)request->imageSize;
                status = ZwSetInformationFile(extension->fileHandle, &ioStatus, &endOfFile,
                                              sizeof(endOfFile), FileEndOfFileInformation);
                if (!NT_SUCCESS(status)) {
                    // A file this mount created and could not size goes again.
                    FILE_DISPOSITION_INFORMATION disposition;
                    disposition.DeleteFile = TRUE;
                    IO_STATUS_BLOCK deleteStatus;
                    ZwSetInformationFile(extension->fileHandle, &deleteStatus, &disposition,
                                         sizeof(disposition), FileDispositionInformation);
                    ZwClose(extension->fileHandle);
                }
            }
        }
    }
    RtlFreeUnicodeString(&path);
    if (!NT_SUCCESS(status)) {
        extension->fileHandle = NULL;
        ExFreePoolWithTag(extension->fileName.Buffer, IMAGE_POOL_TAG);
        RtlZeroMemory(&extension->fileName, sizeof(extension->fileName));
        return status;
    }

    FILE_BASIC_INFORMATION basic;
    FILE_STANDARD_INFORMATION standard;
    FILE_ALIGNMENT_INFORMATION alignment;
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
        ZwClose(extension->fileHandle);
        extension->fileHandle = NULL;
        ExFreePoolWithTag(extension->fileName.Buffer, IMAGE_POOL_TAG);
        RtlZeroMemory(&extension->fileName, sizeof(extension->fileName));
        return status;
    }

    extension->fileSize = standard.EndOfFile.QuadPart;
    DeviceObject->AlignmentRequirement = alignment.AlignmentRequirement;
    if (readOnly) {
        DeviceObject->Characteristics |= FILE_READ_ONLY_DEVICE;
    } else {
        DeviceObject->Characteristics &= ~FILE_READ_ONLY_DEVICE;
    }

    KIRQL irql;
    KeAcquireSpinLock(&extension->imageLock, &irql);
    extension->mounted = 1;
    KeReleaseSpinLock(&extension->imageLock, irql);
    return STATUS_SUCCESS;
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

// Dispatch of device control requests, reads and writes, in the sender's thread.
// A request is either completed here exactly once, or queued; once queued only
// the worker touches it.
#include "ImageDevice.h"

NTSTATUS QueueImageRequest(ImageDeviceExtension* Extension, PIRP Irp)
{
    IoMarkIrpPending(Irp);
    ExInterlockedInsertTailList(&Extension->queue, &Irp->Tail.Overlay.ListEntry,
                                &Extension->queueLock);
    KeSetEvent(&Extension->queueEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

VOID ReleaseMountClaim(ImageDeviceExtension* Extension)
{
    KIRQL irql;
    KeAcquireSpinLock(&Extension->imageLock, &irql);
    Extension->mountPending = 0;
    KeReleaseSpinLock(&Extension->imageLock, irql);
}

// Checks a mount request, stores its key, captures the sender's identity and
// queues it for the worker, which opens the image.
static NTSTATUS DispatchMount(ImageDeviceExtension* extension, PIRP Irp, PIO_STACK_LOCATION stack)
{
    if (extension->mounted) {
        return CompleteImageRequest(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    const MountRequest* request = (const MountRequest*)Irp->AssociatedIrp.SystemBuffer;
    if (request == NULL ||
        !CheckMountRequest((const unsigned char*)request,
                           stack->Parameters.DeviceIoControl.InputBufferLength)) {
        return CompleteImageRequest(Irp, STATUS_INVALID_PARAMETER, 0);
    }

    // One mount at a time: a second one must not change the key or the identity
    // with which the first is opened, nor replace the image it opened.
    KIRQL irql;
    KeAcquireSpinLock(&extension->imageLock, &irql);
    BOOLEAN claimed = !extension->mounted && !extension->mountPending;
    if (claimed) {
        extension->mountPending = 1;
    }
    KeReleaseSpinLock(&extension->imageLock, irql);
    if (!claimed) {
        return CompleteImageRequest(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }

    if (extension->securityContext == NULL) {
        extension->securityContext = (PSECURITY_CLIENT_CONTEXT)ExAllocatePoolWithTag(
            NonPagedPool, sizeof(SECURITY_CLIENT_CONTEXT), IMAGE_POOL_TAG);
        if (extension->securityContext == NULL) {
            ReleaseMountClaim(extension);
            return CompleteImageRequest(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        }
        RtlZeroMemory(extension->securityContext, sizeof(SECURITY_CLIENT_CONTEXT));
    } else {
        ReleaseClientToken(extension->securityContext);
    }

    RtlCopyMemory(extension->key, request->key, sizeof(extension->key));

    SECURITY_QUALITY_OF_SERVICE qos;
    qos.Length = sizeof(qos);
    qos.ImpersonationLevel = SecurityImpersonation;
    qos.ContextTrackingMode = SECURITY_STATIC_TRACKING;
    qos.EffectiveOnly = FALSE;
    NTSTATUS status = SeCreateClientSecurity((PETHREAD)KeGetCurrentThread(), &qos, FALSE,
                                             extension->securityContext);
    if (!NT_SUCCESS(status)) {
        // Nothing was captured: the block holds no identity to release later.
        RtlZeroMemory(extension->securityContext, sizeof(SECURITY_CLIENT_CONTEXT));
        ReleaseMountClaim(extension);
        return CompleteImageRequest(Irp, status, 0);
    }

    return QueueImageRequest(extension, Irp);
}

// Copies the image's size, read-only flag and path into the reply. The path is
// read under the image lock, so an unmount cannot free it meanwhile.
static NTSTATUS DispatchQuery(ImageDeviceExtension* extension, PIRP Irp, PIO_STACK_LOCATION stack)
{
    NTSTATUS status;
    unsigned int bytesReturned = 0;
    KIRQL irql;
    KeAcquireSpinLock(&extension->imageLock, &irql);
    if (!extension->mounted) {
        status = STATUS_NO_MEDIA_IN_DEVICE;
    } else if (BuildMountStatus((unsigned char*)Irp->AssociatedIrp.SystemBuffer,
                                stack->Parameters.DeviceIoControl.OutputBufferLength,
                                (unsigned long long)extension->fileSize, extension->readOnly,
                                (const unsigned char*)extension->fileName.Buffer,
                                extension->fileName.Length, &bytesReturned)) {
        status = STATUS_SUCCESS;
    } else {
        status = STATUS_BUFFER_TOO_SMALL;
        bytesReturned = 0;
    }
    KeReleaseSpinLock(&extension->imageLock, irql);
    return CompleteImageRequest(Irp, status, bytesReturned);
}

// The driver's own codes and the standard disk and CD-ROM queries. A device
// without an image answers every code but the mount "no media".
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ImageDeviceExtension* extension = (ImageDeviceExtension*)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;

    if (!extension->mounted && code != (ULONG)IOCTL_IMAGE_MOUNT) {
        return CompleteImageRequest(Irp, STATUS_NO_MEDIA_IN_DEVICE, 0);
    }
    switch (code) {
    case (ULONG)IOCTL_IMAGE_MOUNT:
        return DispatchMount(extension, Irp, stack);
    case (ULONG)IOCTL_IMAGE_UNMOUNT:
        return QueueImageRequest(extension, Irp);
    case (ULONG)IOCTL_IMAGE_QUERY:
        return DispatchQuery(extension, Irp, stack);
    default:
        return AnswerStandardQuery(DeviceObject, Irp);
    }
}

// Reads and writes go to the worker. Transfers are whole 8-byte cipher blocks
// at block offsets: anything else has no place in the image and is refused
// before any byte is ciphered.
NTSTATUS DispatchReadWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ImageDeviceExtension* extension = (ImageDeviceExtension*)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);

    if (!extension->mounted) {
        return CompleteImageRequest(Irp, STATUS_NO_MEDIA_IN_DEVICE, 0);
    }
    ULONG length;
    LONGLONG offset;
    if (stack->MajorFunction == IRP_MJ_READ) {
        length = stack->Parameters.Read.Length;
        offset = stack->Parameters.Read.ByteOffset.QuadPart;
    } else {
        length = stack->Parameters.Write.Length;
        offset = stack->Parameters.Write.ByteOffset.QuadPart;
    }
    if (length == 0) {
        return CompleteImageRequest(Irp, STATUS_SUCCESS, 0);
    }
    if (offset < 0 || (offset % 8) != 0 || (length % 8) != 0) {
        return CompleteImageRequest(Irp, STATUS_INVALID_PARAMETER, 0);
    }
    return QueueImageRequest(extension, Irp);
}

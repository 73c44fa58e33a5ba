// The standard disk and CD-ROM queries, answered at once from the image size and
// the read-only flag. Each image disk is one MBR partition filling the image,
// with a fixed geometry of 512-byte sectors, 32 per track, 2 tracks per cylinder.
#include "ImageDevice.h"

#define BYTES_PER_SECTOR 512
#define SECTORS_PER_TRACK 32
#define TRACKS_PER_CYLINDER 2
#define CYLINDER_SHIFT 15  // 32,768 bytes per cylinder

// Zeroes the reply area when the caller's output holds Size bytes; else false.
static BOOLEAN PrepareReply(PIRP Irp, PIO_STACK_LOCATION stack, ULONG Size)
{
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < Size) {
        return FALSE;
    }
    RtlZeroMemory(Irp->AssociatedIrp.SystemBuffer, Size);
    return TRUE;
}

static VOID FillGeometry(PDISK_GEOMETRY geometry, LONGLONG fileSize)
{
    geometry->Cylinders.QuadPart = (LONGLONG)((ULONGLONG)fileSize >> CYLINDER_SHIFT);
    geometry->MediaType = FixedMedia;
    geometry->TracksPerCylinder = TRACKS_PER_CYLINDER;
    geometry->SectorsPerTrack = SECTORS_PER_TRACK;
    geometry->BytesPerSector = BYTES_PER_SECTOR;
}

NTSTATUS AnswerStandardQuery(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ImageDeviceExtension* extension = (ImageDeviceExtension*)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PVOID buffer = Irp->AssociatedIrp.SystemBuffer;
    LONGLONG fileSize = extension->fileSize;

    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
    case IOCTL_CDROM_GET_DRIVE_GEOMETRY: {
        if (!PrepareReply(Irp, stack, sizeof(DISK_GEOMETRY))) {
            return CompleteImageRequest(Irp, STATUS_BUFFER_TOO_SMALL, 0);
        }
        FillGeometry((PDISK_GEOMETRY)buffer, fileSize);
        return CompleteImageRequest(Irp, STATUS_SUCCESS, sizeof(DISK_GEOMETRY));
    }
    case IOCTL_CDROM_READ_TOC: {
        if (!PrepareReply(Irp, stack, sizeof(CDROM_TOC))) {
            return CompleteImageRequest(Irp, STATUS_BUFFER_TOO_SMALL, 0);
        }
        PCDROM_TOC toc = (PCDROM_TOC)buffer;
        toc->FirstTrack = 1;
        toc->LastTrack = 1;
        toc->TrackData[0].Control = 4;  // a data track
        return CompleteImageRequest(Irp, STATUS_SUCCESS, sizeof(CDROM_TOC));
    }
    case IOCTL_DISK_GET_PARTITION_INFO: {
        if (!PrepareReply(Irp, stack, sizeof(PARTITION_INFORMATION))) {
            return CompleteImageRequest(Irp, STATUS_BUFFER_TOO_SMALL, 0);
        }
        PPARTITION_INFORMATION partition = (PPARTITION_INFORMATION)buffer;
        partition->StartingOffset.QuadPart = 0;
        partition->PartitionLength.QuadPart = fileSize;
        partition->HiddenSectors = 1;
        partition->PartitionNumber = 0;
        partition->PartitionType = 0;
        partition->BootIndicator = FALSE;
        partition->RecognizedPartition = FALSE;
        partition->RewritePartition = FALSE;
        return CompleteImageRequest(Irp, STATUS_SUCCESS, sizeof(PARTITION_INFORMATION));
    }
    case IOCTL_DISK_GET_PARTITION_INFO_EX: {
        if (!PrepareReply(Irp, stack, sizeof(PARTITION_INFORMATION_EX))) {
            return CompleteImageRequest(Irp, STATUS_BUFFER_TOO_SMALL, 0);
        }
        PPARTITION_INFORMATION_EX partition = (PPARTITION_INFORMATION_EX)buffer;
        partition->PartitionStyle = PARTITION_STYLE_MBR;
        partition->StartingOffset.QuadPart = 0;
        partition->PartitionLength.QuadPart = fileSize;
        partition->PartitionNumber = 0;
        partition->RewritePartition = FALSE;
        partition->Mbr.PartitionType = 0;
        partition->Mbr.BootIndicator = FALSE;
        partition->Mbr.RecognizedPartition = FALSE;
        partition->Mbr.HiddenSectors = 1;
        return CompleteImageRequest(Irp, STATUS_SUCCESS, sizeof(PARTITION_INFORMATION_EX));
    }
    case IOCTL_DISK_GET_LENGTH_INFO: {
        if (!PrepareReply(Irp, stack, sizeof(GET_LENGTH_INFORMATION))) {
            return CompleteImageRequest(Irp, STATUS_BUFFER_TOO_SMALL, 0);
        }
        ((PGET_LENGTH_INFORMATION)buffer)->Length.QuadPart = fileSize;
        return CompleteImageRequest(Irp, STATUS_SUCCESS, sizeof(GET_LENGTH_INFORMATION));
    }
    case IOCTL_DISK_IS_WRITABLE:
        return CompleteImageRequest(
            Irp, extension->readOnly ? STATUS_MEDIA_WRITE_PROTECTED : STATUS_SUCCESS, 0);
    case IOCTL_DISK_VERIFY: {
        if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(VERIFY_INFORMATION)) {
            return CompleteImageRequest(Irp, STATUS_INVALID_PARAMETER, 0);
        }
        ULONG count = ((PVERIFY_INFORMATION)buffer)->Length;
        // The count is what the system copies back to the caller's output: keep
        // it within that buffer, and hand back zeros rather than stale bytes.
        ULONG output = stack->Parameters.DeviceIoControl.OutputBufferLength;
        if (output != 0) {
            if (count > output) {
                count = output;
            }
            RtlZeroMemory(buffer, count);
        }
        return CompleteImageRequest(Irp, STATUS_SUCCESS, count);
    }
    case IOCTL_DISK_SET_PARTITION_INFO:
        if (extension->readOnly) {
            return CompleteImageRequest(Irp, STATUS_MEDIA_WRITE_PROTECTED, 0);
        }
        if (stack->Parameters.DeviceIoControl.InputBufferLength == 0) {
            return CompleteImageRequest(Irp, STATUS_INVALID_PARAMETER, 0);
        }
        return CompleteImageRequest(Irp, STATUS_SUCCESS, 0);
    case IOCTL_DISK_CHECK_VERIFY:
    case IOCTL_CDROM_CHECK_VERIFY:
    case IOCTL_STORAGE_CHECK_VERIFY:
    case IOCTL_STORAGE_CHECK_VERIFY2:
    case IOCTL_DISK_MEDIA_REMOVAL:
    case IOCTL_STORAGE_MEDIA_REMOVAL:
        return CompleteImageRequest(Irp, STATUS_SUCCESS, 0);
    default:
        return CompleteImageRequest(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// Driver start, device creation and deletion, unload, and open/close.
#include "ImageDevice.h"

// The driver's one global: the object directory that holds every device name.
// It is temporary, so closing this handle removes it.
static HANDLE directoryHandle;

// "\Parameters": 11 characters and a terminator.
#define PARAMETERS_SUFFIX L"\\Parameters"
#define PARAMETERS_SUFFIX_BYTES 24

// Longest device name: the CD-ROM prefix and ten decimal digits.
#define DEVICE_NAME_CHARS 48

// Reads NumberOfDevices under <service key>\Parameters. A missing key or value,
// or a value that is not a REG_DWORD, gives the default.
static NTSTATUS ReadNumberOfDevices(PUNICODE_STRING RegistryPath, ULONG* Count)
{
    UNICODE_STRING parametersPath;
    parametersPath.Length = 0;
    parametersPath.MaximumLength = (USHORT)(RegistryPath->Length + PARAMETERS_SUFFIX_BYTES);
    parametersPath.Buffer =
        (PWCH)ExAllocatePoolWithTag(PagedPool, parametersPath.MaximumLength, IMAGE_POOL_TAG);
    if (parametersPath.Buffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyUnicodeString(&parametersPath, RegistryPath);
    RtlAppendUnicodeToString(&parametersPath, PARAMETERS_SUFFIX);

    ULONG value = 0;
    RTL_QUERY_REGISTRY_TABLE table[2];
    RtlZeroMemory(table, sizeof(table));
    table[0].Flags =
        RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_TYPECHECK;
    table[0].Name = (PWSTR)L"NumberOfDevices";
    table[0].EntryContext = &value;
    table[0].DefaultType = (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_NONE;
    NTSTATUS status =
        RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, parametersPath.Buffer, table, NULL, NULL);
    ExFreePoolWithTag(parametersPath.Buffer, IMAGE_POOL_TAG);

    *Count = NT_SUCCESS(status) ? value : DEFAULT_NUMBER_OF_DEVICES;
    return STATUS_SUCCESS;
}

// Writes prefix + decimal number into Name, which has room for DEVICE_NAME_CHARS.
static VOID FormatDeviceName(PUNICODE_STRING Name, PCWSTR Prefix, ULONG Number)
{
    RtlAppendUnicodeToString(Name, Prefix);
    WCHAR digits[11];
    ULONG count = 0;
    do {
        digits[count++] = (WCHAR)(L'0' + Number % 10);
        Number /= 10;
    } while (Number != 0);
    USHORT at = Name->Length / sizeof(WCHAR);
    while (count > 0 && (USHORT)(at + 1) < Name->MaximumLength / sizeof(WCHAR)) {
        Name->Buffer[at++] = digits[--count];
    }
    Name->Buffer[at] = 0;
    Name->Length = (USHORT)(at * sizeof(WCHAR));
}

// Loads the driver: reads the device count, creates "\Device\Halvern" and the
// disk and CD-ROM devices. A device that cannot be created is skipped; the load
// succeeds when at least one exists.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    ULONG count;
    NTSTATUS status = ReadNumberOfDevices(RegistryPath, &count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // With no device the driver could do nothing and could never be unloaded.
    if (count == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    InitializeCipherPool();

    UNICODE_STRING directoryName;
    RtlInitUnicodeString(&directoryName, DEVICE_DIRECTORY_NAME);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &directoryName, OBJ_PERMANENT, NULL, NULL);
    status = ZwCreateDirectoryObject(&directoryHandle, DIRECTORY_ALL_ACCESS, &attributes);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ZwMakeTemporaryObject(directoryHandle);

    ULONG created = 0;
    for (ULONG n = 0; n < count; n++) {
        status = CreateImageDevice(DriverObject, n, FILE_DEVICE_DISK);
        if (NT_SUCCESS(status)) {
            created++;
        }
    }
    for (ULONG n = 0; n < count; n++) {
        status = CreateImageDevice(DriverObject, n, FILE_DEVICE_CD_ROM);
        if (NT_SUCCESS(status)) {
            created++;
        }
    }
    if (created == 0) {
        ZwClose(directoryHandle);
        directoryHandle = NULL;
        return status;
    }

    DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    DriverObject->MajorFunction[IRP_MJ_READ] = DispatchReadWrite;
    DriverObject->MajorFunction[IRP_MJ_WRITE] = DispatchReadWrite;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    DriverObject->DriverUnload = DriverUnload;
    return STATUS_SUCCESS;
}

// Creates one disk or CD-ROM device with its record, queue and worker thread.
// On failure nothing of the device is left.
NTSTATUS CreateImageDevice(PDRIVER_OBJECT DriverObject, ULONG Number, DEVICE_TYPE DeviceType)
{
    WCHAR nameBuffer[DEVICE_NAME_CHARS];
    UNICODE_STRING deviceName;
    deviceName.Length = 0;
    deviceName.MaximumLength = sizeof(nameBuffer);
    deviceName.Buffer = nameBuffer;
    FormatDeviceName(
        &deviceName,
        DeviceType == FILE_DEVICE_CD_ROM ? CD_DEVICE_NAME_PREFIX : DISK_DEVICE_NAME_PREFIX, Number);

    PDEVICE_OBJECT deviceObject;
    NTSTATUS status = IoCreateDevice(DriverObject, sizeof(ImageDeviceExtension), &deviceName,
                                     DeviceType, 0, FALSE, &deviceObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    deviceObject->Flags |= DO_DIRECT_IO;
    deviceObject->Characteristics |= FILE_REMOVABLE_MEDIA;
    ImageDeviceExtension* extension = (ImageDeviceExtension*)deviceObject->DeviceExtension;
    extension->mounted = 0;
    if (DeviceType == FILE_DEVICE_CD_ROM) {
        deviceObject->Characteristics |= FILE_READ_ONLY_DEVICE;
        extension->readOnly = 1;
    }

    InitializeListHead(&extension->queue);
    KeInitializeSpinLock(&extension->queueLock);
    KeInitializeSpinLock(&extension->imageLock);
    KeInitializeEvent(&extension->queueEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&extension->readAhead.done, NotificationEvent, FALSE);
    InitializeCipherCrew(&extension->crew);
    extension->terminate = 0;

    HANDLE threadHandle;
    status = PsCreateSystemThread(&threadHandle, THREAD_ALL_ACCESS, NULL, NULL, NULL,
                                  ImageWorkerThread, deviceObject);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(deviceObject);
        return status;
    }

    status = ObReferenceObjectByHandle(threadHandle, THREAD_ALL_ACCESS, NULL, KernelMode,
                                       &extension->thread, NULL);
    if (!NT_SUCCESS(status)) {
        // The thread reads the record until it ends: wait for it on its handle
        // before the device object goes away.
        extension->terminate = 1;
        KeSetEvent(&extension->queueEvent, IO_NO_INCREMENT, FALSE);
        ZwWaitForSingleObject(threadHandle, FALSE, NULL);
        ZwClose(threadHandle);
        IoDeleteDevice(deviceObject);
        return status;
    }
    ZwClose(threadHandle);
    return STATUS_SUCCESS;
}

// Stops the device's worker, closes an image still open, releases the record's
// identity, deletes the device and returns the driver's next device.
PDEVICE_OBJECT DeleteImageDevice(PDEVICE_OBJECT DeviceObject)
{
    ImageDeviceExtension* extension = (ImageDeviceExtension*)DeviceObject->DeviceExtension;

    extension->terminate = 1;
    KeSetEvent(&extension->queueEvent, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(extension->thread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(extension->thread);
    extension->thread = NULL;
    // Helpers queued for its last transfers may still be on their way out.
    DrainCipherCrew(&extension->crew);

    // The worker is gone: nothing else touches the queue or the image now.
    // Requests it left behind would otherwise wait for ever on a deleted device.
    PLIST_ENTRY entry;
    while ((entry = ExInterlockedRemoveHeadList(&extension->queue, &extension->queueLock)) !=
           NULL) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        CompleteImageRequest(irp, STATUS_NO_MEDIA_IN_DEVICE, 0);
    }
    if (extension->mounted) {
        CloseImageFile(DeviceObject, NULL);
    }

    if (extension->securityContext != NULL) {
        ReleaseClientToken(extension->securityContext);
        ExFreePoolWithTag(extension->securityContext, IMAGE_POOL_TAG);
        extension->securityContext = NULL;
    }

    PDEVICE_OBJECT next = DeviceObject->NextDevice;
    IoDeleteDevice(DeviceObject);
    return next;
}

// Deletes every device, then closes the directory, which removes it.
VOID DriverUnload(PDRIVER_OBJECT DriverObject)
{
    PDEVICE_OBJECT deviceObject = DriverObject->DeviceObject;
    while (deviceObject != NULL) {
        deviceObject = DeleteImageDevice(deviceObject);
    }
    ZwClose(directoryHandle);
    directoryHandle = NULL;
}

// Every open and every close succeeds, with or without an image.
NTSTATUS DispatchCreateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    return CompleteImageRequest(Irp, STATUS_SUCCESS, FILE_OPENED);
}

NTSTATUS CompleteImageRequest(PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

VOID ReleaseClientToken(PSECURITY_CLIENT_CONTEXT Context)
{
    // A capture holds one reference to the client's token, primary or
    // impersonation alike; a context that holds none has nothing to release.
    if (Context->ClientToken == NULL) {
        return;
    }
    ObDereferenceObject(Context->ClientToken);
    Context->ClientToken = NULL;
}

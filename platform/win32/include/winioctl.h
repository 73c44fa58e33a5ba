#pragma once
// Device control codes and volume requests (CTL_CODE, FSCTL_*, IOCTL_DISK_*, ...,
// written once in halvern/control_codes.h, which the kernel layer shares) and the
// records that travel with them.
#include "win32/types.h"
#include <halvern/control_codes.h>

typedef enum _MEDIA_TYPE {
  Unknown = 0,
  RemovableMedia = 11,
  FixedMedia = 12
} MEDIA_TYPE,
    *PMEDIA_TYPE;

typedef struct _DISK_GEOMETRY {
  LARGE_INTEGER Cylinders;
  MEDIA_TYPE MediaType;
  DWORD TracksPerCylinder;
  DWORD SectorsPerTrack;
  DWORD BytesPerSector;
} DISK_GEOMETRY, *PDISK_GEOMETRY;

typedef struct _GET_LENGTH_INFORMATION {
  LARGE_INTEGER Length;
} GET_LENGTH_INFORMATION, *PGET_LENGTH_INFORMATION;

typedef struct _PARTITION_INFORMATION {
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER PartitionLength;
  DWORD HiddenSectors;
  DWORD PartitionNumber;
  BYTE PartitionType;
  BOOLEAN BootIndicator;
  BOOLEAN RecognizedPartition;
  BOOLEAN RewritePartition;
} PARTITION_INFORMATION, *PPARTITION_INFORMATION;

typedef struct _VERIFY_INFORMATION {
  LARGE_INTEGER StartingOffset;
  DWORD Length;
} VERIFY_INFORMATION, *PVERIFY_INFORMATION;

#ifdef __cplusplus
static_assert(FSCTL_LOCK_VOLUME == 0x00090018, "FSCTL_LOCK_VOLUME");
static_assert(FSCTL_UNLOCK_VOLUME == 0x0009001C, "FSCTL_UNLOCK_VOLUME");
static_assert(FSCTL_DISMOUNT_VOLUME == 0x00090020, "FSCTL_DISMOUNT_VOLUME");
static_assert(IOCTL_DISK_GET_LENGTH_INFO == 0x0007405C, "IOCTL_DISK_GET_LENGTH_INFO");
static_assert(IOCTL_DISK_GET_DRIVE_GEOMETRY == 0x00070000, "IOCTL_DISK_GET_DRIVE_GEOMETRY");
static_assert(IOCTL_DISK_GET_PARTITION_INFO_EX == 0x00070048, "IOCTL_DISK_GET_PARTITION_INFO_EX");
static_assert(IOCTL_STORAGE_CHECK_VERIFY2 == 0x002D0800, "IOCTL_STORAGE_CHECK_VERIFY2");
static_assert(sizeof(DISK_GEOMETRY) == 24 && sizeof(PARTITION_INFORMATION) == 32, "disk records");
#endif

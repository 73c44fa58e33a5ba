#pragma once
// The CD-ROM device control codes (IOCTL_CDROM_*, written once in
// halvern/control_codes.h) and their records.
#include <wdm.h>
#include <ntddstor.h>
#include <halvern/control_codes.h>

#define MAXIMUM_NUMBER_TRACKS 100

typedef struct _TRACK_DATA {
  UCHAR Reserved;
  UCHAR Control : 4;
  UCHAR Adr : 4;
  UCHAR TrackNumber;
  UCHAR Reserved1;
  UCHAR Address[4];
} TRACK_DATA, *PTRACK_DATA;

typedef struct _CDROM_TOC {
  UCHAR Length[2];
  UCHAR FirstTrack;
  UCHAR LastTrack;
  TRACK_DATA TrackData[MAXIMUM_NUMBER_TRACKS];
} CDROM_TOC, *PCDROM_TOC;

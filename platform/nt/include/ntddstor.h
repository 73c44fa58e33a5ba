#pragma once
// The storage device control codes (IOCTL_STORAGE_*, written once in
// halvern/control_codes.h) and their records.
#include <wdm.h>
#include <halvern/control_codes.h>

typedef struct _PREVENT_MEDIA_REMOVAL {
  BOOLEAN PreventMediaRemoval;
} PREVENT_MEDIA_REMOVAL, *PPREVENT_MEDIA_REMOVAL;

#pragma once
// The disk table and the refusals of a mount, apart from the window.
#include <windows.h>

#include "Constants.h"

namespace brimlet {

struct DiskSlot {
  char driveLetter;
  LONG state;
};

// The first slot whose state is SlotFree, searched from FirstSlotIndex up to
// DiskSlotCount - LastIndexOffset; that last index when none is free.
int ChooseSlot(const DiskSlot (&table)[DiskSlotCount]);

// True when a mount is refused ("No devices available"), tested in this order:
// too many disks counted, too few free letters, too many pages.
bool MountRefused(int mountedCount, int unusedDrvCount, int pageCount);

// Every slot that carries the letter gets the state of an unmounted slot.
void MarkUnmounted(DiskSlot (&table)[DiskSlotCount], char letter);

}  // namespace brimlet

#include "SlotTable.h"

namespace brimlet {

int ChooseSlot(const DiskSlot (&table)[DiskSlotCount]) {
  const int last = DiskSlotCount - LastIndexOffset;
  for (int i = FirstSlotIndex; i <= last; ++i)
    if (table[i].state == SlotFree) return i;
  return last;
}

bool MountRefused(int mountedCount, int unusedDrvCount, int pageCount) {
  if (mountedCount > DiskSlotCount) return true;
  if (unusedDrvCount <= FreeLetterFloor) return true;
  return pageCount >= PageCountLimit;
}

void MarkUnmounted(DiskSlot (&table)[DiskSlotCount], char letter) {
  for (int i = FirstSlotIndex; i <= DiskSlotCount - 1; ++i)
    if (table[i].driveLetter == letter) table[i].state = -SlotInUse;
}

}  // namespace brimlet

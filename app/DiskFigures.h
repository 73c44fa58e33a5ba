#pragma once
// What a disk page shows for a drive's total and free bytes.
#include <windows.h>

#include <string>

namespace brimlet {

struct DiskFigures {
  std::string total, used, free;  // the three value texts
  bool slices = false;            // the pie gets its used and free slices
  double usedBytes = 0, freeBytes = 0;
};

// Sizes are cut to whole MB, not rounded; a failed query (a negative count)
// shows "0" without a unit and no slices.
DiskFigures ComputeDiskFigures(LONGLONG totalBytes, LONGLONG freeBytes);

}  // namespace brimlet

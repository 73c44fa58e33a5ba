#include "DiskFigures.h"

namespace brimlet {

DiskFigures ComputeDiskFigures(LONGLONG totalBytes, LONGLONG freeBytes) {
  DiskFigures figures;
  if (totalBytes < 0 || freeBytes < 0) {
    figures.total = figures.used = figures.free = "0";
  } else {
    figures.total = std::to_string(totalBytes / 1024 / 1024) + " MB";
    figures.used = std::to_string((totalBytes - freeBytes) / 1024 / 1024) + " MB";
    figures.free = std::to_string(freeBytes / 1024 / 1024) + " MB";
  }
  if (figures.total != "0") {
    figures.slices = true;
    figures.usedBytes = static_cast<double>(totalBytes - freeBytes);
    figures.freeBytes = static_cast<double>(freeBytes);
  }
  return figures;
}

}  // namespace brimlet

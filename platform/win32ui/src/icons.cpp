// Icon handles: a process-wide table from HICON to QIcon. Handles are small
// numbers (they fit the 32-bit handle fields of the shell's records) and are
// never reused.
#include <QHash>
#include <QMutex>

#include "halvern/win32ui.h"

namespace halvern::win32ui {
namespace {

struct IconTable {
  QMutex lock;
  QHash<qint64, uintptr_t> byKey;  // QIcon::cacheKey -> handle
  QHash<uintptr_t, QIcon> byHandle;
  uintptr_t last = 0x20000;
};

IconTable& Table() {
  static IconTable* table = new IconTable;  // outlives the static destructors that may ask
  return *table;
}

}  // namespace

HICON IconHandle(const QIcon& icon) {
  IconTable& table = Table();
  QMutexLocker guard(&table.lock);
  auto found = table.byKey.constFind(icon.cacheKey());
  if (found != table.byKey.constEnd()) return reinterpret_cast<HICON>(*found);
  table.last += 4;
  table.byKey.insert(icon.cacheKey(), table.last);
  table.byHandle.insert(table.last, icon);
  return reinterpret_cast<HICON>(table.last);
}

QIcon IconOf(HICON icon) {
  IconTable& table = Table();
  QMutexLocker guard(&table.lock);
  return table.byHandle.value(reinterpret_cast<uintptr_t>(icon));
}

}  // namespace halvern::win32ui

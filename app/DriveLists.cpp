#include "DriveLists.h"

#include <QComboBox>
#include <vector>

#include "Constants.h"
#include "DiskSpaceKludge.h"

namespace brimlet {

void AddSorted(QComboBox* list, const QString& text) {
  int index = 0;
  while (index < list->count() && list->itemText(index) < text) ++index;
  list->insertItem(index, text);
}

QString EntryAt(const QComboBox* list, int index) {
  if (index < 0 || index >= list->count()) return QString();
  return list->itemText(index);
}

void FillDriveLetterLists(QComboBox* comboBox1, QComboBox* unusedDrv) {
  FillDriveLetterListsFromMask(comboBox1, unusedDrv, GetLogicalDrives());
}

void FillDriveLetterListsFromMask(QComboBox* comboBox1, QComboBox* unusedDrv, DWORD mask) {
  comboBox1->clear();
  unusedDrv->clear();
  for (int letter = FirstOfferedLetter; letter <= LastOfferedLetter; ++letter) {
    const QString entry = QString(QChar(letter)) + ":\\";
    AddSorted(comboBox1, entry);
    AddSorted(unusedDrv, entry);
  }

  std::vector<char> inUse;
  for (int bit = FirstDriveBit; bit <= LastDriveBit; ++bit)
    if (bit <= 31 && (mask & (DWORD{1} << bit)) != 0) inUse.push_back(static_cast<char>(65 + bit));

  for (char letter : inUse) {
    const QString entry = QString(QChar(letter)) + ":\\";
    const int count = comboBox1->count();
    for (int i = FirstListIndex; i <= count - LastIndexOffset; ++i) {
      if (EntryAt(comboBox1, i) == entry) comboBox1->removeItem(i);
      if (EntryAt(unusedDrv, i) == entry) unusedDrv->removeItem(i);
    }
  }

  comboBox1->setCurrentIndex(comboBox1->count() - LastIndexOffset);
  unusedDrv->setCurrentIndex(unusedDrv->count() - LastIndexOffset);
}

bool GetDriveSpace(char driveLetter, LONGLONG& freeBytes, LONGLONG& totalBytes) {
  char previous[4096] = "";  // this machine's paths run longer than MAX_PATH
  const DWORD length = GetCurrentDirectoryA(sizeof previous, previous);
  const char root[4] = {driveLetter, ':', '\\', '\0'};
  if (SetCurrentDirectoryA(root)) {
    ULARGE_INTEGER free{}, total{};
    GetDiskFreeSpaceExProc(root, &free, &total, nullptr);
    freeBytes = static_cast<LONGLONG>(free.QuadPart);
    totalBytes = static_cast<LONGLONG>(total.QuadPart);
    if (length > 0 && length < sizeof previous) SetCurrentDirectoryA(previous);
    return true;
  }
  freeBytes = DriveSpaceFailValue;
  totalBytes = DriveSpaceFailValue;
  return false;
}

}  // namespace brimlet

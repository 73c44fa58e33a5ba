#pragma once
// The drive-letter lists of the Mount and New pages, and the test whether a
// drive's root can be entered.
#include <windows.h>

#include <QString>

class QComboBox;

namespace brimlet {

// Adds the text at its sorted place (the lists are sorted).
void AddSorted(QComboBox* list, const QString& text);
// The entry at the index, or the empty text past the list's end.
QString EntryAt(const QComboBox* list, int index);

// Refills both lists with the offered letters less those in use, and selects
// each list's entry at (count - LastIndexOffset).
void FillDriveLetterLists(QComboBox* comboBox1, QComboBox* unusedDrv);
// The same with the drive mask given (bit n set: the letter "A" + n is in use).
void FillDriveLetterListsFromMask(QComboBox* comboBox1, QComboBox* unusedDrv, DWORD mask);

// True when "X:\" can be made the current directory; then the free bytes
// available to the caller and the total bytes, else DriveSpaceFailValue in both.
// The previous current directory is current again afterwards.
bool GetDriveSpace(char driveLetter, LONGLONG& freeBytes, LONGLONG& totalBytes);

}  // namespace brimlet

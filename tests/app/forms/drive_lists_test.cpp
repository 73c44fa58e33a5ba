// The drive-letter lists from a drive mask, and the drive access test on a
// root without a host.
#include <QComboBox>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include "Constants.h"
#include "DriveLists.h"

using namespace brimlet;

class DriveListsTest : public QObject {
  Q_OBJECT
 private slots:
  void lettersInUse_data();
  void lettersInUse();
  void secondFillGivesTheSameLists();
  void sortedInsert();
  void driveThatCannotBeEntered();
};

namespace {
// Letter 'A' is bit 0 of the mask; for example, Bit('E') is 1 << 4, which is 16.
DWORD Bit(char letter) { return DWORD{1} << (letter - 'A'); }
// Only the first character of each entry is kept, so entries "D:\\" and "E:\\" give "DE".
QString Letters(const QComboBox& list) {
  QString letters;
  for (int i = 0; i < list.count(); ++i) letters += list.itemText(i)[0];
  return letters;
}
}  // namespace

// Each row gives the drive mask, the letters both lists must offer (D to Z minus those in use),
// and the text selected in the unused-drive list. A, B and C are never offered; 0x03FFFFFF sets
// bits 0 to 25, which is every letter from A to Z.
void DriveListsTest::lettersInUse_data() {
  QTest::addColumn<quint32>("mask");
  QTest::addColumn<QString>("offered");
  QTest::addColumn<QString>("selected");
  QTest::newRow("none in use") << quint32(0) << "DEFGHIJKLMNOPQRSTUVWXYZ"
                               << "Z:\\";
  QTest::newRow("outside the range")
      << quint32(Bit('A') | Bit('B') | Bit('C')) << "DEFGHIJKLMNOPQRSTUVWXYZ"
      << "Z:\\";
  QTest::newRow("one inside") << quint32(Bit('E')) << "DFGHIJKLMNOPQRSTUVWXYZ"
                              << "Z:\\";
  QTest::newRow("the last: the one before is selected")
      << quint32(Bit('Z')) << "DEFGHIJKLMNOPQRSTUVWXY"
      << "Y:\\";
  QTest::newRow("neighbours") << quint32(Bit('D') | Bit('E') | Bit('Y') | Bit('Z'))
                              << "FGHIJKLMNOPQRSTUVWX"
                              << "X:\\";
  QTest::newRow("bits above Z mark nothing") << quint32(0xFC000000u) << "DEFGHIJKLMNOPQRSTUVWXYZ"
                                             << "Z:\\";
  // With every letter in use both lists are empty and nothing is selected.
  QTest::newRow("all in use") << quint32(0x03FFFFFFu) << ""
                              << "";
}

void DriveListsTest::lettersInUse() {
  QFETCH(quint32, mask);
  QFETCH(QString, offered);
  QFETCH(QString, selected);
  QComboBox comboBox1, unusedDrv;
  // The first list is editable here and the second is not; both must still end up with the same
  // entries.
  comboBox1.setEditable(true);
  FillDriveLetterListsFromMask(&comboBox1, &unusedDrv, mask);
  QCOMPARE(Letters(comboBox1), offered);
  QCOMPARE(Letters(unusedDrv), offered);
  // Both lists select the entry that is LastIndexOffset from the end.
  QCOMPARE(comboBox1.currentIndex(), comboBox1.count() - LastIndexOffset);
  QCOMPARE(unusedDrv.currentIndex(), unusedDrv.count() - LastIndexOffset);
  QCOMPARE(unusedDrv.currentText(), selected);
}

// A second fill replaces the entries instead of appending to them, and resets a selection that was
// moved to index 0.
void DriveListsTest::secondFillGivesTheSameLists() {
  QComboBox comboBox1, unusedDrv;
  FillDriveLetterListsFromMask(&comboBox1, &unusedDrv, Bit('M'));
  unusedDrv.setCurrentIndex(0);
  FillDriveLetterListsFromMask(&comboBox1, &unusedDrv, Bit('M'));
  QCOMPARE(Letters(comboBox1), QString("DEFGHIJKLNOPQRSTUVWXYZ"));
  QCOMPARE(Letters(unusedDrv), Letters(comboBox1));
  QCOMPARE(unusedDrv.currentText(), QString("Z:\\"));  // the selection is set anew
}

void DriveListsTest::sortedInsert() {
  QComboBox list;
  // The entries are added out of order, and AddSorted places each one alphabetically.
  for (const char* text : {"Q:\\", "E:\\", "Z:\\", "F:\\"}) AddSorted(&list, text);
  QCOMPARE(Letters(list), QString("EFQZ"));
  // Indices past either end of the list give an empty QString.
  QCOMPARE(EntryAt(&list, 4), QString());
  QCOMPARE(EntryAt(&list, -1), QString());
}

void DriveListsTest::driveThatCannotBeEntered() {
  QTemporaryDir root, work;
  // HALVERN_ROOT points at an empty directory, so drive Q has nothing behind it.
  qputenv("HALVERN_ROOT", root.path().toUtf8());
  const QString before = QDir::currentPath();
  QVERIFY(QDir::setCurrent(work.path()));
  LONGLONG freeBytes = 7, totalBytes = 7;
  // The call fails, replaces both 7s with DriveSpaceFailValue, and leaves the current directory
  // where it was.
  QVERIFY(!GetDriveSpace('Q', freeBytes, totalBytes));
  QCOMPARE(freeBytes, DriveSpaceFailValue);
  QCOMPARE(totalBytes, DriveSpaceFailValue);
  QCOMPARE(QDir::currentPath(), work.path());
  QDir::setCurrent(before);
}

QTEST_MAIN(DriveListsTest)
#include "drive_lists_test.moc"

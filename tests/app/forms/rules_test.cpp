// The rules of the main window that need no window: validation, slot choice and
// refusals, judgement of replies, the image path, a disk page's figures, the
// progress texts and the format request's strings.
#include <QtTest>
#include <cstring>

#include "Constants.h"
#include "DiskFigures.h"
#include "FormatRequest.h"
#include "PageRules.h"
#include "SlotTable.h"

using namespace brimlet;

// Registers BoxKind with Qt's metatype system so that QTest::addColumn<BoxKind> and QFETCH can
// carry it in data rows.
Q_DECLARE_METATYPE(BoxKind)

class RulesTest : public QObject {
  Q_OBJECT
 private slots:
  void newPageValidation_data();
  void newPageValidation();
  void mountPageValidation_data();
  void mountPageValidation();
  void slotChoice_data();
  void slotChoice();
  void refusals_data();
  void refusals();
  void refusalsMatchDevicesLeft();
  void unmountMarksEverySlotOfTheLetter();
  void judgement_data();
  void judgement();
  void imagePath_data();
  void imagePath();
  void diskFigures_data();
  void diskFigures();
  void progressText_data();
  void progressText();
  void requestStringsAreCutToTheirBuffers_data();
  void requestStringsAreCutToTheirBuffers();
};

// The rows fix the order of ValidateNewPage's checks. An empty password field comes before an
// empty confirmation, so "" with "a" still reads "Fill in password fields". Only a mismatch asks
// for the fields to be cleared. Comparison is exact, so a case change or a trailing blank is a
// mismatch, while a lone blank counts as filled in.
void RulesTest::newPageValidation_data() {
  QTest::addColumn<QString>("passwd");
  QTest::addColumn<QString>("cnfPasswd");
  QTest::addColumn<BoxKind>("box");
  QTest::addColumn<QString>("text");
  QTest::addColumn<bool>("clears");
  QTest::newRow("both empty: only the first test")
      << ""
      << "" << BoxKind::Warning << "Fill in password fields" << false;
  QTest::newRow("confirmation empty") << "a"
                                      << "" << BoxKind::Warning << "Confirm password" << false;
  QTest::newRow("password empty, confirmation not")
      << ""
      << "a" << BoxKind::Warning << "Fill in password fields" << false;
  QTest::newRow("different") << "secret"
                             << "secreT" << BoxKind::Error << "Password missmatch" << true;
  QTest::newRow("a blank is not empty") << " "
                                        << " " << BoxKind::None << "" << false;
  QTest::newRow("blanks are not trimmed") << "a"
                                          << "a " << BoxKind::Error << "Password missmatch" << true;
  QTest::newRow("equal") << "secret"
                         << "secret" << BoxKind::None << "" << false;
}

void RulesTest::newPageValidation() {
  QFETCH(QString, passwd);
  QFETCH(QString, cnfPasswd);
  QFETCH(BoxKind, box);
  QFETCH(QString, text);
  QFETCH(bool, clears);
  // The rules take std::string, so each QString column is converted before the call and the result
  // is converted back before comparing.
  const Validation v = ValidateNewPage(passwd.toStdString(), cnfPasswd.toStdString());
  QCOMPARE(v.box, box);
  QCOMPARE(QString::fromStdString(v.text), text);
  QCOMPARE(v.clearPasswords, clears);
}

// The path is checked before the password, so an empty path gives "Select qmi image file" whether
// or not a password was typed.
void RulesTest::mountPageValidation_data() {
  QTest::addColumn<QString>("path");
  QTest::addColumn<QString>("passwd");
  QTest::addColumn<BoxKind>("box");
  QTest::addColumn<QString>("text");
  QTest::newRow("both empty: the path first") << ""
                                              << "" << BoxKind::Warning << "Select qmi image file";
  QTest::newRow("password empty") << "/x.qmi"
                                  << "" << BoxKind::Warning << "Fill in password field";
  QTest::newRow("path empty, password given") << ""
                                              << "p" << BoxKind::Warning << "Select qmi image file";
  QTest::newRow("both given") << "/x.qmi"
                              << "p" << BoxKind::None << "";
}

void RulesTest::mountPageValidation() {
  QFETCH(QString, path);
  QFETCH(QString, passwd);
  QFETCH(BoxKind, box);
  QFETCH(QString, text);
  const Validation v = ValidateMountPage(path.toStdString(), passwd.toStdString());
  QCOMPARE(v.box, box);
  QCOMPARE(QString::fromStdString(v.text), text);
  // Mount-page validation never asks for the password to be cleared, in every row.
  QVERIFY(!v.clearPasswords);
}

void RulesTest::slotChoice_data() {
  QTest::addColumn<QList<int>>("states");
  QTest::addColumn<int>("slot");
  const int f = SlotFree, u = SlotInUse, n = -SlotInUse;
  QTest::newRow("all free: the first") << QList<int>{f, f, f, f} << 0;
  QTest::newRow("first in use") << QList<int>{u, f, f, f} << 1;
  QTest::newRow("an unmounted slot is free again") << QList<int>{u, n, u, f} << 1;
  QTest::newRow("only the last free") << QList<int>{u, u, u, f} << 3;
  // With no free slot, ChooseSlot is expected to fall back to index DiskSlotCount -
  // LastIndexOffset rather than to fail.
  QTest::newRow("none free: the last") << QList<int>{u, u, u, u} << DiskSlotCount - LastIndexOffset;
  // A state of zero is not picked, so only the SlotFree value marks a slot as free; here index 2
  // is the one chosen.
  QTest::newRow("zero is not free") << QList<int>{0, 0, f, 0} << 2;
}

void RulesTest::slotChoice() {
  QFETCH(QList<int>, states);
  QFETCH(int, slot);
  DiskSlot table[DiskSlotCount];
  // Reads states[i] up to DiskSlotCount, so each row must hold at least that many entries. The
  // letter is left '\0' because these rows expect the choice to depend on state alone.
  for (int i = 0; i < DiskSlotCount; ++i) table[i] = {'\0', states[i]};
  QCOMPARE(ChooseSlot(table), slot);
}

void RulesTest::refusals_data() {
  QTest::addColumn<int>("mounted");
  QTest::addColumn<int>("letters");
  QTest::addColumn<int>("pages");
  QTest::addColumn<bool>("refused");
  // Refusal comes either from the mounted count, at four or more in these rows, or from having no
  // free drive letter. One free letter is enough.
  QTest::newRow("nothing mounted") << 0 << 23 << 2 << false;
  QTest::newRow("three mounted: one device left") << 3 << 20 << 5 << false;
  QTest::newRow("four mounted: no device left") << 4 << 19 << 6 << true;
  QTest::newRow("count above the devices") << 5 << 19 << 2 << true;
  QTest::newRow("no free letter") << 0 << 0 << 2 << true;
  QTest::newRow("one free letter") << 0 << 1 << 2 << false;
}

void RulesTest::refusals() {
  QFETCH(int, mounted);
  QFETCH(int, letters);
  QFETCH(int, pages);
  QFETCH(bool, refused);
  QCOMPARE(MountRefused(mounted, letters, pages), refused);
}

// Walks through mounts as the window counts them (one page and one count per
// disk): every mount is tried while a device is left, none after.
void RulesTest::refusalsMatchDevicesLeft() {
  // Starts from InitialMountedCount, two pages and 23 letters. Each step mounts one disk by adding
  // one to mounted and pages and taking one letter. Only the step where disks reaches
  // DiskSlotCount must be refused; every earlier step must be allowed.
  int mounted = InitialMountedCount;
  int pages = 2;
  for (int disks = 0; disks <= DiskSlotCount; ++disks) {
    QCOMPARE(MountRefused(mounted, 23 - disks, pages), disks == DiskSlotCount);
    ++mounted;
    ++pages;
  }
  // Ties the constants together: the unmounted value -SlotInUse is the free value, and
  // SlotUsedThreshold lies between free and in use.
  QVERIFY(SlotFree == -SlotInUse);
  QVERIFY(SlotInUse > SlotUsedThreshold && SlotFree <= SlotUsedThreshold);
}

void RulesTest::unmountMarksEverySlotOfTheLetter() {
  DiskSlot table[DiskSlotCount] = {
      {'Z', SlotInUse}, {'Y', SlotInUse}, {'Z', -SlotInUse}, {'\0', SlotFree}};
  // Slot 0 is in use with letter Z and should become -SlotInUse. Slot 2 already holds -SlotInUse
  // and keeps it. Y and the free slot must stay as they are.
  MarkUnmounted(table, 'Z');
  QCOMPARE(table[0].state, -SlotInUse);
  QCOMPARE(table[1].state, SlotInUse);
  QCOMPARE(table[2].state, -SlotInUse);
  QCOMPARE(table[3].state, SlotFree);
  // Slot 0 now holds -SlotInUse, which equals SlotFree, so it is the first free slot again.
  QCOMPARE(ChooseSlot(table), 0);
}

// JudgeReply matches whole replies exactly and by case: "OK 0" means success with empty text,
// "pass" and "nofile" get their own texts, and anything else, including a trailing line end or
// "PASS", falls back to "Mount failed".
void RulesTest::judgement_data() {
  QTest::addColumn<QString>("reply");
  QTest::addColumn<QString>("text");
  QTest::newRow("success") << "OK 0"
                           << "";
  QTest::newRow("wrong password marker") << "pass"
                                         << "Invalid password or file";
  QTest::newRow("missing file marker") << "nofile"
                                       << "File not found";
  QTest::newRow("tool failure") << "OK -1"
                                << "Mount failed";
  QTest::newRow("no tool run") << ""
                               << "Mount failed";
  QTest::newRow("handshake failure") << "CRC failed"
                                     << "Mount failed";
  QTest::newRow("success with a line end") << "OK 0\r\n"
                                           << "Mount failed";
  QTest::newRow("marker in another case") << "PASS"
                                          << "Mount failed";
}

void RulesTest::judgement() {
  QFETCH(QString, reply);
  QFETCH(QString, text);
  QCOMPARE(QString::fromStdString(JudgeReply(reply.toStdString())), text);
}

// BuildImagePath joins with a single '/': it adds one unless the location already ends with it. An
// empty location gives a path from the root, and blanks in the file name are kept.
void RulesTest::imagePath_data() {
  QTest::addColumn<QString>("location");
  QTest::addColumn<QString>("fileName");
  QTest::addColumn<QString>("path");
  QTest::newRow("separator added") << "/home/u"
                                   << "Image.qmi"
                                   << "/home/u/Image.qmi";
  QTest::newRow("no second separator") << "/home/u/"
                                       << "Image.qmi"
                                       << "/home/u/Image.qmi";
  QTest::newRow("empty location") << ""
                                  << "Image.qmi"
                                  << "/Image.qmi";
  QTest::newRow("root") << "/"
                        << "a b.qmi"
                        << "/a b.qmi";
}

void RulesTest::imagePath() {
  QFETCH(QString, location);
  QFETCH(QString, fileName);
  QFETCH(QString, path);
  QCOMPARE(QString::fromStdString(BuildImagePath(location.toStdString(), fileName.toStdString())),
           path);
}

// A negative total or free count gives "0" for all three texts, with no unit and no slices.
// Otherwise each figure is divided by 1048576 and cut down on its own. For example, 3 MiB total
// with 1.5 MiB free shows 3, 1 and 1 MB, and 10485759 bytes shows 9 MB.
void RulesTest::diskFigures_data() {
  QTest::addColumn<qlonglong>("total");
  QTest::addColumn<qlonglong>("free");
  QTest::addColumn<QString>("totalText");
  QTest::addColumn<QString>("usedText");
  QTest::addColumn<QString>("freeText");
  QTest::addColumn<bool>("slices");
  QTest::newRow("failed total") << -1LL << 5LL << "0"
                                << "0"
                                << "0" << false;
  QTest::newRow("failed free") << 1048576LL << -1LL << "0"
                               << "0"
                               << "0" << false;
  QTest::newRow("below 1 MiB still has slices") << 1048575LL << 0LL << "0 MB"
                                                << "0 MB"
                                                << "0 MB" << true;
  QTest::newRow("cut, not rounded") << 10485759LL << 10485759LL << "9 MB"
                                    << "0 MB"
                                    << "9 MB" << true;
  QTest::newRow("cut separately") << 3 * 1048576LL << 1048576LL + 524288 << "3 MB"
                                  << "1 MB"
                                  << "1 MB" << true;
  QTest::newRow("full volume") << 64 * 1048576LL << 0LL << "64 MB"
                               << "64 MB"
                               << "0 MB" << true;
  // Five GiB is beyond 32 bits, so this row checks that the byte counts are handled as 64-bit
  // values: 5 GiB gives 5120 MB.
  QTest::newRow("above 4 GiB") << 5LL * 1024 * 1048576 << 1LL * 1024 * 1048576 << "5120 MB"
                               << "4096 MB"
                               << "1024 MB" << true;
}

void RulesTest::diskFigures() {
  QFETCH(qlonglong, total);
  QFETCH(qlonglong, free);
  QFETCH(QString, totalText);
  QFETCH(QString, usedText);
  QFETCH(QString, freeText);
  QFETCH(bool, slices);
  const DiskFigures f = ComputeDiskFigures(total, free);
  QCOMPARE(QString::fromStdString(f.total), totalText);
  QCOMPARE(QString::fromStdString(f.used), usedText);
  QCOMPARE(QString::fromStdString(f.free), freeText);
  QCOMPARE(f.slices, slices);
  // The byte fields are only compared when slices are drawn, so the failed rows leave them
  // unchecked.
  if (slices) {
    QCOMPARE(f.usedBytes, double(total - free));  // slices in bytes, labels in MB
    QCOMPARE(f.freeBytes, double(free));
  }
}

// ProgressText shows the number with "%" up to and including CompletingThreshold, then the fixed
// "Completing..." for any larger value, whether CompletingThreshold + 1 or 1000.
void RulesTest::progressText_data() {
  QTest::addColumn<quint64>("percent");
  QTest::addColumn<QString>("text");
  QTest::newRow("zero") << quint64(0) << "0%";
  QTest::newRow("half") << quint64(50) << "50%";
  QTest::newRow("at the threshold")
      << quint64(CompletingThreshold) << QString::number(CompletingThreshold) + "%";
  QTest::newRow("above the threshold") << quint64(CompletingThreshold + 1) << "Completing...";
  QTest::newRow("far above") << quint64(1000) << "Completing...";
}

void RulesTest::progressText() {
  QFETCH(quint64, percent);
  QFETCH(QString, text);
  QCOMPARE(QString::fromStdString(ProgressText(percent)), text);
}

// The window class is expected to be stored in at most 255 characters. When copied for the worker,
// 254 survive, leaving room for a terminator. So 255 stored gives 254 copied, and 400 is first cut
// to 255.
void RulesTest::requestStringsAreCutToTheirBuffers_data() {
  QTest::addColumn<int>("length");
  QTest::addColumn<int>("stored");
  QTest::addColumn<int>("workerLength");
  QTest::newRow("short") << 3 << 3 << 3;
  QTest::newRow("254") << 254 << 254 << 254;
  QTest::newRow("255: no room for the terminator") << 255 << 255 << 254;
  QTest::newRow("longer: cut when stored") << 400 << 255 << 254;
}

void RulesTest::requestStringsAreCutToTheirBuffers() {
  QFETCH(int, length);
  QFETCH(int, stored);
  QFETCH(int, workerLength);
  // Guard bytes around the buffers show a write past them.
  struct {
    FormatRequest request;
    char guard[16];
  } held;
  // The whole struct, request included, is filled before the assignment, so any guard byte that
  // differs afterwards was written by MakeFormatRequest or by the copy.
  std::memset(&held, 0x5A, sizeof held);
  held.request = MakeFormatRequest(std::string(length, 'c'), "t", "E:", "QMI");
  QCOMPARE(int(held.request.windowClass.length), stored);
  // The one-character title checks that the other string fields keep their own lengths
  // independently of the long class.
  QCOMPARE(int(held.request.windowTitle.length), 1);
  for (char g : held.guard) QCOMPARE(g, char(0x5A));

  struct {
    char text[WorkerTextSize];
    char guard[16];
  } worker;
  std::memset(&worker, 0x5A, sizeof worker);
  // ToWorkerText turns the length-counted class into a terminated C string in WorkerTextSize
  // bytes, so strlen measures how much was copied.
  ToWorkerText(held.request.windowClass, worker.text);
  QCOMPARE(int(std::strlen(worker.text)), workerLength);
  // Every kept byte must be 'c', so the cut keeps the start of the text and drops its end.
  QCOMPARE(std::string(worker.text), std::string(workerLength, 'c'));
  for (char g : worker.guard) QCOMPARE(g, char(0x5A));
}

// QTEST_GUILESS_MAIN runs the slots under a core application with no GUI, which is enough because
// every rule here needs no window.
QTEST_GUILESS_MAIN(RulesTest)
#include "rules_test.moc"

// New images of the default size through the real host, tool, libKestra.so and
// ntfs-3g, with a format that ends while the success is recorded: the disk
// control tool's status command is held until it has ended, as a small format
// ends on a fast machine. The new page shows the drive's figures and the button
// "Unmount" at once; the drive lists lose the mounted letter and no other.
// Skips without root, /dev/fuse or loop devices.
#include <sys/statvfs.h>

#include <QtCharts/QPieSeries>
#include <QtTest>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "Constants.h"
#include "DiskSpaceKludge.h"
#include "DriveLists.h"
#include "FormatRequest.h"
#include "forms_fixture.h"
#include "ProgramStart.h"
#include "TCTabPanel.h"
#include "TMarrowgate.h"
#include "TOstrel64.h"
#include "halvern/system_root.h"
#include "halvern_test/host_harness.h"
#include "halvern_test/scratch.h"

using namespace brimlet;
using namespace brimlet_test;

namespace {

// The real tool, whose status command first waits for `formatsLeft` formats
// under way, handling the window's messages as the tool's own wait does.
class HeldStatusTool : public DiskControl {
 public:
  int formatsLeft = 0;
  std::function<void()> beforeWait;
  bool waited = false;
  std::string Mount(int device, const std::string& path, int sizeMb, char letter,
                    const std::string& password) override {
    return ToolCommands().Mount(device, path, sizeMb, letter, password);
  }
  std::string Unmount(char letter) override { return ToolCommands().Unmount(letter); }
  std::string Status(char letter) override {
    if (beforeWait) beforeWait();
    waited = QTest::qWaitFor([this] { return Ostrel64->FormatsUnderWay() == formatsLeft; }, 300000);
    return ToolCommands().Status(letter);
  }
};

// The formatter library, held for the roots named here.
std::mutex heldLock;
std::set<std::string> heldRoots;
FormatCall realFormat = nullptr;

LPCSTR HeldFormat(LPCSTR windowClass, LPCSTR windowTitle, LPCSTR rootPath, LPCSTR volumeLabel) {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(heldLock);
      if (heldRoots.count(rootPath) == 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return realFormat(windowClass, windowTitle, rootPath, volumeLabel);
}

void Hold(const std::string& root, bool held) {
  std::lock_guard<std::mutex> guard(heldLock);
  if (held)
    heldRoots.insert(root);
  else
    heldRoots.erase(root);
}

// What the page shows is what the drive's file system reports, cut to MB.
void CheckFigures(TCTabPanel* page) {
  struct statvfs fs {};
  const std::string drive =
      halvern::DrivesDirectory() + "/" + page->Caption().left(1).toStdString();
  QVERIFY2(statvfs(drive.c_str(), &fs) == 0, drive.c_str());
  const long long total = static_cast<long long>(fs.f_blocks) * fs.f_frsize;
  const long long available = static_cast<long long>(fs.f_bavail) * fs.f_frsize;
  QVERIFY(total > 8LL * 1048576 && total <= 10LL * 1048576);
  QCOMPARE(page->LabelTotalVal->text(), QString::number(total / 1048576) + " MB");
  QCOMPARE(page->LabelUsedVal->text(), QString::number((total - available) / 1048576) + " MB");
  QCOMPARE(page->LabelFreeVal->text(), QString::number(available / 1048576) + " MB");
  QCOMPARE(page->Series1->count(), 2);
  QCOMPARE(page->Series1->slices()[0]->value(), double(total - available));
  QCOMPARE(page->Series1->slices()[1]->value(), double(available));
}

QStringList Items(const QComboBox* list) {
  QStringList items;
  for (int i = 0; i < list->count(); ++i) items << list->itemText(i);
  return items;
}

// The offered letters that no drive uses now.
QStringList FreeLetters() {
  const DWORD inUse = GetLogicalDrives();
  QStringList free;
  for (char l = FirstOfferedLetter; l <= LastOfferedLetter; ++l)
    if ((inUse & (DWORD{1} << (l - 'A'))) == 0) free << QString(QChar(l)) + ":\\";
  return free;
}

}  // namespace

class EarlyFormatEnd : public QObject {
  Q_OBJECT
 private:
  std::unique_ptr<halvern::test::HostHarness> host_;
  std::unique_ptr<halvern::test::ScratchDir> images_;
  HeldStatusTool tool_;
  BoxAnswerer* boxes_ = nullptr;

  TMarrowgate* W() { return Marrowgate; }
  // New page, default size and letter: the letter's root ("Z:\\"), or "".
  QString Create(const char* name);

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void defaultSizeCreateShowsItsPageAtOnce();
  void anotherFormatEndingDuringStatusKeepsTheFreeLetters();
};

void EarlyFormatEnd::initTestCase() {
  const std::string why = halvern::test::EndToEndUnavailable(HALVERN_HOST_PROGRAM);
  if (!why.empty()) QSKIP(("end-to-end test skipped: " + why).c_str());
  host_ = std::make_unique<halvern::test::HostHarness>("brimlet-early-", std::chrono::seconds(600));
  QVERIFY(!host_->root().empty());
  const std::string started = host_->StartHost(HALVERN_HOST_PROGRAM);
  QVERIFY2(started.empty(), started.c_str());
  images_ = std::make_unique<halvern::test::ScratchDir>("brimlet-early-images-");
  InitDiskSpaceFunctions();
  CreateForms();
  W()->Tool = &tool_;
  realFormat = FormatLibraryCall.load();
  FormatLibraryCall.store(&HeldFormat);
  W()->show();
  boxes_ = new BoxAnswerer;
}

void EarlyFormatEnd::cleanupTestCase() {
  if (!host_) return;
  {
    std::lock_guard<std::mutex> guard(heldLock);
    heldRoots.clear();  // formats a failed test left held
  }
  for (int i = W()->PageControl->count() - 1; i >= 2; --i) {
    W()->SetActivePage(i);
    W()->SuperButtonClick(W()->SuperButton);
  }
  const bool formatsEnded = QTest::qWaitFor([] { return Ostrel64->FormatsUnderWay() == 0; }, 60000);
  delete boxes_;
  FreeForms();
  host_->StopHost();
  halvern::test::ReleaseLeftovers(host_->root());
  QVERIFY2(formatsEnded, "a format was still under way at the end");
}

QString EarlyFormatEnd::Create(const char* name) {
  // As a new user does it: New, the default size and letter, a folder and the
  // password twice, then the button.
  W()->PageControl->setCurrentIndex(1);
  if (W()->SuperButton->text() != NewButtonCaption || W()->SizeMb->value() != 10) return "";
  const QString root = W()->UnusedDrv->currentText();
  W()->Location->setText(QString::fromStdString(images_->path()));
  W()->FileName->setText(name);
  W()->Passwd->setText("first try");
  W()->CnfPasswd->setText("first try");
  const int pages = W()->PageControl->count();
  W()->SuperButtonClick(W()->SuperButton);
  return W()->PageControl->count() == pages + 1 ? root : "";
}

void EarlyFormatEnd::defaultSizeCreateShowsItsPageAtOnce() {
  tool_.formatsLeft = 0;  // this image's format ends first
  const QString root = Create("Image.qmi");
  QVERIFY(!root.isEmpty());
  QVERIFY(boxes_->seen.empty());
  QVERIFY2(tool_.waited, "the format did not end during the status command");
  QCOMPARE(Ostrel64->Label1->text(), QString("Complete"));
  QVERIFY(Ostrel64->isHidden());

  // The new page is active and shows the drive's figures, with no page change
  // and no refresh asked for here.
  QCOMPARE(W()->PageControl->currentIndex(), W()->PageControl->count() - 1);
  auto* page = qobject_cast<TCTabPanel*>(W()->PageControl->currentWidget());
  QVERIFY(page != nullptr);
  QCOMPARE(page->Caption(), root);
  QCOMPARE(W()->SuperButton->text(), QString(UnmountButtonCaption));
  CheckFigures(page);
  QVERIFY(!FreeLetters().contains(root));
  QCOMPARE(Items(W()->UnusedDrv), FreeLetters());
  QCOMPARE(Items(W()->ComboBox1), FreeLetters());
}

// The first disk's format ends during the status command of a second new
// image, whose own format waits behind it: the lists that its WM_FORMAT_DONE
// refilled lose the second letter only.
void EarlyFormatEnd::anotherFormatEndingDuringStatusKeepsTheFreeLetters() {
  auto* first = qobject_cast<TCTabPanel*>(W()->PageControl->currentWidget());
  QVERIFY(first != nullptr);
  const std::string firstRoot = first->Caption().left(2).toStdString();
  Hold(firstRoot, true);
  boxes_->plan = {QMessageBox::Ok};
  first->FormatButtonClick(first->FormatButton);
  QCOMPARE(Ostrel64->FormatsUnderWay(), 1);

  const std::string secondRoot = W()->UnusedDrv->currentText().left(2).toStdString();
  Hold(secondRoot, true);
  tool_.formatsLeft = 1;  // the second image's format is left
  tool_.beforeWait = [&] { Hold(firstRoot, false); };
  const QString root = Create("second.qmi");
  tool_.beforeWait = nullptr;
  QVERIFY(!root.isEmpty());
  QVERIFY2(tool_.waited, "the first format did not end during the status command");
  QCOMPARE(Items(W()->UnusedDrv), FreeLetters());
  QCOMPARE(Items(W()->ComboBox1), FreeLetters());
  // A format still running: the page and the button follow its end.
  auto* second = qobject_cast<TCTabPanel*>(W()->PageControl->currentWidget());
  QVERIFY(second != nullptr);
  QCOMPARE(second->Caption(), root);
  QCOMPARE(second->LabelTotalVal->text(), QString("0 MB"));
  QCOMPARE(W()->SuperButton->text(), QString(NewButtonCaption));
  Hold(secondRoot, false);
  QVERIFY(QTest::qWaitFor([] { return Ostrel64->FormatsUnderWay() == 0; }, 300000));
  QCOMPARE(Ostrel64->Label1->text(), QString("Complete"));
  QCOMPARE(W()->PageControl->currentWidget(), second);
  QCOMPARE(W()->SuperButton->text(), QString(UnmountButtonCaption));
  CheckFigures(second);
  QCOMPARE(Items(W()->UnusedDrv), FreeLetters());
}

QTEST_MAIN(EarlyFormatEnd)
#include "e2e_early_format_test.moc"

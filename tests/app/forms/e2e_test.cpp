// The whole road from the window, on a private root with the real host, the
// real disk control tool, libKestra.so, libfmifs.so and ntfs-3g: create and
// format a new image, its page's real figures, unmount, mount again, a wrong
// password, a missing file, a busy unmount, two disks at once and a format
// from a disk page. Skips without root, /dev/fuse or loop devices.
#include <sys/statvfs.h>

#include <QElapsedTimer>
#include <QtCharts/QPieSeries>
#include <QtTest>
#include <fstream>
#include <memory>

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

// The real tool, with a count of the UI thread's events dispatched while each
// command ran: the window keeps handling events during a command. An event is
// posted as each command starts, so that one is waiting however fast the tool is.
class WatchedTool : public DiskControl {
 public:
  // Each Mount and Unmount call adds one entry: how many posted events the UI thread ran while
  // that command was running.
  std::vector<int> ticksDuring;
  std::string Mount(int device, const std::string& path, int sizeMb, char letter,
                    const std::string& password) override {
    // Post queues an increment and returns the count before the increment; the difference after
    // the command is above 0 only if the event loop ran during it.
    const int before = Post();
    std::string reply = ToolCommands().Mount(device, path, sizeMb, letter, password);
    ticksDuring.push_back(ticks_ - before);
    return reply;
  }
  std::string Unmount(char letter) override {
    const int before = Post();
    std::string reply = ToolCommands().Unmount(letter);
    ticksDuring.push_back(ticks_ - before);
    return reply;
  }
  // Status is passed straight through and is not counted.
  std::string Status(char letter) override { return ToolCommands().Status(letter); }

 private:
  // The queued lambda runs only when qApp's event loop processes events, never inside invokeMethod
  // itself.
  int Post() {
    QMetaObject::invokeMethod(
        qApp, [this] { ++ticks_; }, Qt::QueuedConnection);
    return ticks_;
  }
  int ticks_ = 0;
};

// 'A' is bit 0 of the GetLogicalDrives mask; for example, 'Z' is bit 25.
bool LetterInUse(char letter) { return (GetLogicalDrives() & (DWORD{1} << (letter - 'A'))) != 0; }

}  // namespace

class BrimletEndToEnd : public QObject {
  Q_OBJECT
 private:
  std::unique_ptr<halvern::test::HostHarness> host_;
  std::unique_ptr<halvern::test::ScratchDir> images_;
  std::unique_ptr<WatchedTool> tool_;
  BoxAnswerer* boxes_ = nullptr;
  // The progress bar values seen since the last clear, in the order they arrived.
  std::vector<int> positions_;

  TMarrowgate* W() { return Marrowgate; }
  void Click() { W()->SuperButtonClick(W()->SuperButton); }
  std::string Image(const char* name) { return images_->path() + "/" + name; }
  TCTabPanel* ActiveDiskPage() {
    return qobject_cast<TCTabPanel*>(W()->PageControl->currentWidget());
  }
  // New page: a new image of sizeMb on the letter; waits for the format's end.
  bool CreateImage(const char* name, int sizeMb, char letter, const QString& password);
  // True only if a new page appeared.
  bool MountImage(const char* name, char letter, const QString& password);
  void CheckFigures(TCTabPanel* page);

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void createFromNewPage();
  void unmountFromPage();
  void wrongPasswordLeavesNoDrive();
  void missingFileIsReported();
  void mountAgainFromMountPage();
  void busyUnmountKeepsThePage();
  void formatButtonFormatsAgain();
  void twoDisksAtOnce();
};

void BrimletEndToEnd::initTestCase() {
  const std::string why = halvern::test::EndToEndUnavailable(HALVERN_HOST_PROGRAM);
  // When end-to-end testing is unavailable the whole class is skipped; host_ stays null, so
  // cleanupTestCase returns at once.
  if (!why.empty()) QSKIP(("end-to-end test skipped: " + why).c_str());
  host_ = std::make_unique<halvern::test::HostHarness>("brimlet-e2e-", std::chrono::seconds(900));
  QVERIFY(!host_->root().empty());
  const std::string started = host_->StartHost(HALVERN_HOST_PROGRAM);
  QVERIFY2(started.empty(), started.c_str());
  images_ = std::make_unique<halvern::test::ScratchDir>("brimlet-images-");
  InitDiskSpaceFunctions();
  CreateForms();
  tool_ = std::make_unique<WatchedTool>();
  W()->Tool = tool_.get();
  W()->show();
  boxes_ = new BoxAnswerer;
  // Every change to the progress window's bar is recorded, so a test can check the steps of a
  // format.
  connect(Ostrel64->ProgressBar1, &QProgressBar::valueChanged, this,
          [this](int value) { positions_.push_back(value); });
}

void BrimletEndToEnd::cleanupTestCase() {
  if (!host_) return;
  // Whatever a failed test left mounted goes before the host.
  for (int i = W()->PageControl->count() - 1; i >= 2; --i) {
    W()->SetActivePage(i);
    Click();
  }
  // The format wait is checked only after teardown, so the host is stopped even when a format is
  // still running.
  const bool formatsEnded = QTest::qWaitFor([] { return Ostrel64->FormatsUnderWay() == 0; }, 60000);
  delete boxes_;
  FreeForms();
  host_->StopHost();
  halvern::test::ReleaseLeftovers(host_->root());
  QVERIFY2(formatsEnded, "a format was still under way at the end");
}

bool BrimletEndToEnd::CreateImage(const char* name, int sizeMb, char letter,
                                  const QString& password) {
  W()->SetActivePage(1);
  W()->PageControlChange(W()->PageControl);
  // findText returns −1 when the letter is not offered, which leaves nothing selected.
  W()->UnusedDrv->setCurrentIndex(W()->UnusedDrv->findText(QString(QChar(letter)) + ":\\"));
  W()->Location->setText(QString::fromStdString(images_->path()));
  W()->FileName->setText(name);
  W()->SizeMb->setValue(sizeMb);
  W()->Passwd->setText(password);
  W()->CnfPasswd->setText(password);
  positions_.clear();
  const int pages = W()->PageControl->count();
  Click();
  // No new page means the create failed, so there is no format to wait for.
  if (W()->PageControl->count() != pages + 1) return false;
  // Up to 300 s is allowed for the format to end.
  return QTest::qWaitFor([] { return Ostrel64->FormatsUnderWay() == 0; }, 300000);
}

bool BrimletEndToEnd::MountImage(const char* name, char letter, const QString& password) {
  W()->SetActivePage(0);
  W()->PageControlChange(W()->PageControl);
  W()->ComboBox1->setCurrentIndex(W()->ComboBox1->findText(QString(QChar(letter)) + ":\\"));
  W()->FilePath2->setText(QString::fromStdString(Image(name)));
  W()->Passwd2->setText(password);
  const int pages = W()->PageControl->count();
  Click();
  return W()->PageControl->count() == pages + 1;
}

// The page's figures are what the drive's file system reports, cut to MB.
void BrimletEndToEnd::CheckFigures(TCTabPanel* page) {
  // The caption starts with the drive letter; for example, "Z:\\" gives 'Z'.
  const char letter = page->Caption()[0].toLatin1();
  struct statvfs fs {};
  const std::string drive = halvern::DrivesDirectory() + "/" + std::string(1, letter);
  QVERIFY2(statvfs(drive.c_str(), &fs) == 0, drive.c_str());
  const long long total = static_cast<long long>(fs.f_blocks) * fs.f_frsize;
  // f_bavail counts the blocks available to unprivileged users, which can be fewer than all free
  // blocks.
  const long long available = static_cast<long long>(fs.f_bavail) * fs.f_frsize;
  // The page is refreshed first so its labels reflect the drive as it is now.
  page->RefreshDiskTab();
  // Integer division cuts the figure down to whole MB; for example, 67000000 bytes gives 63 MB.
  QCOMPARE(page->LabelTotalVal->text(), QString::number(total / 1048576) + " MB");
  QCOMPARE(page->LabelFreeVal->text(), QString::number(available / 1048576) + " MB");
  QCOMPARE(page->LabelUsedVal->text(), QString::number((total - available) / 1048576) + " MB");
  QCOMPARE(page->Series1->count(), 2);
  // The first slice is the used bytes and the second the available bytes, both in exact bytes, not
  // cut to MB.
  QCOMPARE(page->Series1->slices()[0]->value(), double(total - available));
  QCOMPARE(page->Series1->slices()[1]->value(), double(available));
}

void BrimletEndToEnd::createFromNewPage() {
  QVERIFY(CreateImage("first.qmi", 64, 'Z', "secret one"));
  QVERIFY(boxes_->seen.empty());
  QCOMPARE(Ostrel64->Label1->text(), QString("Complete"));
  QVERIFY(Ostrel64->isHidden());
  QVERIFY(!positions_.empty());  // a fast format may report few steps
  // Positions must never go down and must end at 100.
  for (size_t i = 1; i < positions_.size(); ++i) QVERIFY(positions_[i] >= positions_[i - 1]);
  QCOMPARE(positions_.back(), 100);
  QFileInfo image(QString::fromStdString(Image("first.qmi")));
  // The image file is exactly sizeMb MB: 64 × 1048576 = 67108864 bytes.
  QCOMPARE(image.size(), 64LL * 1048576);
  TCTabPanel* page = ActiveDiskPage();
  QVERIFY(page != nullptr);
  QCOMPARE(page->Caption(), QString("Z:\\"));
  QCOMPARE(W()->SuperButton->text(), QString(UnmountButtonCaption));
  QVERIFY(LetterInUse('Z'));
  QCOMPARE(W()->UnusedDrv->findText("Z:\\"), -1);
  QCOMPARE(W()->ComboBox1->findText("Z:\\"), -1);
  CheckFigures(page);
  // A 64 MB image shows a total in the sixties of MB once the file system takes its share.
  QVERIFY(page->LabelTotalVal->text().startsWith("6"));  // about 64 MB of NTFS
  // Every mount and unmount so far must have let the UI thread run events.
  for (int ticks : tool_->ticksDuring) QVERIFY(ticks > 0);
}

void BrimletEndToEnd::unmountFromPage() {
  QVERIFY(ActiveDiskPage() != nullptr);
  Click();
  QVERIFY(boxes_->seen.empty());
  // Only the two fixed pages remain; the window returns to the mount page, where Z is offered and
  // selected again.
  QCOMPARE(W()->PageControl->count(), 2);
  QCOMPARE(W()->PageControl->currentIndex(), 0);
  QCOMPARE(W()->SuperButton->text(), QString(MountButtonCaption));
  QVERIFY(!LetterInUse('Z'));
  QCOMPARE(W()->ComboBox1->currentText(), QString("Z:\\"));
  QCOMPARE(W()->MountedCount, InitialMountedCount);
}

void BrimletEndToEnd::wrongPasswordLeavesNoDrive() {
  // A wrong password adds no page, shows one message box, and leaves no letter in use.
  QVERIFY(!MountImage("first.qmi", 'Z', "secret two"));
  QCOMPARE(boxes_->seen.size(), size_t(1));
  QCOMPARE(boxes_->seen.back().text, QString("Invalid password or file"));
  QVERIFY(!LetterInUse('Z'));
  QCOMPARE(W()->MountedCount, InitialMountedCount);
  boxes_->seen.clear();
}

void BrimletEndToEnd::missingFileIsReported() {
  QVERIFY(!MountImage("nothing-here.qmi", 'Z', "secret one"));
  QCOMPARE(boxes_->seen.size(), size_t(1));
  QCOMPARE(boxes_->seen.back().text, QString("File not found"));
  QVERIFY(!LetterInUse('Z'));
  // The failed mount must not create the missing file.
  QVERIFY(!QFile::exists(QString::fromStdString(Image("nothing-here.qmi"))));
  boxes_->seen.clear();
}

void BrimletEndToEnd::mountAgainFromMountPage() {
  // The current directory is saved because the drive access test enters the drive and must come
  // back out of it.
  const QString directory = QDir::currentPath();
  QVERIFY(MountImage("first.qmi", 'X', "secret one"));
  // The drive access test entered X:\ and came back.
  QCOMPARE(QDir::currentPath(), directory);
  LONGLONG freeBytes = 0, totalBytes = 0;
  QVERIFY(GetDriveSpace('X', freeBytes, totalBytes));
  // Free space lies strictly between 0 and the total, because the file system's own data takes
  // part of the volume.
  QVERIFY(totalBytes > 60LL * 1048576 && freeBytes > 0 && freeBytes < totalBytes);
  QCOMPARE(QDir::currentPath(), directory);
  QVERIFY(boxes_->seen.empty());
  TCTabPanel* page = ActiveDiskPage();
  QVERIFY(page != nullptr);
  QCOMPARE(page->Caption(), QString("X:\\"));
  QCOMPARE(W()->SuperButton->text(), QString(UnmountButtonCaption));
  QVERIFY(LetterInUse('X'));
  QCOMPARE(W()->ComboBox1->findText("X:\\"), -1);
  QCOMPARE(W()->UnusedDrv->findText("X:\\"), -1);
  QCOMPARE(page->LabelFile->text(), QString::fromStdString("File :  " + Image("first.qmi")));
  CheckFigures(page);
}

void BrimletEndToEnd::busyUnmountKeepsThePage() {
  TCTabPanel* page = ActiveDiskPage();
  QVERIFY(page != nullptr);
  const std::string file = halvern::DrivesDirectory() + "/X/busy.txt";
  {
    std::ofstream open(file);
    QVERIFY(open.is_open());
    open << "kept open";
    open.flush();
    // The click happens while the file is still open; the stream closes only when the block ends.
    Click();
  }
  QCOMPARE(boxes_->seen.size(), size_t(1));
  // The text, with its spellings as they are, must match exactly.
  QCOMPARE(boxes_->seen.back().text, QString("Acces is denied\nDics may be in use"));
  QCOMPARE(W()->PageControl->currentWidget(), page);
  QVERIFY(LetterInUse('X'));
  boxes_->seen.clear();
  // Once the file is closed the same button unmounts.
  Click();
  QVERIFY(boxes_->seen.empty());
  QVERIFY(!LetterInUse('X'));
  QCOMPARE(W()->PageControl->count(), 2);
}

void BrimletEndToEnd::formatButtonFormatsAgain() {
  QVERIFY(MountImage("first.qmi", 'Z', "secret one"));
  TCTabPanel* page = ActiveDiskPage();
  QVERIFY(page != nullptr);
  const std::string marker = halvern::DrivesDirectory() + "/Z/marker.txt";
  { std::ofstream(marker) << "before the format"; }
  QVERIFY(QFile::exists(QString::fromStdString(marker)));
  positions_.clear();
  // The plan answers the format confirmation with Ok.
  boxes_->plan = {QMessageBox::Ok};
  page->FormatButtonClick(page->FormatButton);
  QCOMPARE(boxes_->seen.back().text,
           QString("All data on virtual disk will be lost. Format disk?"));
  QVERIFY(QTest::qWaitFor([] { return Ostrel64->FormatsUnderWay() == 0; }, 300000));
  QCOMPARE(Ostrel64->Label1->text(), QString("Complete"));
  QVERIFY(Ostrel64->isHidden());
  QVERIFY(!positions_.empty());
  // The format removed the marker.
  QVERIFY(!QFile::exists(QString::fromStdString(marker)));
  CheckFigures(page);
  boxes_->seen.clear();
  // Z is unmounted so the next test can mount it again.
  Click();
  QVERIFY(!LetterInUse('Z'));
}

void BrimletEndToEnd::twoDisksAtOnce() {
  QVERIFY(MountImage("first.qmi", 'Z', "secret one"));
  QVERIFY(CreateImage("second.qmi", 30, 'Y', "another"));
  QVERIFY(boxes_->seen.empty());
  // The two fixed pages plus one page per disk, at indices 2 and 3.
  QCOMPARE(W()->PageControl->count(), 4);
  QVERIFY(LetterInUse('Z') && LetterInUse('Y'));
  QCOMPARE(W()->DiskSlots[0].state, SlotInUse);
  QCOMPARE(W()->DiskSlots[1].state, SlotInUse);
  for (int i = 2; i < 4; ++i) {
    W()->SetActivePage(i);
    CheckFigures(ActiveDiskPage());
  }
  // Unmount the first page: the second disk's page becomes active.
  W()->SetActivePage(2);
  // Removing page 2 makes Y's page the active one, and the button still reads Unmount.
  Click();
  QCOMPARE(ActiveDiskPage()->Caption(), QString("Y:\\"));
  QCOMPARE(W()->SuperButton->text(), QString(UnmountButtonCaption));
  Click();
  QVERIFY(boxes_->seen.empty());
  QVERIFY(!LetterInUse('Z') && !LetterInUse('Y'));
  QCOMPARE(W()->PageControl->count(), 2);
  QCOMPARE(W()->MountedCount, InitialMountedCount);
}

QTEST_MAIN(BrimletEndToEnd)
#include "e2e_test.moc"

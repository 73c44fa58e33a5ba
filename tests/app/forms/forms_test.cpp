// The forms driven on the offscreen platform: start-up, validation, slot choice
// and refusals, the judgement of replies, the unmount, the disk page, the
// progress window with its worker and the message hook, the tray messages.
// The disk control tool and the formatter library answer from scripts here;
// the end-to-end test runs the real ones.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>
#include <QtCharts/QPieSeries>
#include <QtTest>
#include <memory>

#include "Constants.h"
#include "FormatRequest.h"
#include "forms_fixture.h"
#include "OKBottomDlg.h"
#include "ProgramStart.h"
#include "TCTabPanel.h"
#include "TMarrowgate.h"
#include "TOstrel64.h"

using namespace brimlet;
using namespace brimlet_test;

// Makes a folder that refuses to have its files deleted, even to root: a
// read-only bind mount of it in a mount namespace of this thread's own (root),
// or the folder's write permission taken away (any other user). "" when it is
// done, else why it cannot be.
QString LockFolder(const QString& folder) {
  const QByteArray path = QFile::encodeName(folder);
  if (geteuid() != 0)
    return chmod(path.constData(), 0555) == 0 ? QString() : QString("cannot change the mode");
  if (unshare(CLONE_NEWNS) != 0) return "no mount namespace of our own (no CAP_SYS_ADMIN)";
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(path.constData(), path.constData(), nullptr, MS_BIND, nullptr) != 0 ||
      mount(nullptr, path.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    return "cannot bind the folder read-only";
  return QString();
}

void UnlockFolder(const QString& folder) {
  const QByteArray path = QFile::encodeName(folder);
  if (geteuid() != 0)
    chmod(path.constData(), 0755);
  else
    umount2(path.constData(), MNT_DETACH);
}

// Counts the hide events of a window.
class HideCounter : public QObject {
 public:
  explicit HideCounter(int* hides) : hides_(hides) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Hide) ++*hides_;
    return false;
  }

 private:
  int* hides_;
};

class FormsTest : public QObject {
  Q_OBJECT
 private:
  QTemporaryDir root_, work_;
  ScriptedTool* tool_ = nullptr;
  BoxAnswerer* boxes_ = nullptr;

  TMarrowgate* W() { return Marrowgate; }
  void Click() { W()->SuperButtonClick(W()->SuperButton); }
  // A new image from the New page with the tool answering "OK 0"; waits for
  // the format to end.
  TCTabPanel* CreateDisk(const QString& name, QChar letter = 'Z');

 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void startUp();
  void controlPlaces_data();
  void controlPlaces();
  void passwordFieldsShowStars_data();
  void passwordFieldsShowStars();
  void validation_data();
  void validation();
  void failedReplies_data();
  void failedReplies();
  void mountPageMarkers_data();
  void mountPageMarkers();
  void existingFileCancelled();
  void existingFileReplaced();
  void existingFileThatCannotBeDeleted();
  void createShowsProgressAndPage();
  void formatEndingDuringTheStatusCommand_data();
  void formatEndingDuringTheStatusCommand();
  void slotsAndRefusals();
  void unmountFailureKeepsThePage();
  void unmountActivatesTheNextPage();
  void unmountFreesThePageOfTheClick_data();
  void unmountFreesThePageOfTheClick();
  void outcomeWithoutDone();
  void secondFormatWaitsForTheFirst();
  void formatButtonAsksFirst();
  void failedSpaceQueryShowsZero();
  void hookSeesMessagesOfEveryWindow();
  void trayMessages();
  void dispatchDuringACommand();
};

void FormsTest::initTestCase() {
  QVERIFY(root_.isValid() && work_.isValid());
  qputenv("HALVERN_ROOT", root_.path().toUtf8());
  FormatLibraryCall.store(&FakeFormatter::Call);
}

void FormsTest::init() {
  FakeFormatter::Reset();
  QDir::setCurrent(work_.path());
  CreateForms();
  tool_ = new ScriptedTool;
  W()->Tool = tool_;
  W()->show();
  boxes_ = new BoxAnswerer;
}

void FormsTest::cleanup() {
  FakeFormatter::hold = false;
  // Let formats under way end before their window goes.
  QTRY_COMPARE_WITH_TIMEOUT(Ostrel64->FormatsUnderWay(), 0, 10000);
  delete boxes_;
  FreeForms();
  delete tool_;
}

TCTabPanel* FormsTest::CreateDisk(const QString& name, QChar letter) {
  W()->SetActivePage(1);
  // Without a host no letter counts as in use, so each disk names its own.
  W()->UnusedDrv->setCurrentIndex(W()->UnusedDrv->findText(QString(letter) + ":\\"));
  W()->FileName->setText(name);
  W()->Passwd->setText("secret");
  W()->CnfPasswd->setText("secret");
  tool_->mountReplies.push_back("OK 0");
  const int pages = W()->PageControl->count();
  Click();
  if (W()->PageControl->count() != pages + 1) return nullptr;
  auto* page = qobject_cast<TCTabPanel*>(W()->PageControl->widget(pages));
  if (!QTest::qWaitFor([] { return Ostrel64->FormatsUnderWay() == 0 && Ostrel64->isHidden(); },
                       10000))
    return nullptr;
  return page;
}

void FormsTest::startUp() {
  QCOMPARE(W()->windowTitle(), QString("Quendle 1.1.0"));
  QCOMPARE(W()->PageControl->currentIndex(), 0);
  QCOMPARE(W()->ActivePageCaption(), QString("Mount"));
  QCOMPARE(W()->PageControl->tabText(1), QString("New"));
  QCOMPARE(W()->SuperButton->text(), QString(MountButtonCaption));
  QCOMPARE(W()->CloseForm->text(), QString("Close"));
  QCOMPARE(W()->FileName->text(), QString("Image.qmi"));
  QCOMPARE(W()->Location->text(), QDir::currentPath());
  QCOMPARE(W()->SizeMb->minimum(), 10);
  QCOMPARE(W()->SizeMb->maximum(), MaxImageSizeMb);
  QCOMPARE(W()->SizeMb->singleStep(), 10);
  QCOMPARE(W()->SizeMb->value(), 10);
  QCOMPARE(W()->MountedCount, InitialMountedCount);
  QVERIFY(!W()->ExitRequested);
  for (const DiskSlot& slot : W()->DiskSlots) {
    QCOMPARE(slot.state, SlotFree);
    QCOMPARE(slot.driveLetter, '\0');
  }
  // No drive is in use on the private root: D to Z in both lists, Z selected.
  QCOMPARE(W()->ComboBox1->count(), 23);
  QCOMPARE(W()->UnusedDrv->count(), 23);
  for (int i = 0; i < 23; ++i) {
    QCOMPARE(W()->ComboBox1->itemText(i), QString(QChar('D' + i)) + ":\\");
    QCOMPARE(W()->UnusedDrv->itemText(i), W()->ComboBox1->itemText(i));
  }
  QCOMPARE(W()->ComboBox1->currentText(), QString("Z:\\"));
  QCOMPARE(W()->UnusedDrv->currentText(), QString("Z:\\"));
  // The progress window exists hidden, with its hook installed; the icon record is filled.
  QVERIFY(Ostrel64 != nullptr && Ostrel64->isHidden());
  QVERIFY(halvern::vcl::Application()->HasOnMessage());
  QCOMPARE(Ostrel64->MainWindowRef, W());
  QCOMPARE(FindWindowA("TMarrowgate", "Quendle 1.1.0"), W()->Handle());
  QCOMPARE(FindWindowA("TOstrel64", "Formatting new volume"), Ostrel64->Handle());
  QCOMPARE(W()->TrayIconData.cbSize, DWORD(88));
  QCOMPARE(W()->TrayIconData.uCallbackMessage, UINT(0x401));
  QCOMPARE(W()->TrayIconData.uFlags, UINT(7));
  QCOMPARE(QString(W()->TrayIconData.szTip), QString("Quendle"));
}

void FormsTest::controlPlaces_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QRect>("place");
  QTest::newRow("PageControl") << "PageControl" << QRect(8, 8, 273, 305);
  QTest::newRow("SuperButton") << "SuperButton" << QRect(40, 320, 75, 25);
  QTest::newRow("CloseForm") << "CloseForm" << QRect(173, 320, 75, 25);
  QTest::newRow("Panel2") << "Panel2" << QRect(10, 13, 245, 255);
  QTest::newRow("ComboBox1") << "ComboBox1" << QRect(126, 120, 105, 21);
  QTest::newRow("FilePath2") << "FilePath2" << QRect(126, 160, 105, 21);
  QTest::newRow("Passwd2") << "Passwd2" << QRect(126, 200, 105, 21);
  QTest::newRow("OpenLocation2") << "OpenLocation2" << QRect(210, 162, 20, 18);
  QTest::newRow("Panel1") << "Panel1" << QRect(10, 10, 245, 255);
  QTest::newRow("UnusedDrv") << "UnusedDrv" << QRect(136, 20, 89, 21);
  QTest::newRow("SizeMb") << "SizeMb" << QRect(136, 60, 89, 22);
  QTest::newRow("Location") << "Location" << QRect(136, 100, 89, 21);
  QTest::newRow("FileName") << "FileName" << QRect(136, 140, 89, 21);
  QTest::newRow("Passwd") << "Passwd" << QRect(136, 180, 89, 21);
  QTest::newRow("CnfPasswd") << "CnfPasswd" << QRect(136, 220, 89, 21);
  QTest::newRow("OpenLocation") << "OpenLocation" << QRect(203, 102, 20, 18);
  QTest::newRow("ProgressBar1") << "ProgressBar1" << QRect(16, 16, 273, 16);
}

void FormsTest::controlPlaces() {
  QFETCH(QString, name);
  QFETCH(QRect, place);
  QWidget* control = W()->findChild<QWidget*>(name);
  if (control == nullptr) control = Ostrel64->findChild<QWidget*>(name);
  QVERIFY2(control != nullptr, qPrintable(name));
  QCOMPARE(control->geometry(), place);
  QCOMPARE(W()->centralWidget()->size(), QSize(289, 352));
  QCOMPARE(Ostrel64->size(), QSize(302, 56));
}

// Every password field, the password dialog's too, shows what is typed as "*"
// whatever the desktop style's own mask character is.
void FormsTest::passwordFieldsShowStars_data() {
  QTest::addColumn<QString>("name");  // empty: the password dialog's field
  QTest::newRow("Mount page") << "Passwd2";
  QTest::newRow("New page") << "Passwd";
  QTest::newRow("New page, confirmation") << "CnfPasswd";
  QTest::newRow("password dialog") << QString();
}

void FormsTest::passwordFieldsShowStars() {
  QFETCH(QString, name);
  std::unique_ptr<TOKBottomDlg> dialog;
  QLineEdit* field = nullptr;
  if (name.isEmpty()) {
    dialog = std::make_unique<TOKBottomDlg>(W());  // as opening an image makes it
    field = dialog->Edit1;
  } else {
    field = W()->findChild<QLineEdit*>(name);
  }
  QVERIFY(field != nullptr);
  field->setText("pa55 w");
  QCOMPARE(field->echoMode(), QLineEdit::Password);
  QCOMPARE(field->displayText(), QString("******"));
  QCOMPARE(field->text(), QString("pa55 w"));
}

void FormsTest::validation_data() {
  QTest::addColumn<int>("page");
  QTest::addColumn<QStringList>("fields");  // Passwd, CnfPasswd, FilePath2, Passwd2
  QTest::addColumn<QString>("caption");
  QTest::addColumn<QString>("text");
  QTest::addColumn<int>("icon");
  const int warning = QMessageBox::Warning, error = QMessageBox::Critical;
  QTest::newRow("new: both empty") << 1 << QStringList{"", "", "/i.qmi", "p"} << "Warning"
                                   << "Fill in password fields" << warning;
  QTest::newRow("new: confirmation empty") << 1 << QStringList{"a", "", "", ""} << "Warning"
                                           << "Confirm password" << warning;
  QTest::newRow("new: mismatch") << 1 << QStringList{"a", "b", "", ""} << "Error"
                                 << "Password missmatch" << error;
  QTest::newRow("mount: no file") << 0 << QStringList{"a", "a", "", "p"} << "Warning"
                                  << "Select qmi image file" << warning;
  QTest::newRow("mount: no password") << 0 << QStringList{"", "", "/i.qmi", ""} << "Warning"
                                      << "Fill in password field" << warning;
}

void FormsTest::validation() {
  QFETCH(int, page);
  QFETCH(QStringList, fields);
  QFETCH(QString, caption);
  QFETCH(QString, text);
  QFETCH(int, icon);
  // No slot free: the validation box still comes first.
  for (DiskSlot& slot : W()->DiskSlots) slot.state = SlotInUse;
  W()->MountedCount = DiskSlotCount + 1;
  W()->SetActivePage(page);
  W()->Passwd->setText(fields[0]);
  W()->CnfPasswd->setText(fields[1]);
  W()->FilePath2->setText(fields[2]);
  W()->Passwd2->setText(fields[3]);
  W()->Location->setText("/somewhere");
  Click();
  QCOMPARE(boxes_->seen.size(), size_t(1));
  QCOMPARE(boxes_->seen[0].caption, caption);
  QCOMPARE(boxes_->seen[0].text, text);
  QCOMPARE(int(boxes_->seen[0].icon), icon);
  QVERIFY(tool_->calls.empty());
  // Every run clears the four fields, whichever page it ran on; the rest stays.
  for (QLineEdit* field : {W()->Passwd, W()->CnfPasswd, W()->FilePath2, W()->Passwd2})
    QCOMPARE(field->text(), QString());
  QCOMPARE(W()->Location->text(), QString("/somewhere"));
  QCOMPARE(W()->FileName->text(), QString("Image.qmi"));
  QCOMPARE(W()->PageControl->count(), 2);
}

void FormsTest::failedReplies_data() {
  QTest::addColumn<QString>("reply");
  QTest::addColumn<QString>("text");
  QTest::newRow("tool failure") << "OK -1"
                                << "Mount failed";
  QTest::newRow("tool missing") << ""
                                << "Mount failed";
  QTest::newRow("invalid password reply") << "pass"
                                          << "Invalid password or file";
  QTest::newRow("file not found reply") << "nofile"
                                        << "File not found";
}

// New page: a failed reply shows its box and changes nothing; no format runs.
void FormsTest::failedReplies() {
  QFETCH(QString, reply);
  QFETCH(QString, text);
  W()->SetActivePage(1);
  W()->Passwd->setText("secret");
  W()->CnfPasswd->setText("secret");
  tool_->mountReplies.push_back(reply.toStdString());
  Click();
  QCOMPARE(tool_->Count("Mount 0 " + work_.path().toStdString() + "/Image.qmi 10 Z secret"), 1);
  QCOMPARE(boxes_->seen.size(), size_t(1));
  QCOMPARE(boxes_->seen[0].caption, QString("Error"));
  QCOMPARE(boxes_->seen[0].text, text);
  QCOMPARE(W()->PageControl->count(), 2);
  QCOMPARE(W()->MountedCount, InitialMountedCount);
  QCOMPARE(W()->DiskSlots[0].state, SlotFree);
  QCOMPARE(W()->UnusedDrv->count(), 23);
  QVERIFY(Ostrel64->isHidden());
  QCOMPARE(FakeFormatter::calls.load(), 0);
  QCOMPARE(tool_->Count("Status"), 0);
}

void FormsTest::mountPageMarkers_data() {
  QTest::addColumn<QString>("reply");
  QTest::addColumn<bool>("fileExists");
  QTest::addColumn<QString>("text");
  QTest::newRow("mounted, drive cannot be entered, file there")
      << "OK 0" << true << "Invalid password or file";
  QTest::newRow("failed, file missing") << "OK -1" << false << "File not found";
  QTest::newRow("failed, file there") << "OK -1" << true << "Invalid password or file";
}

// Mount page: a drive that cannot be entered is unmounted again, and the reply
// becomes a marker chosen by whether the image file exists.
void FormsTest::mountPageMarkers() {
  QFETCH(QString, reply);
  QFETCH(bool, fileExists);
  QFETCH(QString, text);
  const QString path = work_.path() + "/disk.qmi";
  QFile::remove(path);
  if (fileExists) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
  }
  W()->FilePath2->setText(path);
  W()->Passwd2->setText("pw");
  tool_->mountReplies.push_back(reply.toStdString());
  Click();
  const std::vector<std::string> expected = {"Mount 0 " + path.toStdString() + " 0 Z pw",
                                             "Umount Z"};
  QCOMPARE(tool_->calls, expected);
  QCOMPARE(boxes_->seen.size(), size_t(1));
  QCOMPARE(boxes_->seen[0].text, text);
  QCOMPARE(W()->PageControl->count(), 2);
  QCOMPARE(W()->MountedCount, InitialMountedCount);
}

void FormsTest::existingFileCancelled() {
  QFile file(work_.path() + "/Image.qmi");
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.close();
  W()->SetActivePage(1);
  W()->Passwd->setText("s");
  W()->CnfPasswd->setText("s");
  boxes_->plan = {QMessageBox::Cancel};
  Click();
  QVERIFY(tool_->calls.empty());
  QCOMPARE(boxes_->seen.size(), size_t(2));
  QCOMPARE(boxes_->seen[0].caption, QString("Confirm"));
  QCOMPARE(boxes_->seen[0].text, QString("File Image.qmi exists. Replace file?"));
  QCOMPARE(boxes_->seen[0].icon, QMessageBox::Question);
  QCOMPARE(boxes_->seen[1].text, QString("Mount failed"));
  QVERIFY(file.exists());
}

void FormsTest::existingFileReplaced() {
  const QString path = work_.path() + "/Image.qmi";
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.close();
  W()->SetActivePage(1);
  W()->Passwd->setText("s");
  W()->CnfPasswd->setText("s");
  boxes_->plan = {QMessageBox::Ok};
  tool_->mountReplies.push_back("OK -1");
  Click();
  QVERIFY(!QFile::exists(path));
  QCOMPARE(tool_->Count("Mount 0 " + path.toStdString() + " 10 Z s"), 1);
  QCOMPARE(boxes_->seen.back().text, QString("Mount failed"));
}

// The file is there but stays: its own message, then the judgement's box for
// the empty reply, and no tool command at all.
void FormsTest::existingFileThatCannotBeDeleted() {
  const QString folder = work_.path() + "/locked";
  QVERIFY(QDir().mkpath(folder));
  QFile file(folder + "/Image.qmi");
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.close();
  const QString why = LockFolder(folder);
  if (!why.isEmpty()) QSKIP(qPrintable("the folder cannot be locked: " + why));
  QFile probe(folder + "/probe");
  const bool writable = probe.open(QIODevice::WriteOnly);
  W()->SetActivePage(1);
  W()->Location->setText(folder);
  W()->Passwd->setText("s");
  W()->CnfPasswd->setText("s");
  boxes_->plan = {QMessageBox::Ok};  // replace it
  tool_->mountReplies.push_back("OK 0");
  Click();
  const bool stays = file.exists();
  UnlockFolder(folder);
  QVERIFY2(!writable, "the folder still takes new files");
  QVERIFY(stays);
  QVERIFY(tool_->calls.empty());
  QCOMPARE(boxes_->seen.size(), size_t(3));
  QCOMPARE(boxes_->seen[0].text, QString("File Image.qmi exists. Replace file?"));
  QCOMPARE(boxes_->seen[1].text, QString("File Image.qmi cannot be deleted"));
  QCOMPARE(boxes_->seen[1].caption, QString("Quendle"));
  QCOMPARE(boxes_->seen[1].icon, QMessageBox::NoIcon);
  QCOMPARE(boxes_->seen[2].text, QString("Mount failed"));
  QCOMPARE(boxes_->seen[2].caption, QString("Error"));
  QCOMPARE(W()->PageControl->count(), 2);
  QCOMPARE(W()->MountedCount, InitialMountedCount);
  QVERIFY(Ostrel64->isHidden());
}

void FormsTest::createShowsProgressAndPage() {
  std::vector<int> positions;
  connect(Ostrel64->ProgressBar1, &QProgressBar::valueChanged,
          [&](int v) { positions.push_back(v); });
  std::vector<QString> texts;
  W()->SetActivePage(1);
  W()->SizeMb->setValue(30);
  W()->Passwd->setText("secret");
  W()->CnfPasswd->setText("secret");
  tool_->mountReplies.push_back("OK 0");
  Click();
  const std::string path = work_.path().toStdString() + "/Image.qmi";
  const std::vector<std::string> expected = {"Mount 0 " + path + " 30 Z secret", "Status Z"};
  QCOMPARE(tool_->calls, expected);
  QVERIFY(boxes_->seen.empty());
  // The new page is active at once; its figures and the button follow the format's end.
  QCOMPARE(W()->PageControl->count(), 3);
  QCOMPARE(W()->PageControl->currentIndex(), 2);
  QCOMPARE(W()->ActivePageCaption(), QString("Z:\\"));
  QCOMPARE(W()->SuperButton->text(), QString(MountButtonCaption));
  QVERIFY(Ostrel64->isVisible());
  QCOMPARE(W()->MountedCount, InitialMountedCount + 1);
  QCOMPARE(W()->DiskSlots[0].state, SlotInUse);
  QCOMPARE(W()->DiskSlots[0].driveLetter, 'Z');
  QCOMPARE(W()->UnusedDrv->findText("Z:\\"), -1);
  QCOMPARE(W()->ComboBox1->findText("Z:\\"), -1);
  QCOMPARE(W()->UnusedDrv->currentText(), QString("Y:\\"));
  auto* page = qobject_cast<TCTabPanel*>(W()->PageControl->widget(2));
  QVERIFY(page != nullptr);
  QCOMPARE(page->LabelFile->text(), QString::fromStdString("File :  " + path));
  QCOMPARE(page->LabelFile->toolTip(), page->LabelFile->text());
  QCOMPARE(page->LabelTotalVal->text(), QString("0 MB"));

  QTRY_VERIFY_WITH_TIMEOUT(Ostrel64->isHidden(), 10000);
  QCOMPARE(Ostrel64->Label1->text(), QString("Complete"));
  QCOMPARE(W()->SuperButton->text(), QString(UnmountButtonCaption));
  for (size_t i = 1; i < positions.size(); ++i) QVERIFY(positions[i] >= positions[i - 1]);
  QCOMPARE(positions.back(), 100);
  {
    std::lock_guard<std::mutex> guard(FakeFormatter::lock);
    QCOMPARE(FakeFormatter::roots, std::vector<std::string>{"Z:"});
  }
  // No drive behind Z on the private root: the refresh on the format's end shows "0".
  QCOMPARE(page->LabelTotalVal->text(), QString("0"));
}

void FormsTest::formatEndingDuringTheStatusCommand_data() {
  QTest::addColumn<bool>("postDone");
  QTest::addColumn<bool>("held");  // the format still runs after the status command
  QTest::addColumn<bool>("refreshedAtOnce");
  QTest::newRow("ended with WM_FORMAT_DONE") << true << false << true;
  QTest::newRow("still running") << true << true << false;
  QTest::newRow("ended without WM_FORMAT_DONE") << false << false << false;
}

// A small format ends while the success is recorded, before its page is there:
// the page shows its figures and the button "Unmount" at once. A format still
// running refreshes them when it ends; one that never posts WM_FORMAT_DONE
// leaves them.
void FormsTest::formatEndingDuringTheStatusCommand() {
  QFETCH(bool, postDone);
  QFETCH(bool, held);
  QFETCH(bool, refreshedAtOnce);
  FakeFormatter::postDone = postDone;
  FakeFormatter::hold = held;
  // The status command returns once the format's outcome has been checked on
  // this thread, behind its WM_FORMAT_DONE when there is one.
  bool endedDuringStatus = false;
  tool_->duringStatus = [&] {
    if (!held)
      endedDuringStatus = QTest::qWaitFor([] { return Ostrel64->FormatsUnderWay() == 0; }, 10000);
  };
  W()->SetActivePage(1);
  W()->PageControlChange(W()->PageControl);  // the user chose New
  W()->Passwd->setText("s");
  W()->CnfPasswd->setText("s");
  tool_->mountReplies.push_back("OK 0");
  Click();
  QCOMPARE(endedDuringStatus, !held);
  QCOMPARE(W()->PageControl->currentIndex(), 2);
  auto* page = qobject_cast<TCTabPanel*>(W()->PageControl->currentWidget());
  QVERIFY(page != nullptr);
  // No drive behind Z on the private root: a refreshed page reads "0", one that
  // was never refreshed "0 MB".
  QCOMPARE(page->LabelTotalVal->text(), QString(refreshedAtOnce ? "0" : "0 MB"));
  QCOMPARE(W()->SuperButton->text(),
           QString(refreshedAtOnce ? UnmountButtonCaption : NewButtonCaption));
  if (held) {
    FakeFormatter::hold = false;
    QTRY_COMPARE_WITH_TIMEOUT(page->LabelTotalVal->text(), QString("0"), 10000);
    QCOMPARE(W()->SuperButton->text(), QString(UnmountButtonCaption));
  }
  QTRY_COMPARE_WITH_TIMEOUT(Ostrel64->FormatsUnderWay(), 0, 10000);
  QCOMPARE(Ostrel64->Label1->text(),
           QString(postDone ? "Complete" : "Format falied. Dics may be in use."));
  QCOMPARE(page->LabelTotalVal->text(), QString(postDone ? "0" : "0 MB"));
}

void FormsTest::slotsAndRefusals() {
  for (int i = 0; i < DiskSlotCount; ++i)
    QVERIFY(CreateDisk(QString("d%1.qmi").arg(i), QChar('Z' - i)) != nullptr);
  for (int i = 0; i < DiskSlotCount; ++i) {
    QCOMPARE(tool_->Count("Mount " + std::to_string(i) + " "), 1);
    QCOMPARE(W()->DiskSlots[i].driveLetter, char('Z' - i));
  }
  QCOMPARE(W()->PageControl->count(), 2 + DiskSlotCount);
  // Every device carries a disk: the next mount is refused before the tool.
  const size_t callsBefore = tool_->calls.size();
  W()->SetActivePage(1);
  W()->Passwd->setText("s");
  W()->CnfPasswd->setText("s");
  Click();
  QCOMPARE(tool_->calls.size(), callsBefore);
  QCOMPARE(boxes_->seen.back().text, QString("No devices available"));
  QCOMPARE(boxes_->seen.back().caption, QString("Error"));
  // Unmounting the second disk frees its slot, which the next mount takes.
  W()->SetActivePage(3);
  tool_->unmountReplies.push_back("OK 0");
  Click();
  QCOMPARE(tool_->Count("Umount Y"), 1);
  QCOMPARE(W()->DiskSlots[1].state, -SlotInUse);
  QCOMPARE(W()->MountedCount, InitialMountedCount + DiskSlotCount - 1);
  QVERIFY(W()->UnusedDrv->findText("Y:\\") >= 0);
  QVERIFY(CreateDisk("again.qmi", 'K') != nullptr);
  QCOMPARE(W()->DiskSlots[1].driveLetter, 'K');
  QCOMPARE(tool_->Count("Mount 1 "), 2);
  QCOMPARE(W()->DiskSlots[1].state, SlotInUse);
}

void FormsTest::unmountFailureKeepsThePage() {
  TCTabPanel* page = CreateDisk("busy.qmi");
  QVERIFY(page != nullptr);
  tool_->unmountReplies.push_back("OK -1");
  Click();
  QCOMPARE(boxes_->seen.back().text, QString("Acces is denied\nDics may be in use"));
  QCOMPARE(boxes_->seen.back().caption, QString("Error"));
  QCOMPARE(boxes_->seen.back().icon, QMessageBox::Critical);
  QCOMPARE(W()->PageControl->count(), 3);
  QCOMPARE(W()->PageControl->currentWidget(), page);
  QCOMPARE(W()->DiskSlots[0].state, SlotInUse);
  QCOMPARE(W()->MountedCount, InitialMountedCount + 1);
  // A second try once the files are closed unmounts the disk.
  tool_->unmountReplies.push_back("OK 0");
  Click();
  QCOMPARE(W()->PageControl->count(), 2);
  QCOMPARE(W()->PageControl->currentIndex(), 0);
  QCOMPARE(W()->SuperButton->text(), QString(MountButtonCaption));
  QCOMPARE(W()->MountedCount, InitialMountedCount);
  QCOMPARE(W()->ComboBox1->currentText(), QString("Z:\\"));
}

void FormsTest::unmountActivatesTheNextPage() {
  QVERIFY(CreateDisk("a.qmi") != nullptr);
  TCTabPanel* second = CreateDisk("b.qmi", 'Y');
  QVERIFY(second != nullptr);
  W()->SetActivePage(2);
  tool_->unmountReplies.push_back("OK 0");
  Click();
  QCOMPARE(tool_->calls.back(), std::string("Umount Z"));
  QCOMPARE(W()->PageControl->count(), 3);
  QCOMPARE(W()->PageControl->currentWidget(), second);
  QCOMPARE(W()->SuperButton->text(), QString(UnmountButtonCaption));
}

// The user chooses another page while the tool unmounts: the page of the click
// goes, the chosen page stays active and the button follows it.
void FormsTest::unmountFreesThePageOfTheClick_data() {
  QTest::addColumn<int>("chosen");  // the page chosen while the tool runs
  QTest::addColumn<QString>("caption");
  QTest::addColumn<QString>("button");
  QTest::newRow("another disk's page") << 3 << "Y:\\" << UnmountButtonCaption;
  QTest::newRow("the Mount page") << 0 << "Mount" << MountButtonCaption;
  QTest::newRow("the New page") << 1 << "New" << NewButtonCaption;
}

void FormsTest::unmountFreesThePageOfTheClick() {
  QFETCH(int, chosen);
  QFETCH(QString, caption);
  QFETCH(QString, button);
  QVERIFY(CreateDisk("a.qmi") != nullptr);
  QVERIFY(CreateDisk("b.qmi", 'Y') != nullptr);
  W()->PageControl->setCurrentIndex(2);  // the user chooses Z:\ and clicks
  tool_->duringUnmount = [this, chosen] { W()->PageControl->setCurrentIndex(chosen); };
  tool_->unmountReplies.push_back("OK 0");
  Click();
  QCOMPARE(tool_->calls.back(), std::string("Umount Z"));
  QCOMPARE(W()->PageControl->count(), 3);
  QCOMPARE(W()->PageControl->tabText(2), QString("Y:\\"));
  QCOMPARE(W()->ActivePageCaption(), caption);
  QCOMPARE(W()->SuperButton->text(), button);
  QCOMPARE(W()->DiskSlots[0].state, -SlotInUse);
  QCOMPARE(W()->DiskSlots[1].state, SlotInUse);
}

void FormsTest::outcomeWithoutDone() {
  FakeFormatter::postDone = false;
  W()->SetActivePage(1);
  W()->Passwd->setText("s");
  W()->CnfPasswd->setText("s");
  tool_->mountReplies.push_back("OK 0");
  Click();
  QTRY_COMPARE_WITH_TIMEOUT(Ostrel64->Label1->text(), QString("Format falied. Dics may be in use."),
                            10000);
  QVERIFY(Ostrel64->isVisible());
  // The disk stays mounted with its page; the button keeps its caption.
  QCOMPARE(W()->PageControl->count(), 3);
  QCOMPARE(W()->SuperButton->text(), QString(MountButtonCaption));
  // The next format starts from "0%" and the bar's start whatever the last left.
  FakeFormatter::postDone = true;
  FakeFormatter::hold = true;
  auto* page = qobject_cast<TCTabPanel*>(W()->PageControl->widget(2));
  boxes_->plan = {QMessageBox::Ok};
  page->FormatButtonClick(page->FormatButton);
  QCOMPARE(Ostrel64->Label1->text(), QString("0%"));
  QCOMPARE(Ostrel64->ProgressBar1->value(), ProgressStart);
  FakeFormatter::hold = false;
  QTRY_VERIFY_WITH_TIMEOUT(Ostrel64->isHidden(), 10000);
  QCOMPARE(Ostrel64->Label1->text(), QString("Complete"));
}

void FormsTest::secondFormatWaitsForTheFirst() {
  TCTabPanel* page = CreateDisk("one.qmi");
  QVERIFY(page != nullptr);
  FakeFormatter::Reset();
  FakeFormatter::hold = true;
  boxes_->plan = {QMessageBox::Ok};
  page->FormatButtonClick(page->FormatButton);
  QTRY_COMPARE(FakeFormatter::running.load(), 1);
  // A new image while the first page's format runs: its worker waits its turn.
  W()->SetActivePage(1);
  W()->FileName->setText("two.qmi");
  W()->UnusedDrv->setCurrentIndex(W()->UnusedDrv->findText("Y:\\"));
  W()->Passwd->setText("s");
  W()->CnfPasswd->setText("s");
  tool_->mountReplies.push_back("OK 0");
  Click();
  QCOMPARE(Ostrel64->FormatsUnderWay(), 2);
  QTest::qWait(200);
  QCOMPARE(FakeFormatter::calls.load(), 1);
  // The first's outcome leaves the window up for the second: it is hidden once.
  int hides = 0;
  HideCounter counter(&hides);
  Ostrel64->installEventFilter(&counter);
  FakeFormatter::hold = false;
  QTRY_COMPARE_WITH_TIMEOUT(Ostrel64->FormatsUnderWay(), 0, 10000);
  QVERIFY(Ostrel64->isHidden());
  QCOMPARE(hides, 1);
  QCOMPARE(Ostrel64->Label1->text(), QString("Complete"));
  QCOMPARE(FakeFormatter::calls.load(), 2);
  QCOMPARE(FakeFormatter::mostAtOnce.load(), 1);
  std::lock_guard<std::mutex> guard(FakeFormatter::lock);
  QCOMPARE(FakeFormatter::roots, (std::vector<std::string>{"Z:", "Y:"}));
}

void FormsTest::formatButtonAsksFirst() {
  TCTabPanel* page = CreateDisk("f.qmi");
  QVERIFY(page != nullptr);
  const int before = FakeFormatter::calls.load();
  boxes_->plan = {QMessageBox::Cancel};
  page->FormatButtonClick(page->FormatButton);
  QCOMPARE(boxes_->seen.back().text,
           QString("All data on virtual disk will be lost. Format disk?"));
  QCOMPARE(boxes_->seen.back().icon, QMessageBox::Question);
  QVERIFY(Ostrel64->isHidden());
  QTest::qWait(200);
  QCOMPARE(FakeFormatter::calls.load(), before);
  boxes_->plan = {QMessageBox::Ok};
  page->FormatButtonClick(page->FormatButton);
  QTRY_COMPARE_WITH_TIMEOUT(FakeFormatter::calls.load(), before + 1, 10000);
  std::lock_guard<std::mutex> guard(FakeFormatter::lock);
  QCOMPARE(FakeFormatter::roots.back(), std::string("Z:"));
}

void FormsTest::failedSpaceQueryShowsZero() {
  TCTabPanel* page = CreateDisk("q.qmi");
  QVERIFY(page != nullptr);
  page->Series1->append("x", 1);
  page->RefreshDiskTab();
  for (QLabel* label : {page->LabelTotalVal, page->LabelUsedVal, page->LabelFreeVal})
    QCOMPARE(label->text(), QString("0"));
  QCOMPARE(page->Series1->count(), 0);
  QCOMPARE(page->Caption(), QString("Z:\\"));
}

void FormsTest::hookSeesMessagesOfEveryWindow() {
  // A progress report posted to the main window reaches the progress window's hook.
  QVERIFY(PostMessageA(W()->Handle(), WM_FORMAT_PROGRESS, 42, 0));
  QTRY_COMPARE(Ostrel64->Label1->text(), QString("42%"));
  QCOMPARE(Ostrel64->ProgressBar1->value(), 42);
  QVERIFY(PostMessageA(W()->Handle(), WM_FORMAT_PROGRESS, CompletingThreshold + 1, 0));
  QTRY_COMPARE(Ostrel64->Label1->text(), QString("Completing..."));
  // WM_FORMAT_DONE runs the main window's page change: the lists are refilled.
  W()->UnusedDrv->clear();
  QVERIFY(PostMessageA(Ostrel64->Handle(), WM_FORMAT_DONE, 0, 0));
  QTRY_COMPARE(W()->UnusedDrv->count(), 23);
  QCOMPARE(Ostrel64->Label1->text(), QString("Complete"));
}

void FormsTest::trayMessages() {
  W()->hide();
  QVERIFY(PostMessageA(W()->Handle(), WM_TRAY_NOTIFY, TrayIconId, 0x202));  // a single click
  QTest::qWait(100);
  QVERIFY(W()->isHidden());
  QVERIFY(PostMessageA(W()->Handle(), WM_TRAY_NOTIFY, TrayIconId, 0x203));  // a double click
  QTRY_VERIFY(W()->isVisible());
  QVERIFY(PostMessageA(W()->Handle(), WM_TRAY_NOTIFY, TrayIconId, 0x204));  // a right press
  QTRY_VERIFY(W()->PopupMenu1->isVisible());
  QCOMPARE(W()->PopupMenu1->actions().size(), 2);
  QCOMPARE(W()->mnuOpen->text(), QString("Open"));
  QCOMPARE(W()->mnuExit->text(), QString("Exit"));
  W()->PopupMenu1->hide();
}

// While a command runs, a second click of the button is not taken, and the
// messages it dispatches are handled.
void FormsTest::dispatchDuringACommand() {
  W()->SetActivePage(1);
  W()->Passwd->setText("s");
  W()->CnfPasswd->setText("s");
  tool_->duringMount = [this] {
    PostMessageA(Ostrel64->Handle(), WM_FORMAT_PROGRESS, 7, 0);
    halvern::vcl::Application()->ProcessMessages();
    QVERIFY(!W()->SuperButton->isEnabled());
    W()->SuperButtonClick(W()->SuperButton);
  };
  tool_->mountReplies.push_back("OK -1");
  Click();
  QCOMPARE(Ostrel64->Label1->text(), QString("7%"));
  QCOMPARE(tool_->Count("Mount"), 1);
  QVERIFY(W()->SuperButton->isEnabled());
}

QTEST_MAIN(FormsTest)
#include "forms_test.moc"

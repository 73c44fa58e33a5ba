// Close and exit: the close box and "Close" hide; "Exit" unmounts every disk, or
// refuses with one box per busy disk and stays requested.
#include "form_fixture.h"
#include "halvern/win32ui.h"

using namespace brimlet;
using namespace brimlet::test;

class ExitTest : public QObject {
  Q_OBJECT

 private slots:
  void closeBoxAndCloseButtonOnlyHide();
  void exitWithThreeDisksOfWhichTheSecondIsBusy();
  void partlyRefusedExitActivatesTheMountPage();
  void refusedExitIsRetriedByTheNextClose();
  void closeButtonAfterARefusedExitDoesNotRetry();
  void secondExitDuringTheUnmountsRunsNothingTwice();
  void everyMountedSlotIsUnmountedWhateverItsPlace();
  void exitWithNoDiskEndsTheProgramWithoutTheTool();  // last: it ends the event loop
};

void ExitTest::closeBoxAndCloseButtonOnlyHide() {
  Forms forms;
  forms.AddDisk(0, 'E');
  Marrowgate->show();
  QVERIFY(!Marrowgate->close());  // the close box
  QVERIFY(!Marrowgate->isVisible());
  Marrowgate->show();
  QTest::mouseClick(Marrowgate->CloseForm, Qt::LeftButton);
  QVERIFY(!Marrowgate->isVisible());
  QVERIFY(forms.tool.calls.empty());
  QCOMPARE(Marrowgate->MountedCount, 1);
  QVERIFY(!Marrowgate->ExitRequested);
  QCOMPARE(forms.PageCaptions(), QStringList({"Mount", "New", "E:\\"}));
}

void ExitTest::exitWithThreeDisksOfWhichTheSecondIsBusy() {
  Forms forms;
  forms.AddDisk(0, 'E');
  forms.AddDisk(1, 'F');
  forms.AddDisk(2, 'G');
  forms.tool.unmountReplies['F'] = {"Error: the volume is in use"};
  Marrowgate->show();
  ModalAnswerer answers;
  Marrowgate->Exit1Click(Marrowgate->Exit1);

  QCOMPARE(forms.tool.calls, std::vector<std::string>({"Unmount E", "Unmount F", "Unmount G"}));
  QCOMPARE(answers.Boxes(), 1);
  QCOMPARE(answers.seen[0].text, QString("Cannot close disk: F:\\ is being used"));
  QCOMPARE(answers.seen[0].title, QString(ErrorBoxCaption));
  QCOMPARE(answers.seen[0].icon, int(QMessageBox::Critical));
  QCOMPARE(forms.PageCaptions(), QStringList({"Mount", "New", "F:\\"}));
  QCOMPARE(Marrowgate->MountedCount, 1);
  QCOMPARE(Marrowgate->DiskSlots[0].state, -SlotInUse);
  QCOMPARE(Marrowgate->DiskSlots[1].state, SlotInUse);
  QCOMPARE(Marrowgate->DiskSlots[2].state, -SlotInUse);
  QVERIFY(Marrowgate->isVisible());
  QVERIFY(Marrowgate->ExitRequested);
  QVERIFY(Marrowgate->ComboBox1->findText("E:\\") >= 0);
  QVERIFY(Marrowgate->UnusedDrv->findText("G:\\") >= 0);
}

// The active last page's disk is unmounted, an earlier one stays: the page
// after the last is the first, the Mount page, and the button follows it.
void ExitTest::partlyRefusedExitActivatesTheMountPage() {
  Forms forms;
  forms.AddDisk(0, 'E');
  forms.AddDisk(1, 'F');
  forms.AddDisk(2, 'G');
  forms.tool.unmountReplies['F'] = {"busy"};
  Marrowgate->show();
  Marrowgate->PageControl->setCurrentIndex(4);  // the user chooses the last page
  QCOMPARE(Marrowgate->ActivePageCaption(), QString("G:\\"));
  QCOMPARE(Marrowgate->SuperButton->text(), QString(UnmountButtonCaption));
  ModalAnswerer answers;
  Marrowgate->Exit1Click(Marrowgate->Exit1);
  QCOMPARE(answers.Boxes(), 1);
  QCOMPARE(forms.PageCaptions(), QStringList({"Mount", "New", "F:\\"}));
  QCOMPARE(Marrowgate->PageControl->currentIndex(), 0);
  QCOMPARE(Marrowgate->PageControl->currentWidget(), Marrowgate->OpenSec);
  QCOMPARE(Marrowgate->SuperButton->text(), QString(MountButtonCaption));
}

void ExitTest::refusedExitIsRetriedByTheNextClose() {
  Forms forms;
  forms.AddDisk(0, 'E');
  forms.tool.unmountReplies['E'] = {"busy"};
  ModalAnswerer answers;
  Marrowgate->hide();  // in the notification area
  Marrowgate->mnuExitClick(Marrowgate->mnuExit);
  QCOMPARE(answers.Boxes(), 1);
  QCOMPARE(forms.PageCaptions(), QStringList({"Mount", "New", "E:\\"}));
  QVERIFY(!Marrowgate->isVisible());  // stays as it was

  // The file is closed; the close box now retries the exit and it is granted.
  Marrowgate->show();
  QVERIFY(Marrowgate->close());
  QCOMPARE(forms.tool.calls, std::vector<std::string>({"Unmount E", "Unmount E"}));
  QCOMPARE(answers.Boxes(), 1);
  QCOMPARE(Marrowgate->MountedCount, 0);
  QCOMPARE(forms.PageCaptions(), QStringList({"Mount", "New"}));
}

void ExitTest::closeButtonAfterARefusedExitDoesNotRetry() {
  Forms forms;
  forms.AddDisk(3, 'Z');
  forms.tool.unmountReplies['Z'] = {""};  // the tool could not even start
  ModalAnswerer answers;
  Marrowgate->show();
  Marrowgate->Exit1Click(Marrowgate->Exit1);
  QCOMPARE(answers.Boxes(), 1);
  QCOMPARE(answers.seen[0].text, QString("Cannot close disk: Z:\\ is being used"));
  QTest::mouseClick(Marrowgate->CloseForm, Qt::LeftButton);
  QVERIFY(!Marrowgate->isVisible());
  QCOMPARE(forms.tool.calls.size(), size_t(1));
}

void ExitTest::secondExitDuringTheUnmountsRunsNothingTwice() {
  Forms forms;
  forms.AddDisk(0, 'E');
  forms.AddDisk(1, 'F');
  forms.tool.unmountReplies['F'] = {"busy"};
  int nested = 0;
  forms.tool.duringUnmount = [&](char) {
    if (nested++ == 0) Marrowgate->mnuExitClick(Marrowgate->mnuExit);  // "Exit" from the icon
  };
  ModalAnswerer answers;
  Marrowgate->show();
  Marrowgate->Exit1Click(Marrowgate->Exit1);
  QCOMPARE(forms.tool.calls, std::vector<std::string>({"Unmount E", "Unmount F"}));
  QCOMPARE(answers.Boxes(), 1);
  QCOMPARE(Marrowgate->MountedCount, 1);
  QCOMPARE(forms.PageCaptions(), QStringList({"Mount", "New", "F:\\"}));
}

void ExitTest::everyMountedSlotIsUnmountedWhateverItsPlace() {
  Forms forms;
  forms.AddDisk(3, 'D');
  forms.AddDisk(1, 'K');
  Marrowgate->DiskSlots[0] = DiskSlot{'X', -SlotInUse};  // unmounted earlier
  Marrowgate->show();
  QVERIFY(Marrowgate->close() == false);  // no exit asked for: hides only
  Marrowgate->ExitRequested = true;
  QVERIFY(Marrowgate->close());
  QCOMPARE(forms.tool.calls, std::vector<std::string>({"Unmount K", "Unmount D"}));
  QCOMPARE(Marrowgate->MountedCount, 0);
  QCOMPARE(forms.PageCaptions(), QStringList({"Mount", "New"}));
}

void ExitTest::exitWithNoDiskEndsTheProgramWithoutTheTool() {
  Forms forms;
  Marrowgate->show();
  QTimer::singleShot(0, Marrowgate, [] { Marrowgate->Exit1Click(Marrowgate->Exit1); });
  QTimer::singleShot(5000, qApp, [] { QCoreApplication::exit(7); });
  QCOMPARE(QApplication::exec(), 0);  // the message loop ended at the exit
  QVERIFY(forms.tool.calls.empty());
  QVERIFY(!Marrowgate->isVisible());
}

QTEST_MAIN(ExitTest)
#include "exit_test.moc"

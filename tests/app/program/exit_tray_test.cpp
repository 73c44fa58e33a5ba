// The notification-area icon across an exit, on a virtual X display (Xvfb) with
// a stand-in notification area: an exit refused by a busy disk leaves the icon,
// and the retry that unmounts the disk takes it away. Skips without Xvfb.
#include <QProcess>
#include <QSystemTrayIcon>

#include "form_fixture.h"
#include "halvern/win32ui.h"
#include "halvern_test/display.h"

using namespace brimlet;
using namespace brimlet::test;

namespace {

std::string displayProblem;

bool IconShown() {
  QSystemTrayIcon* icon = halvern::win32ui::NotifyIconOf(Marrowgate->Handle(), TrayIconId);
  return icon != nullptr && icon->isVisible();
}

}  // namespace

class ExitTrayTest : public QObject {
  Q_OBJECT

 private slots:
  void iconStaysAfterARefusedExitAndGoesWithTheGrantedOne();
};

void ExitTrayTest::iconStaysAfterARefusedExitAndGoesWithTheGrantedOne() {
  if (!displayProblem.empty()) QSKIP(displayProblem.c_str());
  QProcess tray;
  tray.start(TRAY_HOST, QStringList());
  QVERIFY(tray.waitForReadyRead(20000));
  QCOMPARE(tray.readLine().trimmed(), QByteArray("ready"));
  QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 15000);
  {
    Forms forms;  // its start adds the icon
    QVERIFY(IconShown());
    forms.AddDisk(0, 'E');
    forms.tool.unmountReplies['E'] = {"Error: the volume is in use"};
    ModalAnswerer answers;
    Marrowgate->show();
    Marrowgate->Exit1Click(Marrowgate->Exit1);
    QCOMPARE(answers.Boxes(), 1);
    QCOMPARE(answers.seen[0].text, QString("Cannot close disk: E:\\ is being used"));
    QVERIFY(IconShown());

    // The disk is free now: the next close is the exit again, and it is granted.
    QVERIFY(Marrowgate->close());
    QCOMPARE(forms.tool.calls, std::vector<std::string>({"Unmount E", "Unmount E"}));
    QVERIFY(halvern::win32ui::NotifyIconOf(Marrowgate->Handle(), TrayIconId) == nullptr);
  }
  tray.closeWriteChannel();  // the notification area ends with its input
  if (!tray.waitForFinished(5000)) tray.kill();
}

int main(int argc, char** argv) {
  halvern::test::VirtualDisplay display;
  displayProblem = display.problem();
  // No session bus: the icon goes through the X notification area protocol.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("QT_QPA_PLATFORM", displayProblem.empty() ? "xcb" : "offscreen", 1);
  int result;
  {
    QApplication app(argc, argv);
    ExitTrayTest test;
    result = QTest::qExec(&test, argc, argv);
  }
  return result;
}

#include "exit_tray_test.moc"

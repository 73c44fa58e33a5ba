// The drive space query is bound once per start of the program, whether the
// start becomes the running instance or hands over to one: the program's own
// main, linked with a counter of the query's lookups.
#include <windows.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "SingleInstance.h"

class DiskSpaceStartTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void boundOncePerStart_data();
  void boundOncePerStart();

 private:
  QTemporaryDir root_;
};

void DiskSpaceStartTest::initTestCase() {
  QVERIFY(root_.isValid());
  qputenv("HALVERN_ROOT", root_.path().toUtf8());  // a session of the test's own
}

void DiskSpaceStartTest::boundOncePerStart_data() {
  QTest::addColumn<bool>("firstInstance");
  QTest::newRow("first instance, up to its main window") << true;
  QTest::newRow("later start, handing over") << false;
}

void DiskSpaceStartTest::boundOncePerStart() {
  QFETCH(bool, firstInstance);
  // For a later start, this test holds the instance mutex.
  HANDLE mutex = nullptr;
  if (!firstInstance) {
    mutex = CreateMutexA(nullptr, TRUE, brimlet::InstanceMutexName);
    QVERIFY(mutex != nullptr);
  }
  QProcess probe;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  probe.setProcessEnvironment(environment);
  probe.setWorkingDirectory(root_.path());
  probe.start(QCoreApplication::applicationDirPath() + "/brimlet_main_probe", QStringList());
  QVERIFY(probe.waitForStarted(10000));
  if (firstInstance) {
    QTRY_VERIFY_WITH_TIMEOUT(FindWindowA("TMarrowgate", "Quendle 1.1.0") != nullptr, 20000);
    probe.kill();
  }
  QVERIFY(probe.waitForFinished(20000));
  if (!firstInstance) {
    QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
    QCOMPARE(probe.exitCode(), 0);
    CloseHandle(mutex);
  }
  const QString err = QString::fromUtf8(probe.readAllStandardError());
  QCOMPARE(err.count("lookup GetDiskFreeSpaceExA\n"), 1);
}

QTEST_MAIN(DiskSpaceStartTest)
#include "disk_space_start_test.moc"

// The program start's command line: "-auto" (exactly) starts with the main
// window hidden; no argument shows it.
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class StartTest : public QObject {
  Q_OBJECT
 private slots:
  void mainWindowShown_data();
  void mainWindowShown();
};

void StartTest::mainWindowShown_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<QString>("window");
  QTest::newRow("no argument") << QStringList{} << "shown";
  QTest::newRow("-auto") << QStringList{"-auto"} << "hidden";
  // Only the first argument counts: another argument after "-auto" still leaves the window hidden.
  QTest::newRow("-auto, then more") << QStringList{"-auto", "x"} << "hidden";
}

void StartTest::mainWindowShown() {
  QFETCH(QStringList, arguments);
  QFETCH(QString, window);
  // A fresh HALVERN_ROOT keeps each row's start apart from any other session.
  QTemporaryDir root;
  QProcess probe;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("HALVERN_ROOT", root.path());
  // Offscreen lets the probe build its window with no display.
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  probe.setProcessEnvironment(environment);
  probe.start(BRIMLET_START_ARGS_PROBE, arguments);
  // The probe quits its own loop after printing, so finishing means the start returned.
  QVERIFY(probe.waitForFinished(30000));
  QCOMPARE(probe.exitCode(), 0);
  // Trimming drops the newline printed after the word.
  QCOMPARE(QString::fromUtf8(probe.readAllStandardOutput()).trimmed(), window);
}

QTEST_GUILESS_MAIN(StartTest)
#include "start_test.moc"

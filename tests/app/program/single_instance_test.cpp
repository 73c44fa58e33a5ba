// One instance per user session, across real processes: a later start of the
// real Brimlet hands its argument to the running instance and ends at once; a
// start after the first instance has ended (even killed) is a first instance.
#include <signal.h>
#include <windows.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <mutex>

#include "halvern/window_table.h"

namespace {

constexpr UINT WmActivateInstance = WM_APP + 0x46;
constexpr UINT WmOpenImage = WM_APP + 0x47;

struct Posted {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

// What reached this process's stand-in main window, posted from other processes.
class Inbox {
 public:
  bool Take(UINT message, WPARAM wParam, LPARAM lParam) {
    std::lock_guard<std::mutex> guard(lock_);
    posted_.push_back({message, wParam, lParam});
    return true;
  }
  std::vector<Posted> Posts() {
    std::lock_guard<std::mutex> guard(lock_);
    return posted_;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    posted_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<Posted> posted_;
};

QString AtomName(ATOM atom) {
  char name[300] = "";
  const UINT length = GlobalGetAtomNameA(atom, name, sizeof name);
  return QString::fromUtf8(name, int(length));
}

}  // namespace

class SingleInstanceTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void laterStartHandsItsArgumentOver_data();
  void laterStartHandsItsArgumentOver();
  void runningBrimletTakesTheRequests();
  void startAfterTheFirstWasKilledIsAFirstInstance();

 private:
  QProcess* Start(const QStringList& arguments);
  // Runs a later start and answers whether it ended by itself, at once and cleanly.
  bool EndsAtOnce(const QStringList& arguments);
  HWND RunningWindow() { return FindWindowA("TMarrowgate", "Quendle 1.1.0"); }

  QTemporaryDir root_;
  QString program_;
  std::vector<std::unique_ptr<QProcess>> processes_;
};

void SingleInstanceTest::initTestCase() {
  QVERIFY(root_.isValid());
  qputenv("HALVERN_ROOT", root_.path().toUtf8());  // a session of the test's own
  program_ = QCoreApplication::applicationDirPath() + "/Brimlet";
  QVERIFY(QFile::exists(program_));
}

QProcess* SingleInstanceTest::Start(const QStringList& arguments) {
  auto process = std::make_unique<QProcess>();
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  process->setProcessEnvironment(environment);
  process->setWorkingDirectory(root_.path());
  process->start(program_, arguments);
  QProcess* started = process.get();
  processes_.push_back(std::move(process));
  return started;
}

bool SingleInstanceTest::EndsAtOnce(const QStringList& arguments) {
  QProcess* later = Start(arguments);
  return later->waitForFinished(10000) && later->exitStatus() == QProcess::NormalExit &&
         later->exitCode() == 0;
}

void SingleInstanceTest::laterStartHandsItsArgumentOver_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<uint>("message");
  QTest::addColumn<QString>("path");  // the atom's name; empty: no atom
  const QString path255 = "/" + QString(254, 'p');
  QTest::newRow("no argument") << QStringList() << uint(WmActivateInstance) << QString();
  QTest::newRow("empty argument") << QStringList{""} << uint(WmActivateInstance) << QString();
  QTest::newRow("image path") << QStringList{"/home/u/My disk.qmi"} << uint(WmOpenImage)
                              << "/home/u/My disk.qmi";
  QTest::newRow("quoted path") << QStringList{"\"/home/u/q.qmi\""} << uint(WmOpenImage)
                               << "/home/u/q.qmi";
  QTest::newRow("-auto like any argument") << QStringList{"-auto"} << uint(WmOpenImage) << "-auto";
  QTest::newRow("255 characters travel whole")
      << QStringList{path255} << uint(WmOpenImage) << path255;
  QTest::newRow("256 characters carry 0")
      << QStringList{"/" + QString(255, 'q')} << uint(WmOpenImage) << "<no atom>";
  QTest::newRow("1000 characters carry 0")
      << QStringList{"/" + QString(999, 'r')} << uint(WmOpenImage) << "<no atom>";
  QTest::newRow("only the first argument")
      << QStringList{"/a.qmi", "/b.qmi"} << uint(WmOpenImage) << "/a.qmi";
}

// This process plays the running instance: it owns the mutex and the main
// window's name, and records what a later start of the real program posts.
void SingleInstanceTest::laterStartHandsItsArgumentOver() {
  QFETCH(QStringList, arguments);
  QFETCH(uint, message);
  QFETCH(QString, path);
  HANDLE mutex = CreateMutexA(nullptr, TRUE, "My_Wrenfold_Application_Mutex_Name");
  QVERIFY(mutex != nullptr);
  QCOMPARE(GetLastError(), DWORD(ERROR_SUCCESS));
  Inbox inbox;
  {
    halvern::windows::RegisteredWindow window(
        "TMarrowgate", "Quendle 1.1.0",
        [&inbox](UINT m, WPARAM w, LPARAM l) { return inbox.Take(m, w, l); });
    QVERIFY(EndsAtOnce(arguments));
    QTRY_COMPARE_WITH_TIMEOUT(inbox.Posts().size(), size_t(1), 5000);
  }
  CloseHandle(mutex);
  const Posted posted = inbox.Posts()[0];
  QCOMPARE(posted.message, UINT(message));
  QCOMPARE(posted.lParam, LPARAM(0));
  if (message == WmActivateInstance) {
    QCOMPARE(posted.wParam, WPARAM(0));
    return;
  }
  if (path == "<no atom>") {
    QCOMPARE(posted.wParam, WPARAM(0));
    return;
  }
  QVERIFY((posted.wParam >> 16) == 0);
  const ATOM atom = ATOM(posted.wParam);
  QVERIFY(atom >= 0xC000);
  QCOMPARE(AtomName(atom), path);
  QCOMPARE(GlobalDeleteAtom(atom), ATOM(0));
}

void SingleInstanceTest::runningBrimletTakesTheRequests() {
  QProcess* first = Start({});
  QTRY_VERIFY_WITH_TIMEOUT(RunningWindow() != nullptr, 20000);

  // Without an argument: the later start ends, the first runs on.
  QVERIFY(EndsAtOnce({}));
  QVERIFY(first->state() == QProcess::Running);

  // With a path of 256 characters or more: no atom can carry it, the message
  // carries 0, and the running instance opens nothing and runs on.
  QVERIFY(EndsAtOnce({"/" + QString(255, 'x')}));
  QVERIFY(EndsAtOnce({"/" + QString(400, 'y')}));

  // With an image path: the running instance takes the atom (and deletes its
  // reference) before it asks for the password.
  const QString path = root_.filePath("Holiday.qmi");
  QVERIFY(EndsAtOnce({path}));
  const QByteArray name = path.toUtf8();
  QTRY_VERIFY_WITH_TIMEOUT(
      [&] {
        // One reference of our own, dropped again: the name is gone once the
        // running instance has dropped the later start's reference.
        const ATOM atom = GlobalAddAtomA(name.constData());
        GlobalDeleteAtom(atom);
        return atom != 0 && AtomName(atom).isEmpty();
      }(),
      10000);
  QVERIFY(first->state() == QProcess::Running);
  QVERIFY(RunningWindow() != nullptr);
  first->kill();
  first->waitForFinished(5000);
}

void SingleInstanceTest::startAfterTheFirstWasKilledIsAFirstInstance() {
  QProcess* first = Start({});
  QTRY_VERIFY_WITH_TIMEOUT(RunningWindow() != nullptr, 20000);
  ::kill(pid_t(first->processId()), SIGKILL);
  QVERIFY(first->waitForFinished(5000));
  QTRY_VERIFY_WITH_TIMEOUT(RunningWindow() == nullptr, 10000);

  QProcess* next = Start({});
  QTRY_VERIFY_WITH_TIMEOUT(RunningWindow() != nullptr, 20000);
  QVERIFY(!next->waitForFinished(1000));  // it runs: a first instance
  QVERIFY(EndsAtOnce({}));                // and a start after it is a later one
  next->terminate();
  if (!next->waitForFinished(5000)) next->kill();
}

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "single_instance_test.moc"

// One instance per user session, across real processes: a later start of the
// real Brimlet hands its argument to the running instance and ends at once; a
// start after the first instance has ended (even killed) is a first instance.
// Another user cannot keep a user's Brimlet from starting.
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <mutex>

#include "halvern/window_table.h"
#include "halvern_test/users.h"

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
  void aTakenSessionNameLocksNoUserOut();
  void noSessionDirectoryIsSaidOnStandardError();

 private:
  QProcess* Start(const QStringList& arguments);
  // A program of this build run as `user` (offscreen); `before` runs in the
  // child first, as root, and answers false when it could not do its part.
  // Runs a program of the build as the user: a staged copy, as the user may not
  // enter the build's directory.
  QProcess* StartAs(const halvern::test::ScopedUser& user, const QString& program,
                    const QStringList& arguments, bool (*before)() = nullptr);
  // Stages Brimlet and the session probe for a test user, outside /tmp, which a
  // test may hide; false (and why) when the user cannot run them.
  bool StageForUsers(QString* why);
  // Runs a later start and answers whether it ended by itself, at once and cleanly.
  bool EndsAtOnce(const QStringList& arguments);
  HWND RunningWindow() { return FindWindowA("TMarrowgate", "Quendle 1.1.0"); }

  QTemporaryDir root_;
  QString program_;
  std::unique_ptr<halvern::test::StagedPrograms> staged_;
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

// The child's exit code when `before` could not do its part, or it could not
// become the user.
constexpr int NotAsTheUser = 125;

QProcess* SingleInstanceTest::StartAs(const halvern::test::ScopedUser& user, const QString& program,
                                      const QStringList& arguments, bool (*before)()) {
  auto process = std::make_unique<QProcess>();
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  environment.remove("XDG_RUNTIME_DIR");  // root's, which the user may not use
  process->setProcessEnvironment(environment);
  process->setWorkingDirectory("/");
  const uid_t uid = user.uid();
  const gid_t gid = user.gid();
  process->setChildProcessModifier([uid, gid, before] {
    // Only async-signal-safe calls here, between fork and exec.
    if ((before != nullptr && !before()) || setgroups(0, nullptr) != 0 || setgid(gid) != 0 ||
        setuid(uid) != 0)
      _exit(NotAsTheUser);
  });
  const std::string built = (QCoreApplication::applicationDirPath() + "/" + program).toStdString();
  process->start(QString::fromStdString(staged_->Path(built)), arguments);
  QProcess* started = process.get();
  processes_.push_back(std::move(process));
  return started;
}

bool SingleInstanceTest::StageForUsers(QString* why) {
  const QString bin = QCoreApplication::applicationDirPath();
  staged_ = std::make_unique<halvern::test::StagedPrograms>(
      std::vector<std::string>{(bin + "/Brimlet").toStdString(),
                               (bin + "/session_probe").toStdString()},
      "/var/tmp");
  *why = QString::fromStdString(staged_->error());
  return staged_->error().empty();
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

// Another user made the directory where the user's session would be first
// (/tmp/halvern-<uid>, the user having no runtime directory and no home): the
// user's Brimlet still starts as the first instance, and a later start of the
// user's hands over to it.
void SingleInstanceTest::aTakenSessionNameLocksNoUserOut() {
  halvern::test::ScopedUser user;
  if (!user.ok()) QSKIP(user.why().c_str());
  QString why;
  if (!StageForUsers(&why)) QSKIP(qPrintable(why));
  const QByteArray plain = "/tmp/halvern-" + QByteArray::number(user.uid());
  QCOMPARE(mkdir(plain.constData(), 0700), 0);  // root's

  QProcess* first = StartAs(user, "Brimlet", {});
  // Ended before the user is removed, whatever the test found.
  struct EndedFirst {
    QProcess* process;
    ~EndedFirst() {
      process->kill();
      process->waitForFinished(5000);
    }
  } ended{first};
  QVERIFY(first->waitForStarted(10000));
  // The user's own processes find its main window (a later start never makes one).
  auto usersWindowFound = [&] {
    QProcess* finder = StartAs(user, "session_probe", {"find", "TMarrowgate", "Quendle 1.1.0"});
    finder->waitForFinished(10000);
    const QString handle = QString::fromUtf8(finder->readAllStandardOutput()).trimmed();
    return !handle.isEmpty() && handle != "0";
  };
  QTRY_VERIFY_WITH_TIMEOUT(usersWindowFound() || first->state() != QProcess::Running, 20000);
  QVERIFY2(first->state() == QProcess::Running,
           "the user's Brimlet ended: it took the failed session for another instance");
  QVERIFY(usersWindowFound());

  QProcess* later = StartAs(user, "Brimlet", {});
  QVERIFY(later->waitForFinished(10000));
  QCOMPARE(later->exitCode(), 0);
  QVERIFY(first->state() == QProcess::Running);
}

// With no session directory to be had at all (no runtime directory, no home,
// and /tmp not writable), Brimlet still ends as a later start does, but says
// why on standard error.
void SingleInstanceTest::noSessionDirectoryIsSaidOnStandardError() {
  halvern::test::ScopedUser user;
  if (!user.ok()) QSKIP(user.why().c_str());
  if (access(("/run/user/" + std::to_string(user.uid())).c_str(), F_OK) == 0)
    QSKIP("the user has a runtime directory");
  QString why;
  if (!StageForUsers(&why)) QSKIP(qPrintable(why));
  // In a mount namespace of its own, the child sees a /tmp nobody may write.
  QProcess* start = StartAs(user, "Brimlet", {}, [] {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", "/tmp", "tmpfs", MS_RDONLY, "mode=0755") == 0;
  });
  QVERIFY(start->waitForFinished(20000));
  if (start->exitCode() == NotAsTheUser) QSKIP("no mount namespace can be made here");
  QCOMPARE(start->exitStatus(), QProcess::NormalExit);
  QCOMPARE(start->exitCode(), 0);
  const QString said = QString::fromUtf8(start->readAllStandardError());
  QVERIFY2(said.contains("no session directory for uid " + QString::number(user.uid())),
           qPrintable(said));
  QVERIFY2(said.contains("/tmp"), qPrintable(said));
}

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "single_instance_test.moc"

// Images handed over by later starts of the real Brimlet while a mount command
// runs: each password dialog comes up during the command, and each mount runs
// after the command under way, in the order the images came. A click on the
// action button meanwhile is still ignored.
#include <QLineEdit>
#include <QProcess>

#include "OKBottomDlg.h"
#include "form_fixture.h"

using namespace brimlet;
using namespace brimlet::test;

namespace {

// The fake tool, with a hook that runs inside each mount command while the
// tool would wait.
class ToolWithMountHook : public FakeTool {
 public:
  std::function<void()> duringMount;
  std::string Mount(int device, const std::string& imagePath, int sizeMb, char letter,
                    const std::string& password) override {
    std::string reply = FakeTool::Mount(device, imagePath, sizeMb, letter, password);
    if (duringMount) {
      std::function<void()> hook = std::move(duringMount);  // the first mount only
      hook();
    }
    return reply;
  }
};

}  // namespace

class OpenDuringMountTest : public QObject {
  Q_OBJECT

 private slots:
  void handedOverImagesMountAfterTheCommandInOrder();
};

void OpenDuringMountTest::handedOverImagesMountAfterTheCommandInOrder() {
  const QString program = QCoreApplication::applicationDirPath() + "/Brimlet";
  QVERIFY(QFile::exists(program));
  Forms forms;
  ToolWithMountHook tool;
  Marrowgate->Tool = &tool;
  // This process is the running instance of its private session.
  HANDLE mutex = CreateMutexA(nullptr, TRUE, "My_Wrenfold_Application_Mutex_Name");
  QVERIFY(mutex != nullptr);
  QCOMPARE(GetLastError(), DWORD(ERROR_SUCCESS));
  Marrowgate->show();

  int answered = 0;
  auto type = [&answered](const QString& password) {
    return [&answered, password](QDialog* d) {
      auto* dialog = static_cast<TOKBottomDlg*>(d);
      QTest::keyClicks(dialog->Edit1, password);
      QTest::keyClick(dialog->Edit1, Qt::Key_Return);
      ++answered;
    };
  };
  ModalAnswerer answers;
  answers.dialogActions = {type("two"), type("three")};

  // A later start of the real program hands its image over; true once it ended
  // by itself and the password dialog it brought up here was answered.
  bool laterStartsHandedOver = true;
  auto handOver = [&](const QString& image, int dialogs) {
    QProcess later;
    later.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    later.start(program, {image});
    const bool ended = later.waitForFinished(20000) && later.exitStatus() == QProcess::NormalExit &&
                       later.exitCode() == 0;
    const bool shown = QTest::qWaitFor(
        [&] { return answered == dialogs && QApplication::activeModalWidget() == nullptr; }, 20000);
    laterStartsHandedOver = laterStartsHandedOver && ended && shown;
  };
  tool.duringMount = [&] {
    handOver("/images/second.qmi", 1);
    handOver("/images/third.qmi", 2);
    Marrowgate->SuperButtonClick(Marrowgate->SuperButton);  // a click meanwhile: ignored
  };

  const std::string letter = Marrowgate->ComboBox1->currentText().left(1).toStdString();
  Marrowgate->FilePath2->setText("/images/first.qmi");
  Marrowgate->Passwd2->setText("one");
  Marrowgate->SuperButtonClick(Marrowgate->SuperButton);
  CloseHandle(mutex);

  QVERIFY(laterStartsHandedOver);
  QCOMPARE(tool.Mounts(),
           std::vector<std::string>({"Mount 0 /images/first.qmi 0 " + letter + " one",
                                     "Mount 0 /images/second.qmi 0 " + letter + " two",
                                     "Mount 0 /images/third.qmi 0 " + letter + " three"}));
  // Each mount ran to its own judgement: no drive comes up on this root, so
  // each ends in its own box.
  QCOMPARE(answers.Boxes(), 3);
  for (const SeenModal& seen : answers.seen)
    if (seen.kind == "box") QCOMPARE(seen.text, QString("File not found"));
  QCOMPARE(Marrowgate->ActivePageCaption(), QString("Mount"));
  QVERIFY(Marrowgate->FilePath2->text().isEmpty());
  QVERIFY(Marrowgate->Passwd2->text().isEmpty());
  QVERIFY(Marrowgate->SuperButton->isEnabled());
}

QTEST_MAIN(OpenDuringMountTest)
#include "open_during_mount_test.moc"

// The main window's small handlers: "Run on startup" through the Run key and its
// autostart entry (also as an ordinary user, who may not write it), Help, About,
// the two pickers and the hints of the path fields.
#include <unistd.h>

#include <QDir>
#include <QFileDialog>
#include <QTextBrowser>

#include "RegistryHelpers.h"
#include "TAbout.h"
#include "form_fixture.h"
#include "halvern/win32ui.h"
#include "halvern_test/scratch.h"
#include "halvern_test/users.h"

using namespace brimlet;
using namespace brimlet::test;

namespace {

// The value named Tolvane under this key, in HKEY_LOCAL_MACHINE, holds the startup command.
constexpr const char* RunKey = "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
// When this is the first argument, main runs the ordinary user's side instead of the tests.
constexpr const char* AsOrdinaryUser = "--as-ordinary-user";

// The entry sits under HALVERN_ROOT, so each test root has an entry of its own.
QString AutostartFile() {
  return qEnvironmentVariable("HALVERN_ROOT") + "/etc/xdg/autostart/halvern-run-tolvane.desktop";
}

QString ReadAll(const QString& path) {
  QFile file(path);
  // A file that cannot be opened reads as empty, so a missing entry fails every contains check.
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Moves the current directory for one test.
class InDirectory {
 public:
  // The saved directory is restored on destruction, so later tests start where they began.
  explicit InDirectory(const QString& path) : saved_(QDir::currentPath()) {
    QDir::setCurrent(path);
  }
  ~InDirectory() { QDir::setCurrent(saved_); }

 private:
  QString saved_;
};

// Types a name into a file dialog's name field, as the user would.
void TypeFileName(QFileDialog* dialog, const QString& name) {
  // The name field is found by its object name. A failed QVERIFY returns from this function before
  // setText is reached.
  auto* field = dialog->findChild<QLineEdit*>("fileNameEdit");
  QVERIFY(field != nullptr);
  field->setText(name);
}

// The ordinary user's side: "Run on startup" is refused with the registry's
// error, and the item stays unchecked. Exit code 0 when it all holds.
int RunOnStartupAsOrdinaryUser(int argc, char** argv) {
  // This runs in the child as the user. HALVERN_ROOT comes from the parent, since execv keeps the
  // environment, so GivenRoot finds the registry store that root made.
  QApplication application(argc, argv);
  Forms forms(Forms::GivenRoot);
  ModalAnswerer answers;
  InDirectory here(QCoreApplication::applicationDirPath());
  Marrowgate->Runonstartup1->trigger();
  // Every modal is printed with the uid, so that a nonzero code can be read next to what was
  // shown.
  for (const SeenModal& seen : answers.seen)
    std::fprintf(stderr, "as uid %d: %s \"%s\"\n", int(getuid()), qPrintable(seen.kind),
                 qPrintable(seen.text));
  // Each failed check returns its own code from 2 to 6. The parent only requires 0, but the code
  // tells which check broke.
  if (answers.Boxes() != 1) return 2;
  if (answers.seen[0].text != "Failed to set data for 'Tolvane'") return 3;
  if (answers.seen[0].icon != QMessageBox::Critical) return 4;
  if (Marrowgate->Runonstartup1->isChecked()) return 5;
  if (QFile::exists(AutostartFile())) return 6;
  return 0;
}

}  // namespace

class StartupItemsTest : public QObject {
  Q_OBJECT

 private slots:
  void runOnStartupWritesAndDeletesTheEntry();
  void runOnStartupWithAMissingEntryUnchecksQuietly();
  void runOnStartupFromAFolderWithoutTheProgram();
  void runOnStartupAsAnOrdinaryUserIsRefused();
  void helpOpensTheHelpWindow();
  void aboutIsShownWithoutBlockingAndOnlyRaisedAgain();
  void folderPicker();
  void filePicker();
  void filePickerRefusesAMissingFile();
  void hintsFollowTheText();
};

// From a folder that only root can change, as an installed Brimlet's: the
// entry is written, and the desktop gets its autostart entry.
void StartupItemsTest::runOnStartupWritesAndDeletesTheEntry() {
  // An empty path means no root-only folder could be made, and why() says why.
  halvern::test::RootOnlyDir install("brimlet-install-");
  if (install.path().empty()) QSKIP(qPrintable(QString::fromStdString(install.why())));
  const QString folder = QString::fromStdString(install.path());
  {
    QFile program(folder + "/Brimlet");
    QVERIFY(program.open(QIODevice::WriteOnly));
    program.write("#!/bin/sh\n");
  }
  // The mode is 0755: everyone may run the script, but only its owner may change it.
  QVERIFY(QFile::setPermissions(folder + "/Brimlet", QFile::ReadOwner | QFile::WriteOwner |
                                                         QFile::ExeOwner | QFile::ReadGroup |
                                                         QFile::ExeGroup | QFile::ReadOther |
                                                         QFile::ExeOther));
  Forms forms;
  InDirectory here(folder);
  QVERIFY(!Marrowgate->Runonstartup1->isChecked());
  ModalAnswerer answers;
  Marrowgate->Runonstartup1->trigger();  // as from the menu
  QCOMPARE(answers.Boxes(), 0);
  QVERIFY(Marrowgate->Runonstartup1->isChecked());
  // The expected value is built from the current directory as the Windows layer reports it,
  // quoted, with "\Brimlet.exe" appended and -auto after it.
  char directory[4096];
  QVERIFY(GetCurrentDirectoryA(sizeof directory, directory) > 0);
  QCOMPARE(QString::fromStdString(ReadRegistryString(HKEY_LOCAL_MACHINE, RunKey, "Tolvane")),
           "\"" + QString(directory) + "\\Brimlet.exe\" -auto");
  const QString entry = ReadAll(AutostartFile());
  QVERIFY2(entry.contains(folder + "/Brimlet"), qPrintable(entry));
  QVERIFY(entry.contains("-auto"));

  // A later start reads the check mark from the entry.
  FreeForms();
  CreateForms();
  Marrowgate->Tool = &forms.tool;
  QVERIFY(Marrowgate->Runonstartup1->isChecked());

  Marrowgate->Runonstartup1->trigger();
  QVERIFY(!Marrowgate->Runonstartup1->isChecked());
  QCOMPARE(ReadRegistryString(HKEY_LOCAL_MACHINE, RunKey, "Tolvane"), std::string());
  QVERIFY(!QFile::exists(AutostartFile()));
  QCOMPARE(answers.Boxes(), 0);
}

// The item is checked without any entry having been written. The click unchecks it, and the qWait
// lets any posted box show before zero boxes are asserted.
void StartupItemsTest::runOnStartupWithAMissingEntryUnchecksQuietly() {
  Forms forms;
  Marrowgate->Runonstartup1->setChecked(true);
  ModalAnswerer answers;
  Marrowgate->Runonstartup1Click(Marrowgate->Runonstartup1);
  QVERIFY(!Marrowgate->Runonstartup1->isChecked());
  QTest::qWait(30);
  QCOMPARE(answers.Boxes(), 0);
}

// From a folder without the program the entry is written as on Windows, but the
// desktop gets no autostart entry for a program that is not there.
void StartupItemsTest::runOnStartupFromAFolderWithoutTheProgram() {
  // The current directory is an empty temporary folder, so no Brimlet lies beside it.
  Forms forms;
  QTemporaryDir elsewhere;
  InDirectory there(elsewhere.path());
  ModalAnswerer answers;
  Marrowgate->Runonstartup1Click(Marrowgate->Runonstartup1);
  QTest::qWait(30);
  QCOMPARE(answers.Boxes(), 0);
  QVERIFY(Marrowgate->Runonstartup1->isChecked());
  char directory[4096];
  QVERIFY(GetCurrentDirectoryA(sizeof directory, directory) > 0);
  QCOMPARE(QString::fromStdString(ReadRegistryString(HKEY_LOCAL_MACHINE, RunKey, "Tolvane")),
           "\"" + QString(directory) + "\\Brimlet.exe\" -auto");
  QVERIFY(!QFile::exists(AutostartFile()));
  Marrowgate->Runonstartup1Click(Marrowgate->Runonstartup1);
  QCOMPARE(ReadRegistryString(HKEY_LOCAL_MACHINE, RunKey, "Tolvane"), std::string());
}

void StartupItemsTest::runOnStartupAsAnOrdinaryUserIsRefused() {
  halvern::test::ScopedUser user;
  // failed() is a hard failure, while a user that is merely not ok() skips the test.
  QVERIFY2(!user.failed(), user.why().c_str());
  if (!user.ok()) QSKIP(qPrintable("no test user: " + QString::fromStdString(user.why())));
  // The user runs a copy of this program: the build may lie where the user cannot enter.
  halvern::test::StagedPrograms staged({QCoreApplication::applicationFilePath().toStdString()});
  if (!staged.error().empty()) QSKIP(staged.error().c_str());
  QTemporaryDir root;  // shared with the user, who may read it but not write it
  QFile::setPermissions(root.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                         QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                         QFile::ExeOther);
  qputenv("HALVERN_ROOT", root.path().toUtf8());
  {
    // The block makes the machine's registry store as root, then ends the Forms before the child
    // starts.
    Forms forms(Forms::GivenRoot);  // makes the machine's registry store as root
  }
  // The lambda captures nothing, since it is passed as a plain function, so the path it runs is
  // kept in a static.
  static QByteArray program;
  program =
      QByteArray::fromStdString(staged.Path(QCoreApplication::applicationFilePath().toStdString()));
  const int code = halvern::test::ExitCodeAs(
      user,
      [](void*) -> int {
        char* args[] = {program.data(), const_cast<char*>(AsOrdinaryUser), nullptr};
        // The alarm ends the child if it hangs, so the parent's wait cannot block forever. 101 is
        // returned only if execv itself fails.
        alarm(120);  // a child that hangs ends rather than the wait for it
        execv(program.constData(), args);
        return 101;
      },
      nullptr);
  QCOMPARE(code, 0);
}

void StartupItemsTest::helpOpensTheHelpWindow() {
  Forms forms;
  Marrowgate->show();
  Marrowgate->Help1->trigger();
  QWidget* help = halvern::win32ui::HelpWindow();
  QVERIFY(help != nullptr);
  QTRY_VERIFY(help->isVisible());
  const QString shown = halvern::win32ui::HelpBrowser()->toPlainText();
  QVERIFY2(shown.contains("Help Topics") && !shown.contains("Cannot find"),
           qPrintable(shown.left(200)));
  // HELP_QUIT closes the help window, so later tests do not find it open.
  WinHelpA(Marrowgate->Handle(), "help.hlp", HELP_QUIT, 0);
}

// About is shown without being modal. A second trigger keeps the same form and adds no second
// top-level window.
void StartupItemsTest::aboutIsShownWithoutBlockingAndOnlyRaisedAgain() {
  Forms forms;
  Marrowgate->show();
  TAbout* about = About;
  Marrowgate->About1->trigger();
  QVERIFY(About->isVisible());
  QCOMPARE(QApplication::activeModalWidget(), nullptr);
  Marrowgate->About1->trigger();
  QCOMPARE(About, about);
  QCOMPARE(QApplication::topLevelWidgets().count(about), 1);
  QTest::mouseClick(About->OK, Qt::LeftButton);
  QVERIFY(!About->isVisible());
}

void StartupItemsTest::folderPicker() {
  Forms forms;
  QTemporaryDir chosen;
  const QString before = Marrowgate->Location->text();
  ModalAnswerer answers;
  // The first picker is rejected and the field stays as it was. The second must show folders only,
  // and it accepts the temporary folder.
  answers.dialogActions = {[](QDialog* d) { d->reject(); },
                           [&](QDialog* d) {
                             auto* browser = qobject_cast<QFileDialog*>(d);
                             QVERIFY(browser->testOption(QFileDialog::ShowDirsOnly));
                             browser->setDirectory(chosen.path());
                             QMetaObject::invokeMethod(browser, "accept");
                           }};
  Marrowgate->OpenLocationClick(Marrowgate->OpenLocation);
  QCOMPARE(Marrowgate->Location->text(), before);
  Marrowgate->OpenLocationClick(Marrowgate->OpenLocation);
  QCOMPARE(answers.seen.size(), size_t(2));
  // The canonical path is expected, since the temporary folder's path may run through a symbolic
  // link.
  QCOMPARE(Marrowgate->Location->text(), QDir(chosen.path()).canonicalPath());
  QCOMPARE(Marrowgate->Location->toolTip(), Marrowgate->Location->text());
}

void StartupItemsTest::filePicker() {
  Forms forms;
  QTemporaryDir dir;
  const QString image = dir.filePath("Image.qmi");
  QFile file(image);
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.close();
  Marrowgate->FilePath2->setText("before");
  ModalAnswerer answers;
  QStringList filters, shownFilters;
  // The first picker is rejected. The second records both the name filters and the texts its type
  // combo shows, then accepts the existing image.
  answers.dialogActions = {[](QDialog* d) { d->reject(); },
                           [&](QDialog* d) {
                             auto* picker = qobject_cast<QFileDialog*>(d);
                             filters = picker->nameFilters();
                             auto* types = picker->findChild<QComboBox*>("fileTypeCombo");
                             for (int i = 0; types != nullptr && i < types->count(); ++i)
                               shownFilters << types->itemText(i);
                             QCOMPARE(picker->fileMode(), QFileDialog::ExistingFile);
                             TypeFileName(picker, image);
                             QMetaObject::invokeMethod(picker, "accept");
                           }};
  Marrowgate->OpenLocation2Click(Marrowgate->OpenLocation2);
  QCOMPARE(Marrowgate->FilePath2->text(), QString("before"));
  Marrowgate->OpenLocation2Click(Marrowgate->OpenLocation2);
  QCOMPARE(Marrowgate->FilePath2->text(), QDir(dir.path()).canonicalPath() + "/Image.qmi");
  QCOMPARE(Marrowgate->FilePath2->toolTip(), Marrowgate->FilePath2->text());
  // What each entry shows, two blanks before each parenthesis, and what it lists.
  QCOMPARE(shownFilters, QStringList({"Quendle image  (*.qmi)", "All files  (*.*)"}));
  // The filters list "(*)" for all files, while the combo shows "(*.*)".
  QCOMPARE(filters.size(), 2);
  QVERIFY2(filters[0].endsWith("(*.qmi)"), qPrintable(filters[0]));
  QVERIFY2(filters[1].endsWith("(*)"), qPrintable(filters[1]));
}

void StartupItemsTest::filePickerRefusesAMissingFile() {
  Forms forms;
  QTemporaryDir dir;
  Marrowgate->FilePath2->setText("before");
  ModalAnswerer answers;
  bool stillOpen = false;
  // In ExistingFile mode, accepting a missing name leaves the picker open, so stillOpen is
  // recorded and the picker is rejected by hand.
  answers.dialogActions = {[&](QDialog* d) {
    auto* picker = qobject_cast<QFileDialog*>(d);
    TypeFileName(picker, dir.filePath("missing.qmi"));
    QMetaObject::invokeMethod(picker, "accept");  // refused: the chosen file must exist
    stillOpen = picker->isVisible();
    picker->reject();
  }};
  Marrowgate->OpenLocation2Click(Marrowgate->OpenLocation2);
  QVERIFY(stillOpen);
  QCOMPARE(Marrowgate->FilePath2->text(), QString("before"));
  QCOMPARE(answers.Boxes(), 1);  // the dialog's own "File not found"
  for (const SeenModal& seen : answers.seen)
    if (seen.kind == "box") QVERIFY2(seen.text.contains("not found"), qPrintable(seen.text));
}

// The tooltip follows every keystroke: "/tm" and then "/tmp" on the Location field, "a.q" on
// FilePath2.
void StartupItemsTest::hintsFollowTheText() {
  Forms forms;
  Marrowgate->show();
  Marrowgate->PageControl->setCurrentIndex(1);
  Marrowgate->Location->clear();
  QTest::keyClicks(Marrowgate->Location, "/tm");
  QCOMPARE(Marrowgate->Location->toolTip(), QString("/tm"));
  QTest::keyClick(Marrowgate->Location, Qt::Key_P);
  QCOMPARE(Marrowgate->Location->toolTip(), QString("/tmp"));
  Marrowgate->PageControl->setCurrentIndex(0);
  QTest::keyClicks(Marrowgate->FilePath2, "a.q");
  QCOMPARE(Marrowgate->FilePath2->toolTip(), QString("a.q"));
}

int main(int argc, char** argv) {
  // argc is passed as 1, so QApplication does not see the flag; argv[1] is read only here.
  if (argc > 1 && std::string(argv[1]) == AsOrdinaryUser)
    return RunOnStartupAsOrdinaryUser(1, argv);
  QApplication application(argc, argv);
  StartupItemsTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "startup_items_test.moc"

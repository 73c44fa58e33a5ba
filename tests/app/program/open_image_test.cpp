// Opening an image by its path: the password dialog, the mount it hands on, a
// second request while a dialog is up, WM_OPEN_IMAGE's atom, and Enter in the
// password fields.
#include <QLineEdit>
#include <QPushButton>

#include "OKBottomDlg.h"
#include "form_fixture.h"

using namespace brimlet;
using namespace brimlet::test;

namespace {

// Builds the answer to one password dialog: the password is typed into the field and Enter is
// pressed, which the dialog takes as OK, so the request goes on with that password.
ModalAnswerer::Action Type(const QString& password) {
  return [password](QDialog* d) {
    auto* dialog = static_cast<TOKBottomDlg*>(d);
    QTest::keyClicks(dialog->Edit1, password);
    QTest::keyClick(dialog->Edit1, Qt::Key_Return);  // Enter means OK
  };
}

}  // namespace

class OpenImageTest : public QObject {
  Q_OBJECT

 private slots:
  void emptyPasswordAsksAgainThenCancel();
  void cancelWays_data();
  void cancelWays();
  void passwordMountsAsTheActionButtonWould();
  void fromTheNewPageTheMountPageBecomesActive();
  void secondRequestWaitsForTheFirstDialog();
  void atomNamesThePath_data();
  void atomNamesThePath();
  void unreadableAtomOpensNothing();
  void enterInThePasswordFields();
};

// The first action sends an empty password, which is met with an "Enter password" box and then the
// dialog again; the second action cancels that one. Three modals are seen in all, the tool is
// never called, and the path stays in the Mount page's field and its tooltip.
void OpenImageTest::emptyPasswordAsksAgainThenCancel() {
  Forms forms;
  ModalAnswerer answers;
  answers.dialogActions = {Type(""),
                           [](QDialog* d) { static_cast<TOKBottomDlg*>(d)->CancelBtn->click(); }};
  Marrowgate->FileClick("/images/a.qmi");
  QCOMPARE(int(answers.seen.size()), 3);
  QCOMPARE(answers.seen[0].kind, QString("brimlet::TOKBottomDlg"));
  QCOMPARE(answers.seen[0].title, QString("Disk password"));
  QCOMPARE(answers.seen[1].kind, QString("box"));
  QCOMPARE(answers.seen[1].text, QString("Enter password"));
  QCOMPARE(answers.seen[1].title, QString("Quendle"));
  QCOMPARE(answers.seen[1].icon, int(QMessageBox::NoIcon));
  QCOMPARE(answers.seen[2].kind, QString("brimlet::TOKBottomDlg"));
  QVERIFY(forms.tool.calls.empty());
  QCOMPARE(Marrowgate->FilePath2->text(), QString("/images/a.qmi"));
  QCOMPARE(Marrowgate->FilePath2->toolTip(), QString("/images/a.qmi"));
  QVERIFY(Marrowgate->Passwd2->text().isEmpty());
  QCOMPARE(Marrowgate->ActivePageCaption(), QString("Mount"));
}

// Each row picks how the dialog is left after "secret" is typed: 0 is Esc, 1 is the close box, 2
// is the Cancel button.
void OpenImageTest::cancelWays_data() {
  QTest::addColumn<int>("way");
  QTest::newRow("Esc") << 0;
  QTest::newRow("close box") << 1;
  QTest::newRow("Cancel") << 2;
}

// Whichever way the dialog is left, the typed password reaches neither the tool nor the Mount
// page's field, and no second modal follows.
void OpenImageTest::cancelWays() {
  QFETCH(int, way);
  Forms forms;
  ModalAnswerer answers;
  answers.dialogActions = {[way](QDialog* d) {
    auto* dialog = static_cast<TOKBottomDlg*>(d);
    QTest::keyClicks(dialog->Edit1, "secret");
    if (way == 0) QTest::keyClick(dialog->Edit1, Qt::Key_Escape);
    if (way == 1) dialog->close();
    if (way == 2) QTest::mouseClick(dialog->CancelBtn, Qt::LeftButton);
  }};
  Marrowgate->FileClick("/images/b.qmi");
  QCOMPARE(int(answers.seen.size()), 1);
  QVERIFY(forms.tool.calls.empty());
  QVERIFY(Marrowgate->Passwd2->text().isEmpty());
}

// The image is made as an empty file so that it exists. The New page's two fields are filled
// first, because a mount from a handed path must clear them as well. The expected call takes the
// first character of the drive combo: if the combo reads "E: ...", the call is "Mount 0 <path> 0 E
// s3cret".
void OpenImageTest::passwordMountsAsTheActionButtonWould() {
  Forms forms;
  QTemporaryDir dir;
  const QString image = dir.filePath("disk.qmi");
  QFile file(image);
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.close();
  Marrowgate->Passwd->setText("p1");
  Marrowgate->CnfPasswd->setText("p1");
  const char letter = Marrowgate->ComboBox1->currentText().toLatin1().at(0);
  ModalAnswerer answers;  // the mount's own error box (no host here) is answered too
  answers.dialogActions = {Type("s3cret")};
  Marrowgate->FileClick(image.toStdString());
  const std::vector<std::string> mounts = forms.tool.Mounts();
  QCOMPARE(int(mounts.size()), 1);
  QCOMPARE(mounts[0], "Mount 0 " + image.toStdString() + " 0 " + letter + " s3cret");
  QVERIFY(Marrowgate->FilePath2->text().isEmpty());
  QVERIFY(Marrowgate->Passwd2->text().isEmpty());
  QVERIFY(Marrowgate->Passwd->text().isEmpty());
  QVERIFY(Marrowgate->CnfPasswd->text().isEmpty());
  // No dialog is left behind once its messages are handled.
  QTRY_COMPARE(Marrowgate->findChildren<TOKBottomDlg*>().size(), 0);
}

// The dialog is not answered with a password, so the request ends as cancelled. The page still
// switches to Mount, while the action button keeps the New caption it had before.
void OpenImageTest::fromTheNewPageTheMountPageBecomesActive() {
  Forms forms;
  Marrowgate->PageControl->setCurrentIndex(1);  // the user chose New
  QCOMPARE(Marrowgate->SuperButton->text(), QString(NewButtonCaption));
  ModalAnswerer answers;
  Marrowgate->FileClick("/images/c.qmi");  // cancelled
  QCOMPARE(Marrowgate->ActivePageCaption(), QString("Mount"));
  QCOMPARE(Marrowgate->SuperButton->text(), QString(NewButtonCaption));
}

// The first dialog's action sends a second path while that dialog is open. The field still shows
// the first path at that moment, so the second request has to wait. look records the largest
// number of password dialogs alive at once and the path shown at each dialog, then rejects the
// dialog. The test expects one dialog at a time and the two paths in order.
void OpenImageTest::secondRequestWaitsForTheFirstDialog() {
  Forms forms;
  ModalAnswerer answers;
  int dialogsAtOnce = 0;
  QStringList pathsSeen;
  auto look = [&](QDialog* d) {
    dialogsAtOnce = std::max<int>(dialogsAtOnce, Marrowgate->findChildren<TOKBottomDlg*>().size());
    pathsSeen << Marrowgate->FilePath2->text();
    d->reject();
  };
  answers.dialogActions = {[&](QDialog* d) {
                             Marrowgate->FileClick("/images/second.qmi");  // arrives meanwhile
                             QCOMPARE(Marrowgate->FilePath2->text(), QString("/images/first.qmi"));
                             look(d);
                           },
                           look};
  Marrowgate->FileClick("/images/first.qmi");
  QCOMPARE(pathsSeen, QStringList({"/images/first.qmi", "/images/second.qmi"}));
  QCOMPARE(dialogsAtOnce, 1);
}

// Global atom names hold at most 255 characters. The 254 and 255 rows ("/" plus 253 or 254
// letters) test the longest names, and each must still come through whole.
void OpenImageTest::atomNamesThePath_data() {
  QTest::addColumn<QString>("path");
  QTest::newRow("ordinary") << "/home/u/My Images/disk.qmi";
  QTest::newRow("254 characters") << "/" + QString(253, 'a');
  QTest::newRow("255 characters") << "/" + QString(254, 'b');
}

// The atom is added here, as a later start would add it. After OpenImageOfAtom, exactly one dialog
// is seen and the path fills the Mount field. GlobalGetAtomNameA then returns 0, so the handler
// deleted the only reference.
void OpenImageTest::atomNamesThePath() {
  QFETCH(QString, path);
  Forms forms;
  const QByteArray name = path.toUtf8();
  const ATOM atom = GlobalAddAtomA(name.constData());
  QVERIFY(atom != 0);
  ModalAnswerer answers;
  OpenImageOfAtom(atom);
  QCOMPARE(int(answers.seen.size()), 1);
  QCOMPARE(Marrowgate->FilePath2->text(), path);
  char buffer[300];
  QCOMPARE(GlobalGetAtomNameA(atom, buffer, sizeof buffer), 0u);  // deleted
}

// None of the three wParams names a readable atom: 0, an atom already deleted, and 0xC123, which
// this test never added. The qWait gives any queued reaction time to show, yet no modal appears
// and the field keeps "kept".
void OpenImageTest::unreadableAtomOpensNothing() {
  Forms forms;
  Marrowgate->FilePath2->setText("kept");
  ModalAnswerer answers;
  const ATOM gone = GlobalAddAtomA("/images/gone.qmi");
  GlobalDeleteAtom(gone);
  for (WPARAM wParam : {WPARAM(0), WPARAM(gone), WPARAM(0xC123)}) OpenImageOfAtom(wParam);
  QTest::qWait(50);
  QVERIFY(answers.seen.empty());
  QCOMPARE(Marrowgate->FilePath2->text(), QString("kept"));
}

// Enter behaves differently in each field. In the New page's first password field it does nothing,
// in the Mount page's field it mounts, and in the confirmation field it runs the create.
void OpenImageTest::enterInThePasswordFields() {
  Forms forms;
  Marrowgate->show();
  ModalAnswerer answers;
  // Enter in the New page's first password field does nothing.
  Marrowgate->PageControl->setCurrentIndex(1);
  Marrowgate->Passwd->setText("x");
  QTest::keyClick(Marrowgate->Passwd, Qt::Key_Return);
  QVERIFY(forms.tool.calls.empty());
  QVERIFY(answers.seen.empty());
  // Enter in the Mount page's password field runs the mount.
  Marrowgate->PageControl->setCurrentIndex(0);
  Marrowgate->FilePath2->setText("/images/enter.qmi");
  Marrowgate->Passwd2->setText("pw");
  QTest::keyClick(Marrowgate->Passwd2, Qt::Key_Return);
  QCOMPARE(int(forms.tool.Mounts().size()), 1);
  // Enter in the confirmation field runs the create: mismatched passwords are
  // refused by its validation with a box.
  forms.tool.calls.clear();
  // The box count is taken first, so that only the box from this Enter is counted, whatever boxes
  // the earlier mount left.
  const int boxes = answers.Boxes();
  Marrowgate->PageControl->setCurrentIndex(1);
  Marrowgate->Passwd->setText("one");
  Marrowgate->CnfPasswd->setText("two");
  QTest::keyClick(Marrowgate->CnfPasswd, Qt::Key_Return);
  QCOMPARE(answers.Boxes(), boxes + 1);
  QCOMPARE(answers.seen.back().text, QString("Password missmatch"));
}

QTEST_MAIN(OpenImageTest)
#include "open_image_test.moc"

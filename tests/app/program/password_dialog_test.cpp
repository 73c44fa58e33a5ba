// The password dialog: its texts, and how each way of leaving it ends the modal loop.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <functional>

#include "OKBottomDlg.h"

using namespace brimlet;

class PasswordDialogTest : public QObject {
  Q_OBJECT

 private slots:
  void form();
  void endings_data();
  void endings();
};

// The dialog is built with an owner and checked against its fixed form: title, label, a masked
// empty field, OK as the only default button, a size of 234 by 125, the stays-on-top flag, the
// owner as parent, and an icon.
void PasswordDialogTest::form() {
  QWidget owner;
  TOKBottomDlg dialog(&owner);
  QCOMPARE(dialog.windowTitle(), QString("Disk password"));
  QCOMPARE(dialog.Label1->text(), QString("Disk password : "));
  QCOMPARE(dialog.Edit1->echoMode(), QLineEdit::Password);
  QVERIFY(dialog.Edit1->text().isEmpty());
  QVERIFY(dialog.OKBtn->isDefault());
  QVERIFY(!dialog.CancelBtn->isDefault());
  QCOMPARE(dialog.size(), QSize(234, 125));
  QVERIFY(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
  QCOMPARE(dialog.parent(), &owner);
  QVERIFY(!dialog.windowIcon().isNull());
}

using Action = std::function<void(TOKBottomDlg&)>;
// The std::function type is registered so that a QTest data column can carry each row's action.
Q_DECLARE_METATYPE(Action)

void PasswordDialogTest::endings_data() {
  QTest::addColumn<Action>("action");
  QTest::addColumn<int>("result");
  QTest::addColumn<QString>("typed");
  QTest::newRow("Enter in the field is OK") << Action([](TOKBottomDlg& d) {
    QTest::keyClicks(d.Edit1, "secret");
    QTest::keyClick(d.Edit1, Qt::Key_Return);
  }) << mrOk << "secret";
  QTest::newRow("keypad Enter is OK")
      << Action([](TOKBottomDlg& d) { QTest::keyClick(d.Edit1, Qt::Key_Enter); }) << mrOk << "";
  QTest::newRow("OK button") << Action([](TOKBottomDlg& d) {
    QTest::mouseClick(d.OKBtn, Qt::LeftButton);
  }) << mrOk << "";
  QTest::newRow("Cancel button") << Action([](TOKBottomDlg& d) {
    QTest::keyClicks(d.Edit1, "x");
    QTest::mouseClick(d.CancelBtn, Qt::LeftButton);
  }) << mrCancel << "x";
  QTest::newRow("Esc") << Action([](TOKBottomDlg& d) { QTest::keyClick(d.Edit1, Qt::Key_Escape); })
                       << mrCancel << "";
  QTest::newRow("close box") << Action([](TOKBottomDlg& d) { d.close(); }) << mrCancel << "";
}

void PasswordDialogTest::endings() {
  QFETCH(Action, action);
  QFETCH(int, result);
  QFETCH(QString, typed);
  QWidget owner;
  TOKBottomDlg dialog(&owner);
  bool acted = false;
  // The zero-delay timer runs the action only once ShowModal's loop has started and shown the
  // dialog. The action first checks that the dialog is visible and modal.
  QTimer::singleShot(0, &dialog, [&] {
    QVERIFY(dialog.isVisible());
    QVERIFY(dialog.isModal());
    action(dialog);
    acted = true;
  });
  QTimer watchdog;  // a dialog left open fails the row rather than hanging the test
  watchdog.setSingleShot(true);
  // If the dialog is still open after five seconds, done(-1) makes ShowModal return -1. That
  // matches no row's result, so the row fails.
  connect(&watchdog, &QTimer::timeout, &dialog, [&] { dialog.done(-1); });
  watchdog.start(5000);
  // ShowModal must return the row's result. Edit1 keeps whatever was typed even when the dialog
  // was cancelled, for example "x" in the Cancel row.
  QCOMPARE(dialog.ShowModal(), result);
  QVERIFY(acted);
  QCOMPARE(dialog.Edit1->text(), typed);
  QVERIFY(!dialog.isVisible());
}

QTEST_MAIN(PasswordDialogTest)
#include "password_dialog_test.moc"

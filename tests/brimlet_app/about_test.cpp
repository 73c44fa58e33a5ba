// The About box: its three centred lines, its links and what a click hands to the
// shell, and that it is shown without blocking the main window.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextEdit>
#include <QtTest>

#include "TAbout.h"

using namespace brimlet;

// QtTest runs the private slots in order, initTestCase first, and each _data slot supplies rows to
// the slot of the same name.
class AboutTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void memoHasThreeCentredLines();
  void linksShowTheAddresses();
  void linksDoNotOverlap();
  void clickHandsTheHintToTheShell_data();
  void clickHandsTheHintToTheShell();
  void okHidesAndTheSameBoxComesBack();

 private:
  QTemporaryDir fakeBin_;
  QString record_;
};

// The desktop's handler is replaced by a script that writes down its argument.
void AboutTest::initTestCase() {
  QVERIFY(fakeBin_.isValid());
  record_ = fakeBin_.filePath("opened.txt");
  QFile script(fakeBin_.filePath("xdg-open"));
  QVERIFY(script.open(QIODevice::WriteOnly));
  // The single quotes around record_ keep a path with blanks as one word for the shell.
  script.write(QString("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '%1'\n").arg(record_).toUtf8());
  script.close();
  script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  qputenv("PATH", fakeBin_.path().toUtf8() + ":" + qgetenv("PATH"));
}

void AboutTest::memoHasThreeCentredLines() {
  TAbout about;
  QTextDocument* text = about.Memo1->document();
  QCOMPARE(text->blockCount(), 3);
  QStringList expected = {AboutFirstLine, "1.1.0", AboutThirdLine};
  QTextBlock block = text->firstBlock();
  for (const QString& line : expected) {
    QCOMPARE(block.text(), line);
    // Only horizontal alignment is compared, so a vertical flag in the format does not matter.
    QCOMPARE(block.blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
    block = block.next();
  }
  QVERIFY(about.Memo1->isReadOnly());
  // Typing changes nothing.
  about.show();
  // Keys go to the shown memo, which, being read-only, keeps its text.
  QTest::keyClicks(about.Memo1, "xyz");
  QCOMPARE(about.Memo1->toPlainText(),
           QString("%1\n1.1.0\n%2").arg(AboutFirstLine, AboutThirdLine));
}

void AboutTest::linksShowTheAddresses() {
  TAbout about;
  QCOMPARE(about.Label1->text(), QString(WebSiteAddress));
  // Hint holds the target handed to the shell, which for the mail link adds "mailto:".
  QCOMPARE(about.Label1->Hint, QString(WebSiteAddress));
  QCOMPARE(about.Label2->text(), QString(SupportMailAddress));
  QCOMPARE(about.Label2->Hint, "mailto:" + QString(SupportMailAddress));
  QCOMPARE(about.Label2->cursor().shape(), Qt::PointingHandCursor);
  QVERIFY(about.Label1->font().underline());
  // An empty address would let the comparisons above pass without testing anything.
  QVERIFY(!QString(SupportMailAddress).isEmpty());
}

// Each link fully inside the box and clear of the other and of the OK button.
void AboutTest::linksDoNotOverlap() {
  TAbout about;
  // Geometry is read after show so that the layout has been applied.
  about.show();
  QRect box = about.rect();
  QRect one = about.Label1->geometry();
  QRect two = about.Label2->geometry();
  QRect ok = about.OK->geometry();
  QVERIFY2(box.contains(one), qPrintable(QString("web link %1 wide").arg(one.width())));
  QVERIFY(box.contains(two));
  QVERIFY(box.contains(ok));
  QVERIFY(!one.intersects(two));
  QVERIFY(!one.intersects(ok));
  QVERIFY(!two.intersects(ok));
  QVERIFY(!about.Memo1->geometry().intersects(one));
}

void AboutTest::clickHandsTheHintToTheShell_data() {
  QTest::addColumn<int>("label");
  QTest::addColumn<QString>("target");
  QTest::newRow("web address") << 1 << QString(WebSiteAddress);
  QTest::newRow("support address") << 2 << "mailto:" + QString(SupportMailAddress);
}

void AboutTest::clickHandsTheHintToTheShell() {
  QFETCH(int, label);
  QFETCH(QString, target);
  // Removed first so that each row sees only its own click.
  QFile::remove(record_);
  TAbout about;
  about.show();
  QTest::mouseClick(label == 1 ? about.Label1 : about.Label2, Qt::LeftButton);
  // The handler runs in a separate process, hence the waits: first for the file, then for its
  // content, since the file may exist before the line is written.
  QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record_), 10000);
  QFile opened(record_);
  QTRY_VERIFY_WITH_TIMEOUT(opened.open(QIODevice::ReadOnly) && opened.size() > 0, 10000);
  // trimmed drops the newline that printf adds.
  QCOMPARE(QString::fromUtf8(opened.readAll()).trimmed(), target);
}

void AboutTest::okHidesAndTheSameBoxComesBack() {
  QWidget mainWindow;
  mainWindow.show();
  TAbout about;
  about.show();
  // The box must not be modal: no modal widget is active and the main window stays enabled.
  QVERIFY(!about.isModal());
  QCOMPARE(QApplication::activeModalWidget(), nullptr);
  QVERIFY(mainWindow.isEnabled());
  QTest::mouseClick(about.OK, Qt::LeftButton);
  QVERIFY(!about.isVisible());
  // The same object shows again, with its text and links unchanged.
  about.show();
  QVERIFY(about.isVisible());
  QCOMPARE(about.Memo1->document()->blockCount(), 3);
  QCOMPARE(about.Label1->text(), QString(WebSiteAddress));
  about.close();  // the close box hides it as OK does
  QVERIFY(!about.isVisible());
}

QTEST_MAIN(AboutTest)
#include "about_test.moc"

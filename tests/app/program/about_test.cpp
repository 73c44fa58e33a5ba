// The About box: its three centred lines, its designed places whatever the
// addresses, its links and what a click hands to the shell, and that it is shown
// without blocking the main window.
#include <windows.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextEdit>
#include <QtTest>
#include <vector>

#include "TAbout.h"
#include "vcl/Application.h"

using namespace brimlet;

// The test is linked with --wrap=ShellExecuteA: each call's owner window is
// written down before the layer's own ShellExecuteA runs.
extern "C" HINSTANCE __real_ShellExecuteA(HWND, LPCSTR, LPCSTR, LPCSTR, LPCSTR, INT);
static std::vector<HWND> shellOwners;
extern "C" HINSTANCE __wrap_ShellExecuteA(HWND hwnd, LPCSTR operation, LPCSTR file,
                                          LPCSTR parameters, LPCSTR directory, INT show) {
  shellOwners.push_back(hwnd);
  return __real_ShellExecuteA(hwnd, operation, file, parameters, directory, show);
}

class AboutTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void memoHasThreeCentredLines();
  void linksShowTheAddresses();
  void linksDoNotOverlap();
  void designedPlaces_data();
  void designedPlaces();
  void webLinkOpensThePageBesideTheProgram();
  void clickHandsTheHintToTheShell_data();
  void clickHandsTheHintToTheShell();
  void okHidesAndTheSameBoxComesBack();
  void programsAreNotOpenedAsDocuments();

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
    QCOMPARE(block.blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
    block = block.next();
  }
  QVERIFY(about.Memo1->isReadOnly());
  // Typing changes nothing.
  about.show();
  QTest::keyClicks(about.Memo1, "xyz");
  QCOMPARE(about.Memo1->toPlainText(),
           QString("%1\n1.1.0\n%2").arg(AboutFirstLine, AboutThirdLine));
}

void AboutTest::linksShowTheAddresses() {
  TAbout about;
  QCOMPARE(about.Label1->text(), WebSiteAddress());
  QCOMPARE(about.Label1->Hint, WebSiteAddress());
  QCOMPARE(about.Label2->text(), QString(SupportMailAddress));
  QCOMPARE(about.Label2->Hint, "mailto:" + QString(SupportMailAddress));
  QCOMPARE(about.Label2->cursor().shape(), Qt::PointingHandCursor);
  QVERIFY(about.Label1->font().underline());
  QVERIFY(!QString(SupportMailAddress).isEmpty());
}

// Each link fully inside the box and clear of the other and of the OK button.
void AboutTest::linksDoNotOverlap() {
  TAbout about;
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

// Whatever the addresses, the box keeps its designed size and places; a caption
// too wide for its place is shown shortened in the middle, its caption and its
// link target stay whole.
void AboutTest::designedPlaces_data() {
  QTest::addColumn<QString>("web");  // both empty: the box's own addresses
  QTest::addColumn<QString>("support");
  QTest::addColumn<int>("shortened");  // 1: the web link, 2: the support link; -1: not known
  const QString longWeb = "https://downloads.example.org/" + QString(60, 'w') + "/brimlet.html";
  const QString longMail = QString(40, 'm') + "@support.example.org";
  QTest::newRow("the box's own") << QString() << QString() << -1;
  QTest::newRow("short") << "https://q.example"
                         << "a@q.example" << 0;
  QTest::newRow("long web address") << longWeb << "a@q.example" << 1;
  QTest::newRow("long support address") << "https://q.example" << longMail << 2;
  QTest::newRow("both long") << longWeb << longMail << 3;
}

void AboutTest::designedPlaces() {
  QFETCH(QString, web);
  QFETCH(QString, support);
  QFETCH(int, shortened);
  TAbout about;
  if (!web.isEmpty()) {
    about.Label1->SetLink(web, web);
    about.Label2->SetLink(support, "mailto:" + support);
  } else {
    web = WebSiteAddress();
    support = SupportMailAddress;
  }
  about.show();
  QVERIFY(QTest::qWaitForWindowExposed(&about));
  QCOMPARE(about.size(), QSize(337, 161));
  QCOMPARE(about.Label1->pos(), QPoint(48, 104));
  QCOMPARE(about.Label2->pos(), QPoint(179, 104));
  QCOMPARE(about.OK->geometry(), QRect(64, 128, 75, 25));
  QCOMPARE(about.Label1->text(), web);
  QCOMPARE(about.Label1->Hint, web);
  QCOMPARE(about.Label2->text(), support);
  QCOMPARE(about.Label2->Hint, "mailto:" + support);
  // Clear of each other, of the memo and of OK, inside the box.
  const QRect one = about.Label1->geometry(), two = about.Label2->geometry();
  QVERIFY2(one.right() < two.left(), qPrintable(QString("web link %1 wide").arg(one.width())));
  QVERIFY(about.rect().contains(two));
  for (const QRect& link : {one, two}) {
    QVERIFY(!link.intersects(about.OK->geometry()));
    QVERIFY(!link.intersects(about.Memo1->geometry()));
  }
  const QList<TLinkLabel*> links = {about.Label1, about.Label2};
  for (int i = 0; i < 2; ++i) {
    const TLinkLabel* link = links[i];
    const QString caption = link->text();
    const QString shown = link->ShownText();
    QVERIFY2(link->fontMetrics().horizontalAdvance(shown) <= link->contentsRect().width(),
             qPrintable(shown));
    if (shortened >= 0) QCOMPARE(shown != caption, bool(shortened & (1 << i)));
    if (shown != caption) {
      // Shortened in the middle: both ends still there.
      QVERIFY2(shown.contains(QChar(0x2026)), qPrintable(shown));
      QVERIFY2(shown.startsWith(caption.left(3)) && shown.endsWith(caption.right(3)),
               qPrintable(shown));
    }
  }
}

// Without a configured web address the link opens the help beside the running
// program: for a program of the build tree, the build tree's help.
void AboutTest::webLinkOpensThePageBesideTheProgram() {
  TAbout about;
  const QString target = about.Label1->Hint;
  if (!target.startsWith("file://")) QSKIP(qPrintable("the build names the web address " + target));
  const QString path = target.mid(7);
  QCOMPARE(path, QCoreApplication::applicationDirPath() + "/help.html");
  QFile page(path);
  QVERIFY2(page.open(QIODevice::ReadOnly), qPrintable(path));
  QVERIFY(page.readAll().contains("<title>Brimlet Help</title>"));
  QCOMPARE(about.Label1->text(), target);
}

void AboutTest::clickHandsTheHintToTheShell_data() {
  QTest::addColumn<int>("label");
  QTest::addColumn<QString>("hint");  // empty: the box's own
  QTest::addColumn<QString>("target");
  QTest::newRow("support address") << 2 << QString() << "mailto:" + QString(SupportMailAddress);
  QTest::newRow("web address") << 1 << "https://example.org/brimlet"
                               << "https://example.org/brimlet";
  QTest::newRow("installed help as a local file") << 1 << "local"
                                                  << "local";
  // The box's own: the shell hands on only an address that it can open.
  QTest::newRow("the box's own web address") << 1 << QString() << WebSiteAddress();
}

// The web address defaults to the installed help, which a test cannot count on:
// a local page of the test's own stands in for it.
void AboutTest::clickHandsTheHintToTheShell() {
  QFETCH(int, label);
  QFETCH(QString, hint);
  QFETCH(QString, target);
  if (hint == "local") {
    QFile page(fakeBin_.filePath("help.html"));
    QVERIFY(page.open(QIODevice::WriteOnly));
    page.write("<html></html>");
    page.close();
    hint = target = "file://" + page.fileName();
  }
  QFile::remove(record_);
  shellOwners.clear();
  TAbout about;
  about.show();
  if (!hint.isEmpty()) (label == 1 ? about.Label1 : about.Label2)->Hint = hint;
  QTest::mouseClick(label == 1 ? about.Label1 : about.Label2, Qt::LeftButton);
  auto opened = [this] {
    QFile file(record_);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  };
  QTRY_VERIFY_WITH_TIMEOUT(opened().endsWith('\n'), 10000);
  QCOMPARE(opened().trimmed(), target);
  // Owned by the application's window, not by no window at all.
  QCOMPARE(shellOwners.size(), size_t(1));
  QVERIFY(shellOwners[0] != nullptr);
  QCOMPARE(shellOwners[0], halvern::vcl::Application()->Handle());
}

void AboutTest::okHidesAndTheSameBoxComesBack() {
  QWidget mainWindow;
  mainWindow.show();
  TAbout about;
  about.show();
  QVERIFY(!about.isModal());
  QCOMPARE(QApplication::activeModalWidget(), nullptr);
  QVERIFY(mainWindow.isEnabled());
  QTest::mouseClick(about.OK, Qt::LeftButton);
  QVERIFY(!about.isVisible());
  about.show();
  QVERIFY(about.isVisible());
  QCOMPARE(about.Memo1->document()->blockCount(), 3);
  QCOMPARE(about.Label1->text(), WebSiteAddress());
  about.close();  // the close box hides it as OK does
  QVERIFY(!about.isVisible());
}

// A local address is opened only as a document: an executable file is refused.
void AboutTest::programsAreNotOpenedAsDocuments() {
  const QString program = fakeBin_.filePath("xdg-open");
  const QByteArray address = ("file://" + program).toUtf8();
  QFile::remove(record_);
  HINSTANCE result =
      ShellExecuteA(nullptr, "open", address.constData(), nullptr, nullptr, SW_SHOWNORMAL);
  QCOMPARE(reinterpret_cast<INT_PTR>(result), INT_PTR(SE_ERR_NOASSOC));
  const QByteArray missing = ("file://" + fakeBin_.filePath("missing.html")).toUtf8();
  result = ShellExecuteA(nullptr, "open", missing.constData(), nullptr, nullptr, SW_SHOWNORMAL);
  QCOMPARE(reinterpret_cast<INT_PTR>(result), INT_PTR(SE_ERR_NOASSOC));
  QTest::qWait(200);
  QVERIFY(!QFile::exists(record_));
}

QTEST_MAIN(AboutTest)
#include "about_test.moc"

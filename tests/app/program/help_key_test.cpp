// The main window's help: F1, wherever the focus is in the window, asks the
// help for the window's topic once; Help > Help asks for Help Topics. Each call
// goes on to the layer, whose help window then shows what was asked for.
#include <QTextBlock>
#include <QTextBrowser>
#include <vector>

#include "form_fixture.h"
#include "halvern/win32ui.h"

using namespace brimlet;
using namespace brimlet::test;

// The test is linked with --wrap=WinHelpA: each call is written down before the
// layer's own WinHelpA runs.
struct HelpCall {
  HWND window;
  std::string file;
  UINT command;
  ULONG_PTR data;
};
static std::vector<HelpCall> helpCalls;
extern "C" BOOL __real_WinHelpA(HWND, LPCSTR, UINT, ULONG_PTR);
extern "C" BOOL __wrap_WinHelpA(HWND window, LPCSTR file, UINT command, ULONG_PTR data) {
  helpCalls.push_back({window, file != nullptr ? file : "", command, data});
  return __real_WinHelpA(window, file, command, data);
}

class HelpKeyTest : public QObject {
  Q_OBJECT

 private slots:
  void f1OpensTheWindowsTopic_data();
  void f1OpensTheWindowsTopic();
  void helpMenuOpensHelpTopics();

 private:
  static void CloseHelp() {
    if (QWidget* help = halvern::win32ui::HelpWindow()) help->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
};

void HelpKeyTest::f1OpensTheWindowsTopic_data() {
  QTest::addColumn<int>("page");
  QTest::addColumn<QString>("control");  // the control with the focus; empty: the window itself
  QTest::newRow("Mount page, drive letter") << 0 << "ComboBox1";
  QTest::newRow("Mount page, password") << 0 << "Passwd2";
  QTest::newRow("New page, size") << 1 << "SizeMb";
  QTest::newRow("New page, browse button") << 1 << "OpenLocation";
  QTest::newRow("a disk's page") << 2 << "diskE";
  QTest::newRow("the action button") << 0 << "SuperButton";
  QTest::newRow("the pages' tabs") << 1 << "qt_tabwidget_tabbar";
  QTest::newRow("no control") << 0 << "";
}

void HelpKeyTest::f1OpensTheWindowsTopic() {
  QFETCH(int, page);
  QFETCH(QString, control);
  Forms forms;
  forms.AddDisk(0, 'E');
  Marrowgate->show();
  Marrowgate->PageControl->setCurrentIndex(page);
  Marrowgate->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(Marrowgate));
  QWidget* target = Marrowgate;
  if (!control.isEmpty()) {
    target = Marrowgate->findChild<QWidget*>(control);
    QVERIFY(target != nullptr);
    target->setFocusPolicy(Qt::StrongFocus);
    target->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), target);
  }
  helpCalls.clear();
  QTest::keyClick(target, Qt::Key_F1);
  QCOMPARE(helpCalls.size(), size_t(1));
  QCOMPARE(helpCalls[0].window, Marrowgate->Handle());
  QCOMPARE(helpCalls[0].file, std::string("help.hlp"));
  QCOMPARE(helpCalls[0].command, UINT(HELP_CONTEXT));
  QCOMPARE(helpCalls[0].data, ULONG_PTR(1));
  // The help window shows the main window's topic.
  QWidget* help = halvern::win32ui::HelpWindow();
  QVERIFY(help != nullptr && help->isVisible());
  QTextBrowser* browser = halvern::win32ui::HelpBrowser();
  QCOMPARE(browser->source().fragment(), QString("context-1"));
  QCOMPARE(browser->cursorForPosition(QPoint(browser->viewport()->width() / 2, 10)).block().text(),
           QString("The main window"));
  CloseHelp();
}

void HelpKeyTest::helpMenuOpensHelpTopics() {
  Forms forms;
  Marrowgate->show();
  helpCalls.clear();
  Marrowgate->Help1->trigger();
  QCOMPARE(helpCalls.size(), size_t(1));
  QCOMPARE(helpCalls[0].window, Marrowgate->Handle());
  QCOMPARE(helpCalls[0].file, std::string("help.hlp"));
  QCOMPARE(helpCalls[0].command, UINT(HELP_FINDER));
  QCOMPARE(helpCalls[0].data, ULONG_PTR(0));
  QVERIFY(halvern::win32ui::HelpWindow() != nullptr);
  QCOMPARE(halvern::win32ui::HelpWindow()->windowTitle(), QString("Help Topics: Brimlet Help"));
  CloseHelp();
}

QTEST_MAIN(HelpKeyTest)
#include "help_key_test.moc"

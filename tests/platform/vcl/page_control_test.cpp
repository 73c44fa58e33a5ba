// The page control: which page is active after a page goes, whichever page it
// is and however it goes (freed, or removed), and when OnChange comes.
#include "vcl/PageControl.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTabBar>
#include <QtTest>

using halvern::vcl::TPageControl;

class PageControlTest : public QObject {
  Q_OBJECT

 private slots:
  void pageThatGoes_data();
  void pageThatGoes();
  void lastPageThatGoesLeavesNoActivePage();
  void onChangeOnlyForTheUsersChoice();
};

namespace {

// Five pages "A" to "E", shown, with the given one active.
struct Pages {
  explicit Pages(int active) {
    for (const char* caption : {"A", "B", "C", "D", "E"}) {
      auto* page = new QWidget;
      page->setObjectName(caption);
      control.addTab(page, caption);
    }
    control.resize(300, 200);
    control.show();
    control.SetActivePageIndex(active);
  }
  QStringList Captions() const {
    QStringList captions;
    for (int i = 0; i < control.count(); ++i) captions << control.tabText(i);
    return captions;
  }
  TPageControl control;
};

}  // namespace

void PageControlTest::pageThatGoes_data() {
  QTest::addColumn<int>("active");
  QTest::addColumn<int>("goes");
  QTest::addColumn<QString>("activeAfter");
  // The active page goes: the page after it, or the first after the last one.
  QTest::newRow("the last page, active") << 4 << 4 << "A";
  QTest::newRow("a middle page, active") << 2 << 2 << "D";
  QTest::newRow("the first page, active") << 0 << 0 << "B";
  QTest::newRow("the page before the last, active") << 3 << 3 << "E";
  // Another page goes: the active page stays.
  QTest::newRow("the last page, another active") << 1 << 4 << "B";
  QTest::newRow("a middle page, a later one active") << 4 << 2 << "E";
  QTest::newRow("a middle page, an earlier one active") << 1 << 3 << "B";
  QTest::newRow("the first page, another active") << 2 << 0 << "C";
}

void PageControlTest::pageThatGoes() {
  QFETCH(int, active);
  QFETCH(int, goes);
  QFETCH(QString, activeAfter);
  for (const bool freed : {true, false}) {
    const QString way = freed ? "freed" : "removed";
    Pages pages(active);
    QSignalSpy changes(&pages.control, &TPageControl::Change);
    const QString gone = pages.control.tabText(goes);
    QPointer<QWidget> page = pages.control.widget(goes);
    if (freed)
      delete page;
    else
      pages.control.removeTab(goes);
    QCOMPARE(pages.control.count(), 4);
    QVERIFY2(!pages.Captions().contains(gone), qPrintable(way));
    QVERIFY2(pages.control.tabText(pages.control.currentIndex()) == activeAfter,
             qPrintable(way + ": " + pages.control.tabText(pages.control.currentIndex())));
    // The page shown is the active one.
    QCOMPARE(pages.control.currentWidget()->objectName(), activeAfter);
    QVERIFY(pages.control.currentWidget()->isVisible());
    QVERIFY2(changes.isEmpty(), qPrintable(way + ": OnChange for the page control's own choice"));
    if (!freed) delete page;
  }
}

void PageControlTest::lastPageThatGoesLeavesNoActivePage() {
  TPageControl control;
  auto* page = new QWidget;
  control.addTab(page, "A");
  control.show();
  QCOMPARE(control.currentIndex(), 0);
  delete page;
  QCOMPARE(control.count(), 0);
  QCOMPARE(control.currentIndex(), -1);
  // A page added then is active, and the rule holds again.
  control.addTab(new QWidget, "B");
  control.addTab(new QWidget, "C");
  QCOMPARE(control.currentIndex(), 0);
  delete control.widget(0);
  QCOMPARE(control.tabText(control.currentIndex()), QString("C"));
}

// The user's choice of a page runs OnChange once; a choice in code, a page
// added before the active one and a page that goes run none.
void PageControlTest::onChangeOnlyForTheUsersChoice() {
  Pages pages(0);
  QSignalSpy changes(&pages.control, &TPageControl::Change);
  QTest::mouseClick(pages.control.tabBar(), Qt::LeftButton, {},
                    pages.control.tabBar()->tabRect(2).center());
  QCOMPARE(pages.control.currentIndex(), 2);
  QCOMPARE(changes.count(), 1);
  pages.control.setCurrentIndex(4);  // as the tab bar's keys do
  QCOMPARE(changes.count(), 2);
  pages.control.SetActivePageIndex(1);
  QCOMPARE(pages.control.currentIndex(), 1);
  pages.control.insertTab(0, new QWidget, "first");
  QCOMPARE(pages.control.tabText(pages.control.currentIndex()), QString("B"));
  delete pages.control.widget(0);
  delete pages.control.widget(1);  // the active "B"
  QCOMPARE(pages.control.tabText(pages.control.currentIndex()), QString("C"));
  QCOMPARE(changes.count(), 2);
  // The control's own bookkeeping follows: the user's next choice counts once.
  pages.control.setCurrentIndex(0);
  QCOMPARE(changes.count(), 3);
}

QTEST_MAIN(PageControlTest)
#include "page_control_test.moc"

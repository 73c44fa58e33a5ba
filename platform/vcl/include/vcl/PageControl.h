#pragma once
// The VCL's page control on a QTabWidget. Pages come and go as widgets: adding
// one (addTab) or freeing one (deleting it, or removeTab) is all it takes.
//
// When the active page goes, the page after it becomes active, or the first
// page when it was the last one; when another page goes, the active page stays.
// Qt would activate the page before the last one instead, so the choice is made
// here, once, for every way a page can go.
//
// OnChange (the Change signal) tells of a change of the active page that did not
// come from the program itself: not for SetActivePageIndex, nor for the page
// that becomes active when a page is added or goes.
#include <QTabWidget>

namespace halvern::vcl {

class TPageControl : public QTabWidget {
  Q_OBJECT
 public:
  explicit TPageControl(QWidget* parent = nullptr);

  // Makes a page active in code: no OnChange.
  void SetActivePageIndex(int index);

 signals:
  void Change();

 protected:
  void tabInserted(int index) override;
  void tabRemoved(int index) override;

 private:
  void CurrentChanged(int index);

  // The pages and the active page as last seen: while Qt adds or removes a
  // page, the count differs from pages_, and the active index it reports then
  // is not the page control's choice.
  int pages_ = 0;
  int active_ = -1;
  bool inCode_ = false;
};

}  // namespace halvern::vcl

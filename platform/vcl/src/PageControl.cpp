#include "vcl/PageControl.h"

namespace halvern::vcl {

TPageControl::TPageControl(QWidget* parent) : QTabWidget(parent) {
  connect(this, &QTabWidget::currentChanged, this, &TPageControl::CurrentChanged);
}

void TPageControl::SetActivePageIndex(int index) {
  const bool wasInCode = inCode_;
  inCode_ = true;
  setCurrentIndex(index);
  inCode_ = wasInCode;
}

void TPageControl::CurrentChanged(int index) {
  if (count() != pages_) return;  // a page is being added or removed
  active_ = index;
  if (!inCode_) emit Change();
}

void TPageControl::tabInserted(int index) {
  QTabWidget::tabInserted(index);
  pages_ = count();
  active_ = currentIndex();  // Qt keeps the active page, or makes the first one active
}

void TPageControl::tabRemoved(int index) {
  QTabWidget::tabRemoved(index);
  pages_ = count();
  if (index == active_ && pages_ > 0) SetActivePageIndex(index < pages_ ? index : 0);
  active_ = currentIndex();
}

}  // namespace halvern::vcl

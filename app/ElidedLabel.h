#pragma once
// A label that shows a text wider than itself shortened in its middle ("…"), so
// that both ends stay readable; text() keeps the whole text.
#include <QLabel>

namespace brimlet {

class ElidedLabel : public QLabel {
 public:
  using QLabel::QLabel;

  // The text as the label shows it: whole when it fits, else shortened in the middle.
  QString ShownText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace brimlet

#pragma once
// The About box: a hidden form, shown only when asked for.
#include <QWidget>

namespace brimlet {

class TAbout : public QWidget {
  Q_OBJECT
 public:
  explicit TAbout(QWidget* parent = nullptr);
};

extern TAbout* About;

}  // namespace brimlet

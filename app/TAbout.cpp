#include "TAbout.h"

namespace brimlet {

TAbout* About = nullptr;

TAbout::TAbout(QWidget* parent) : QWidget(parent, Qt::Dialog) {
  setObjectName("About");
  setWindowTitle("About");
}

}  // namespace brimlet

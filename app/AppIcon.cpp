#include "AppIcon.h"

// The resource lives in a static library, so it is registered by hand; outside any
// namespace, as the macro requires.
static void InitBrimletResources() { Q_INIT_RESOURCE(brimlet); }

namespace brimlet {

QIcon BrimletIcon() {
  static const QIcon icon = [] {
    InitBrimletResources();
    QIcon result;
    for (int size : {16, 32, 48, 64, 128, 256})
      result.addFile(QString(":/brimlet/brimlet-%1.png").arg(size), QSize(size, size));
    return result;
  }();
  return icon;
}

}  // namespace brimlet

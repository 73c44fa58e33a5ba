#pragma once
// The forms' fonts: the desktop's sans font in place of "MS Sans Serif", at the
// pixel height the forms name.
#include <QFont>
#include <QFontDatabase>

namespace brimlet {

inline QFont FormFont(int pixelHeight, bool bold = false) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setPixelSize(pixelHeight);
  font.setBold(bold);
  return font;
}

}  // namespace brimlet

#pragma once
// Password fields of the forms show each character as "*", not the desktop
// style's own mask character.
#include <QLineEdit>

namespace brimlet {

inline void ShowAsStars(QLineEdit* field) {
  field->setEchoMode(QLineEdit::Password);
  field->setStyleSheet("QLineEdit { lineedit-password-character: 42; }");
}

}  // namespace brimlet

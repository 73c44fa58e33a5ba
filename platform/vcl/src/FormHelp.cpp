#include "vcl/FormHelp.h"

#include <QKeySequence>
#include <QShortcut>
#include <QWidget>

#include "vcl/Application.h"

namespace halvern::vcl {

TFormHelp::TFormHelp(QWidget* form, HWND handle, const QString& helpFile, int helpContext)
    : QObject(form), HelpFile(helpFile), HelpContext(helpContext), handle_(handle) {
  setObjectName("FormHelp");
  // A shortcut of the whole window: the focused control does not have to pass
  // the key on.
  auto* key = new QShortcut(QKeySequence(Qt::Key_F1), form);
  key->setContext(Qt::WindowShortcut);
  connect(key, &QShortcut::activated, this, [this] {
    if (HelpContext != 0) Application()->HelpContext(HelpContext);
  });
}

TFormHelp* TFormHelp::Of(const QWidget* form) {
  return form == nullptr ? nullptr
                         : form->findChild<TFormHelp*>(QString(), Qt::FindDirectChildrenOnly);
}

}  // namespace halvern::vcl

#pragma once
// A form's help: its help file and help context, and F1 pressed anywhere in the
// form (whichever control has the focus), which asks the application for the
// help at the form's context. Lives as a child of its form.
#include <windows.h>

#include <QObject>
#include <QString>

class QWidget;

namespace halvern::vcl {

class TFormHelp : public QObject {
  Q_OBJECT
 public:
  // `handle` is the form's window handle: the owner of the help it asks for.
  TFormHelp(QWidget* form, HWND handle, const QString& helpFile, int helpContext);

  // The help of a form; null for a form without one.
  static TFormHelp* Of(const QWidget* form);

  HWND Handle() const { return handle_; }
  QString HelpFile;
  int HelpContext;

 private:
  HWND handle_;
};

}  // namespace halvern::vcl

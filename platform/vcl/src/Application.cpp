#include "vcl/Application.h"

#include <QApplication>
#include <QMessageBox>
#include <QWidget>

#include "vcl/FormHelp.h"

namespace halvern::vcl {

TApplication* TApplication::Instance() {
  static TApplication* application = new TApplication;
  return application;
}

TApplication::TApplication() : QObject(QCoreApplication::instance()) {
  QCoreApplication::instance()->installEventFilter(this);
}

void TApplication::SetTitle(const QString& title) {
  title_ = title;
  // Not the display name: Qt would append it to every window's caption, and
  // the main window is found by its exact caption.
  QCoreApplication::setApplicationName(title);
  if (window_) window_->SetCaption(title);
}

HWND TApplication::Handle() {
  if (!window_) window_ = std::make_unique<WindowHandle>(this, "TApplication", title_);
  return window_->handle();
}

bool TApplication::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == PostedMessageEvent::EventType() && onMessage_) {
    bool handled = false;
    onMessage_(static_cast<PostedMessageEvent*>(event)->msg(), handled);
    if (handled) return true;
  }
  return QObject::eventFilter(watched, event);
}

void TApplication::ProcessMessages() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void TApplication::Restore() {
  if (mainForm_ != nullptr && mainForm_->isVisible() && mainForm_->isMinimized())
    mainForm_->showNormal();
}

void TApplication::BringToFront() {
  if (mainForm_ == nullptr || !mainForm_->isVisible()) return;
  mainForm_->raise();
  mainForm_->activateWindow();
}

int TApplication::MessageBox(const QString& text, const QString& caption, UINT flags) {
  QMessageBox box(mainForm_ != nullptr && mainForm_->isVisible() ? mainForm_ : nullptr);
  box.setWindowTitle(caption);
  box.setText(text);
  switch (flags & 0xF0) {
    case MB_ICONERROR:
      box.setIcon(QMessageBox::Critical);
      break;
    case MB_ICONQUESTION:
      box.setIcon(QMessageBox::Question);
      break;
    case MB_ICONWARNING:
      box.setIcon(QMessageBox::Warning);
      break;
    case MB_ICONINFORMATION:
      box.setIcon(QMessageBox::Information);
      break;
    default:
      box.setIcon(QMessageBox::NoIcon);
      break;
  }
  if ((flags & 0x0F) == MB_OKCANCEL) {
    box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Cancel);
  } else {
    box.setStandardButtons(QMessageBox::Ok);
  }
  box.setWindowModality(Qt::ApplicationModal);
  // Closing the box without a button counts as its escape button.
  return box.exec() == QMessageBox::Ok ? IDOK : IDCANCEL;
}

bool TApplication::HelpCommand(UINT command, ULONG_PTR data) {
  const TFormHelp* help = TFormHelp::Of(QApplication::activeWindow());
  if (help == nullptr || help->HelpFile.isEmpty()) help = TFormHelp::Of(mainForm_);
  if (help == nullptr || help->HelpFile.isEmpty()) return false;
  const std::string file = AnsiOf(help->HelpFile);
  return WinHelpA(help->Handle(), file.c_str(), command, data) != FALSE;
}

bool TApplication::HelpContext(int context) {
  return HelpCommand(HELP_CONTEXT, static_cast<ULONG_PTR>(context));
}

QString TApplication::ExeName() const { return QCoreApplication::applicationFilePath(); }

}  // namespace halvern::vcl

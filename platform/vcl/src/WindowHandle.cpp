#include "vcl/WindowHandle.h"

#include <QCoreApplication>
#include <QPointer>

#include "halvern/window_table.h"

namespace halvern::vcl {

QEvent::Type PostedMessageEvent::EventType() {
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

WindowHandle::WindowHandle(QObject* form, const char* className, const QString& caption) {
  // The queue function runs on the posting thread; postEvent is thread-safe and
  // the table guarantees no call after the entry is gone (our destructor runs
  // before the form is freed).
  handle_ = halvern::windows::RegisterWindow(
      className, caption.toStdString(), [form, this](UINT message, WPARAM wParam, LPARAM lParam) {
        if (QCoreApplication::instance() == nullptr) return false;
        QCoreApplication::postEvent(form,
                                    new PostedMessageEvent({handle_, message, wParam, lParam}));
        return true;
      });
}

WindowHandle::~WindowHandle() { halvern::windows::UnregisterWindow(handle_); }

void WindowHandle::SetCaption(const QString& caption) {
  halvern::windows::SetWindowCaption(handle_, caption.toStdString());
}

}  // namespace halvern::vcl

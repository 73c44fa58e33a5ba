#pragma once
// A form's window handle: the form's entry in the layer's window table under
// its class name and caption, so that FindWindowA finds it and PostMessageA
// reaches it. A posted message arrives in the Qt event loop of the thread the
// form lives in as a PostedMessageEvent sent to the form.
#include <windows.h>

#include <QEvent>
#include <QObject>
#include <QString>

namespace halvern::vcl {

// One posted Win32 message, as the VCL's TMsg carries it.
struct TMsg {
  HWND hwnd = nullptr;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

class PostedMessageEvent : public QEvent {
 public:
  explicit PostedMessageEvent(const TMsg& msg) : QEvent(EventType()), msg_(msg) {}
  static QEvent::Type EventType();
  TMsg& msg() { return msg_; }

 private:
  TMsg msg_;
};

// Lives as long as the form: the destructor removes the entry, after which no
// message reaches the form any more.
class WindowHandle {
 public:
  WindowHandle(QObject* form, const char* className, const QString& caption);
  ~WindowHandle();
  WindowHandle(const WindowHandle&) = delete;
  WindowHandle& operator=(const WindowHandle&) = delete;

  HWND handle() const { return handle_; }
  void SetCaption(const QString& caption);

 private:
  HWND handle_;
};

}  // namespace halvern::vcl

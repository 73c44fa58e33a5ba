#pragma once
// The VCL application object: its title, its OnMessage event (every posted
// message the UI thread takes from its queue, before it reaches its window),
// ProcessMessages, Restore, BringToFront, MessageBox, the help commands and the
// program's path.
#include <windows.h>

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

#include "vcl/WindowHandle.h"

#ifndef MB_OK
#define MB_OK 0x00000000L
#define MB_OKCANCEL 0x00000001L
#define MB_ICONHAND 0x00000010L
#define MB_ICONQUESTION 0x00000020L
#define MB_ICONEXCLAMATION 0x00000030L
#define MB_ICONASTERISK 0x00000040L
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONINFORMATION MB_ICONASTERISK
#define IDOK 1
#define IDCANCEL 2
#endif

class QWidget;

namespace halvern::vcl {

using TMessageEvent = std::function<void(TMsg& msg, bool& handled)>;

class TApplication : public QObject {
  Q_OBJECT
 public:
  // The one application object; made on first use, after the QApplication.
  static TApplication* Instance();

  QString Title() const { return title_; }
  void SetTitle(const QString& title);

  // The application's own hidden window (class "TApplication", captioned with
  // the title), made on first use: the owner the application names when it
  // hands something to the shell. Its posted messages reach OnMessage.
  HWND Handle();

  // The handler sees every posted message; one that sets `handled` keeps the
  // message from its window. An empty handler removes it.
  void SetOnMessage(TMessageEvent handler) { onMessage_ = std::move(handler); }
  bool HasOnMessage() const { return static_cast<bool>(onMessage_); }

  // Dispatches what waits in the UI thread's queue, then returns.
  void ProcessMessages();
  // Shows the main form again when it was minimised (a hidden form stays hidden).
  void Restore();
  // Raises and activates the visible main form.
  void BringToFront();
  // The main form: the first form the program made.
  void SetMainForm(QWidget* form) { mainForm_ = form; }
  QWidget* MainForm() const { return mainForm_; }
  bool ShowMainForm = true;

  // A modal message box of the application; answers IDOK or IDCANCEL.
  int MessageBox(const QString& text, const QString& caption, UINT flags);

  // A help command through WinHelp, on the help file of the active form (the
  // main form's when no form with help is active), owned by that form's window.
  // FALSE without a help file, else what WinHelp answers.
  bool HelpCommand(UINT command, ULONG_PTR data);
  // The help at a context: HELP_CONTEXT with it.
  bool HelpContext(int context);

  // The program's own path.
  QString ExeName() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  TApplication();
  QString title_;
  std::unique_ptr<WindowHandle> window_;
  TMessageEvent onMessage_;
  QWidget* mainForm_ = nullptr;
};

inline TApplication* Application() { return TApplication::Instance(); }

// The 8-bit texts of the application (the ANSI code page is UTF-8 here).
inline QString Ansi(const std::string& text) { return QString::fromUtf8(text.data(), text.size()); }
inline std::string AnsiOf(const QString& text) { return text.toUtf8().toStdString(); }

}  // namespace halvern::vcl

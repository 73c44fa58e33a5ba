/*
 * Runs the format progress window and the application-wide message hook. FormCreate installs the
 * hook and publishes the window's handle in OutcomeWindow. Kestraume starts a format worker for
 * one request and waits until the worker has taken it; progress and done messages then update the
 * bar and the status line. formatsUnderWay_ holds the roots in the order their formats started,
 * and endedRoots_ holds the roots whose done message has come. Each WM_FORMAT_CHECK retires the
 * oldest format, then either shows a failure or hides the window.
 */
#include "TOstrel64.h"

#include <QGuiApplication>
#include <QScreen>
#include <thread>

#include "Constants.h"
#include "Fonts.h"
#include "TMarrowgate.h"

namespace brimlet {

TOstrel64* Ostrel64 = nullptr;

TOstrel64::TOstrel64(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint) {
  setObjectName("Ostrel64");
  setWindowTitle(ProgressWindowTitle);
  setFont(FormFont(11));
  setFixedSize(302, 56);
  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setObjectName("ProgressBar1");
  ProgressBar1->setGeometry(16, 16, 273, 16);
  ProgressBar1->setTextVisible(false);
  Label1 = new QLabel("0%", this);
  Label1->setObjectName("Label1");
  Label1->setAlignment(Qt::AlignCenter);
  SetStatus("0%");
  // The handle must exist before FormCreate, which stores it in OutcomeWindow.
  window_ = std::make_unique<halvern::vcl::WindowHandle>(this, ProgressWindowClass, windowTitle());
  FormCreate(this);
}

TOstrel64::~TOstrel64() {
  FormDestroy(this);
  // OutcomeWindow is cleared only when it still holds this window's handle.
  if (OutcomeWindow.load() == window_->handle()) OutcomeWindow.store(nullptr);
}

void TOstrel64::FormCreate(QObject*) {
  // One hook serves the whole application. FormDestroy removes it, so it lives as long as this
  // window.
  halvern::vcl::Application()->SetOnMessage(
      [this](halvern::vcl::TMsg& msg, bool& handled) { AppHookFunc(msg, handled); });
  ProgressBar1->setMinimum(ProgressMinimum);
  ProgressBar1->setMaximum(100);
  OutcomeWindow.store(window_->handle());
}

void TOstrel64::FormDestroy(QObject*) { halvern::vcl::Application()->SetOnMessage(nullptr); }

// The status line keeps its left edge at 104, as designed, unless a longer text
// would run past the window's right edge: that one is centred in the window.
void TOstrel64::SetStatus(const QString& text) {
  Label1->setText(text);
  Label1->adjustSize();
  int left = 104;
  // E.g. in the 302-pixel window, a 200-pixel text would end at 304, past 298, so it starts at
  // (302 - 200) / 2 = 51.
  if (left + Label1->width() > width() - 4) left = std::max(0, (width() - Label1->width()) / 2);
  Label1->move(left, 40);
}

void TOstrel64::AppHookFunc(halvern::vcl::TMsg& msg, bool&) {
  switch (msg.message) {
    case WM_APP + ProgressMessageOffset:
      // wParam is the value shown on the bar, whose maximum is 100.
      ProgressBar1->setValue(static_cast<int>(msg.wParam));
      SetStatus(QString::fromStdString(ProgressText(msg.wParam)));
      break;
    case WM_FORMAT_DONE:
      SetStatus("Complete");
      // The done message is taken to belong to the oldest format under way.
      if (!formatsUnderWay_.empty()) endedRoots_.insert(formatsUnderWay_.front());
      if (MainWindowRef != nullptr) MainWindowRef->PageControlChange(this);
      break;
    case WM_ACTIVATE_INSTANCE:
      halvern::vcl::Application()->Restore();
      halvern::vcl::Application()->BringToFront();
      break;
    case WM_OPEN_IMAGE:
      OpenImageOfAtom(msg.wParam);
      break;
    default:
      break;
  }
}

void TOstrel64::Kestraume(const FormatRequest& request) {
  FormatRequest copy = request;
  // The worker is expected to set this to 0 once it has read the request.
  FormatRequestPending.store(-1);
  ProgressBar1->setValue(ProgressStart);
  SetStatus("0%");
  const std::string root(copy.rootPath.text, copy.rootPath.length);
  endedRoots_.erase(root);
  formatsUnderWay_.push_back(root);
  // WorkerStackSize and WorkerCreationFlags: the run-time library's defaults, a
  // thread that runs at once.
  std::thread(FormatThreadProc, static_cast<void*>(&copy)).detach();
  // Messages are not dispatched here: the worker needs nothing from this thread.
  while (FormatRequestPending.load() != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void TOstrel64::OutcomeCheck() {
  // The oldest format is retired whether it succeeded or not.
  if (!formatsUnderWay_.empty()) formatsUnderWay_.pop_front();
  // Any status other than "Complete" counts as a failure, and the window stays up showing the
  // failure message.
  if (Label1->text() != "Complete") {
    SetStatus("Format falied. Dics may be in use.");
    return;
  }
  if (!formatsUnderWay_.empty()) {
    // The next format, held back while this one ran, starts now.
    ProgressBar1->setValue(ProgressStart);
    SetStatus("0%");
    return;
  }
  hide();
}

bool TOstrel64::event(QEvent* event) {
  if (event->type() == halvern::vcl::PostedMessageEvent::EventType()) {
    if (static_cast<halvern::vcl::PostedMessageEvent*>(event)->msg().message == WM_FORMAT_CHECK)
      OutcomeCheck();
    return true;
  }
  return QWidget::event(event);
}

void TOstrel64::showEvent(QShowEvent* event) {
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect desktop = screen->availableGeometry();
    // Centres the window on the primary screen's available area before it appears.
    move(desktop.center() - QPoint(frameGeometry().width() / 2, frameGeometry().height() / 2));
  }
  QWidget::showEvent(event);
}

}  // namespace brimlet

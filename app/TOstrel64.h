#pragma once
// The formatting-progress window: shows a format's progress and outcome, starts
// the format worker, and carries the application's message hook.
#include <QLabel>
#include <QProgressBar>
#include <QWidget>
#include <deque>
#include <memory>
#include <set>
#include <string>

#include "FormatRequest.h"
#include "vcl/Application.h"
#include "vcl/WindowHandle.h"

namespace brimlet {

class TMarrowgate;

class TOstrel64 : public QWidget {
  Q_OBJECT
 public:
  explicit TOstrel64(QWidget* parent = nullptr);
  ~TOstrel64() override;

  QProgressBar* ProgressBar1;
  QLabel* Label1;
  TMarrowgate* MainWindowRef = nullptr;

  HWND Handle() const { return window_->handle(); }
  // Formats started here whose outcome has not been checked yet.
  int FormatsUnderWay() const { return static_cast<int>(formatsUnderWay_.size()); }
  // True when the last format started for the root ("Z:") has posted
  // WM_FORMAT_DONE and the message was handled.
  bool FormatEnded(const std::string& rootPath) const { return endedRoots_.count(rootPath) != 0; }

 public slots:
  void FormCreate(QObject* sender);
  void FormDestroy(QObject* sender);
  void AppHookFunc(halvern::vcl::TMsg& msg, bool& handled);
  // Starts a format worker with a copy of the request and returns once the
  // worker holds its own copy.
  void Kestraume(const FormatRequest& request);

 protected:
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void SetStatus(const QString& text);
  void OutcomeCheck();

  std::unique_ptr<halvern::vcl::WindowHandle> window_;
  // The root of each format whose outcome has not been checked yet, in the order
  // they take their turns at the library, which serves one call at a time: a
  // WM_FORMAT_DONE belongs to the first of them.
  std::deque<std::string> formatsUnderWay_;
  std::set<std::string> endedRoots_;
};

extern TOstrel64* Ostrel64;

}  // namespace brimlet

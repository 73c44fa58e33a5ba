#pragma once
// The formatting-progress window: shows a format's progress and outcome, starts
// the format worker, and carries the application's message hook.
#include <QLabel>
#include <QProgressBar>
#include <QWidget>
#include <memory>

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
  int FormatsUnderWay() const { return formatsUnderWay_; }

 public slots:
  void FormCreate(QObject* sender);
  void FormDestroy(QObject* sender);
  void AppHookFunc(vcl::TMsg& msg, bool& handled);
  // Starts a format worker with a copy of the request and returns once the
  // worker holds its own copy.
  void Kestraume(const FormatRequest& request);

 protected:
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void SetStatus(const QString& text);
  void OutcomeCheck();

  std::unique_ptr<vcl::WindowHandle> window_;
  int formatsUnderWay_ = 0;
};

extern TOstrel64* Ostrel64;

}  // namespace brimlet

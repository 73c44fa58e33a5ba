#pragma once
// What the form tests share: the forms made in their order on a private root,
// a disk control tool that answers from a script, a formatter library that
// posts what a test asks for, and an answerer of modal boxes.
#include <windows.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "DiskControl.h"

namespace brimlet_test {

// Answers the disk control tool's commands from queues; every command is recorded.
class ScriptedTool : public brimlet::DiskControl {
 public:
  std::deque<std::string> mountReplies, unmountReplies;
  std::vector<std::string> calls;       // "Mount 0 path 10 Z secret", "Umount Z", "Status Z"
  std::function<void()> duringMount;    // runs inside a mount, as the tool's wait would
  std::function<void()> duringStatus;   // runs inside a status command
  std::function<void()> duringUnmount;  // runs inside an unmount

  std::string Mount(int device, const std::string& path, int sizeMb, char letter,
                    const std::string& password) override;
  std::string Unmount(char letter) override;
  std::string Status(char letter) override;
  int Count(const std::string& prefix) const;
};

// A box the answerer met.
struct SeenBox {
  QString caption, text;
  QMessageBox::Icon icon;
};

// Answers every modal message box as it opens: the next planned button, OK
// when the plan is empty.
class BoxAnswerer : public QObject {
 public:
  BoxAnswerer();
  std::deque<QMessageBox::StandardButton> plan;
  std::vector<SeenBox> seen;

 private:
  void Poll();
  QTimer timer_;
};

// The formatter library's stand-in: posts progress reports and, unless told
// not to, WM_FORMAT_DONE to the window of the request's class and title, as the
// library does. A test may hold a call until it releases it.
struct FakeFormatter {
  static std::vector<int> progress;  // percentages reported, in order
  static std::atomic<bool> postDone;
  static std::atomic<int> running;  // calls under way now
  static std::atomic<int> mostAtOnce;
  static std::atomic<int> calls;
  static std::atomic<bool> hold;  // calls wait while set
  static std::mutex lock;
  static std::vector<std::string> roots;  // rootPath of each call, in call order
  static void Reset();
  static LPCSTR Call(LPCSTR windowClass, LPCSTR windowTitle, LPCSTR rootPath, LPCSTR volumeLabel);
};

}  // namespace brimlet_test

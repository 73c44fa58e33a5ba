/*
 * Test doubles for the form tests. ScriptedTool logs each command as a string, runs an optional
 * hook, then pops a queued reply. BoxAnswerer polls every 10 ms for a visible modal QMessageBox,
 * records it and presses the next planned button. FakeFormatter keeps all its state in statics
 * that Reset restores before each test. Call counts overlapping calls, waits while hold is set,
 * then posts each percentage and, if postDone is set, a final message to the window found by class
 * and title.
 */
#include "forms_fixture.h"

#include <QAbstractButton>
#include <thread>

namespace brimlet_test {

std::string ScriptedTool::Mount(int device, const std::string& path, int sizeMb, char letter,
                                const std::string& password) {
  calls.push_back("Mount " + std::to_string(device) + " " + path + " " + std::to_string(sizeMb) +
                  " " + std::string(1, letter) + " " + password);
  // The hook runs before the reply is taken, so a test can act while the command is still under
  // way.
  if (duringMount) duringMount();
  // An empty queue reads as a failure.
  if (mountReplies.empty()) return "OK -1";
  std::string reply = mountReplies.front();
  mountReplies.pop_front();
  return reply;
}

std::string ScriptedTool::Unmount(char letter) {
  calls.push_back("Umount " + std::string(1, letter));
  if (duringUnmount) duringUnmount();
  if (unmountReplies.empty()) return "OK -1";
  std::string reply = unmountReplies.front();
  unmountReplies.pop_front();
  return reply;
}

std::string ScriptedTool::Status(char letter) {
  calls.push_back("Status " + std::string(1, letter));
  if (duringStatus) duringStatus();
  return "status\r\nOK 0";
}

int ScriptedTool::Count(const std::string& prefix) const {
  int n = 0;
  for (const std::string& call : calls)
    if (call.rfind(prefix, 0) == 0) ++n;
  return n;
}

BoxAnswerer::BoxAnswerer() {
  connect(&timer_, &QTimer::timeout, this, [this] { Poll(); });
  timer_.start(10);
}

void BoxAnswerer::Poll() {
  auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
  if (box == nullptr || !box->isVisible()) return;
  seen.push_back({box->windowTitle(), box->text(), box->icon()});
  QMessageBox::StandardButton answer = QMessageBox::Ok;
  if (!plan.empty()) {
    answer = plan.front();
    plan.pop_front();
  }
  // This is null when the box lacks the planned button; reject() then closes the box so the test
  // cannot hang.
  QAbstractButton* button = box->button(answer);
  if (button != nullptr)
    button->click();
  else
    box->reject();
}

std::vector<int> FakeFormatter::progress;
std::atomic<bool> FakeFormatter::postDone{true};
std::atomic<int> FakeFormatter::running{0};
std::atomic<int> FakeFormatter::mostAtOnce{0};
std::atomic<int> FakeFormatter::calls{0};
std::atomic<bool> FakeFormatter::hold{false};
std::mutex FakeFormatter::lock;
std::vector<std::string> FakeFormatter::roots;

void FakeFormatter::Reset() {
  progress = {0, 10, 50, 99, 100};
  postDone = true;
  running = 0;
  mostAtOnce = 0;
  calls = 0;
  hold = false;
  std::lock_guard<std::mutex> guard(lock);
  roots.clear();
}

LPCSTR FakeFormatter::Call(LPCSTR windowClass, LPCSTR windowTitle, LPCSTR rootPath, LPCSTR) {
  const int now = ++running;
  int most = mostAtOnce.load();
  // This raises mostAtOnce to now unless another call already stored more; on failure, most is
  // reloaded and checked again.
  while (now > most && !mostAtOnce.compare_exchange_weak(most, now)) {
  }
  ++calls;
  {
    std::lock_guard<std::mutex> guard(lock);
    roots.push_back(rootPath);
  }
  while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int percent : progress) {
    HWND window = FindWindowA(windowClass, windowTitle);
    // When no window matches, that report is dropped silently.
    if (window != nullptr) PostMessageA(window, 0x8044, static_cast<WPARAM>(percent), 0);
  }
  if (postDone) {
    HWND window = FindWindowA(windowClass, windowTitle);
    if (window != nullptr) PostMessageA(window, 0x8045, 0, 0);
  }
  --running;
  // The text without "OK" is what the code under test sees as a failed call.
  return postDone ? "OK 0" : "Library fmifs.dll cannot be loaded.\n";
}

}  // namespace brimlet_test

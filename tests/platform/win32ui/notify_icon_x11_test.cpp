// The notification-area icon on a real X display (Xvfb) with a stand-in
// notification area (tray_host): added and docked, clicked through XTest, and
// each right press and double click arriving at the icon's window as a posted
// WM_TRAY_NOTIFY message; without a notification area the add fails quietly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QIcon>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWidget>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "halvern/win32ui.h"
#include "halvern_test/display.h"
#include "halvern_test/process.h"
#include "halvern/window_table.h"

namespace ui = halvern::win32ui;

namespace {

constexpr UINT kTrayNotify = WM_USER + 1;
constexpr UINT kIconId = 7;

std::string displayProblem;  // why there is no X display, or ""

struct Posted {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

// The main window as the layer's window table knows it, recording what is posted.
class RecordingWindow {
 public:
  RecordingWindow()
      : window_("TMarrowgate", "Quendle 1.1.0", [this](UINT m, WPARAM w, LPARAM l) {
          std::lock_guard<std::mutex> guard(lock_);
          posted_.push_back({m, w, l});
          return true;
        }) {}
  HWND handle() const { return window_.handle(); }
  std::vector<Posted> posted() {
    std::lock_guard<std::mutex> guard(lock_);
    return posted_;
  }
  bool Has(LPARAM mouse) {
    for (const Posted& p : posted())
      if (p.lParam == mouse) return true;
    return false;
  }

 private:
  std::mutex lock_;
  std::vector<Posted> posted_;
  halvern::windows::RegisteredWindow window_;
};

// Runs Qt's event loop until done() or the bound passes.
bool PumpUntil(const std::function<bool()>& done, int milliseconds = 15000) {
  QElapsedTimer timer;
  timer.start();
  for (;;) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (done()) return true;
    if (timer.elapsed() > milliseconds) return false;
    usleep(5000);
  }
}

// The stand-in notification area, driven through its standard input and output.
class TrayHost {
 public:
  TrayHost() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    child_.emplace([&] {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl(TRAY_HOST, TRAY_HOST, static_cast<char*>(nullptr));
      return 127;
    });
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~TrayHost() {
    if (in_ >= 0) close(in_);
    // Its input closed, it ends on its own; killed after 2 s.
    if (child_) child_->Wait(2);
    if (out_ >= 0) close(out_);
  }
  void Send(const char* command) {
    std::string line = std::string(command) + "\n";
    ASSERT_EQ(write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // Waits for one of the lines, keeping Qt's events flowing meanwhile; the
  // line seen, or "" when none came.
  std::string WaitFor(const std::vector<std::string>& expected) {
    std::string seen;
    PumpUntil([&] {
      Drain();
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        for (const std::string& e : expected) {
          if (*it != e) continue;
          seen = e;
          lines_.erase(lines_.begin(), it + 1);
          return true;
        }
      }
      return false;
    });
    return seen;
  }
  // The window last docked, 0 when the icon has gone since.
  unsigned long docked() {
    Drain();
    return docked_;
  }

 private:
  std::optional<halvern::test::ForkedChild> child_;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
  unsigned long docked_ = 0;
  std::string history_;

 public:
  const std::string& history() const { return history_; }

  void Drain() {
    for (;;) {
      struct pollfd p = {out_, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) break;
      char chunk[256];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    for (size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (line.rfind("docked 0x", 0) == 0) docked_ = std::stoul(line.substr(9), nullptr, 16);
      if (line == "gone") docked_ = 0;
      lines_.push_back(line);
      history_ += line + "; ";
    }
  }
};

// The native window of the icon as Qt shows it, 0 while there is none.
unsigned long IconWindow() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && (w->objectName() == "QSystemTrayIconSys" ||
                           std::strcmp(w->metaObject()->className(), "QSystemTrayIconSys") == 0))
      return static_cast<unsigned long>(w->winId());
  }
  return 0;
}

// Clicks the docked icon through the notification area until `arrived`; the
// icon's window may be made anew while it settles in, so a click that found no
// icon is tried again on the next one.
bool Click(TrayHost& tray, const char* how, const std::function<bool()>& arrived) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!PumpUntil([&] { return tray.docked() != 0 && tray.docked() == IconWindow(); }))
      return false;
    tray.Send(how);
    if (tray.WaitFor({"clicked", "no icon"}) != "clicked") continue;
    if (PumpUntil(arrived, 3000)) return true;
  }
  return false;
}

NOTIFYICONDATAA Record(HWND window) {
  NOTIFYICONDATAA data;
  std::memset(&data, 0, sizeof data);
  data.cbSize = 88;
  data.hWnd = window;
  data.uID = kIconId;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = kTrayNotify;
  QPixmap picture(22, 22);
  picture.fill(Qt::darkBlue);
  data.hIcon = ui::IconHandle(QIcon(picture));
  std::strcpy(data.szTip, "Quendle");
  return data;
}

class NotifyIconX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!displayProblem.empty()) GTEST_SKIP() << displayProblem;
  }
};

TEST_F(NotifyIconX11, WithoutANotificationAreaTheAddFailsQuietly) {
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  RecordingWindow window;
  NOTIFYICONDATAA data = Record(window.handle());
  EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(ui::NotifyIconOf(window.handle(), kIconId), nullptr);
}

TEST_F(NotifyIconX11, ClicksReachTheIconsWindowAsPostedMessages) {
  TrayHost tray;
  ASSERT_EQ(tray.WaitFor({"ready"}), "ready");
  ASSERT_TRUE(PumpUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
  RecordingWindow window;
  NOTIFYICONDATAA data = Record(window.handle());
  ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, &data)) << GetLastError();
  // Docked: the notification area holds the window that Qt shows the icon in
  // (Qt may make that window anew once while it settles in).
  ASSERT_TRUE(PumpUntil([&] { return tray.docked() != 0 && tray.docked() == IconWindow(); }))
      << "the icon asks the notification area to dock it";
  QSystemTrayIcon* icon = ui::NotifyIconOf(window.handle(), kIconId);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->toolTip(), "Quendle");
  EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &data)) << "one icon per window and identifier";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

  EXPECT_TRUE(Click(tray, "right", [&] { return window.Has(WM_RBUTTONDOWN); }))
      << "a right press; " << tray.history();
  EXPECT_TRUE(Click(tray, "double", [&] { return window.Has(WM_LBUTTONDBLCLK); }))
      << "a double click; " << tray.history();
  for (const Posted& p : window.posted()) {
    EXPECT_EQ(p.message, kTrayNotify);
    EXPECT_EQ(p.wParam, kIconId);
    EXPECT_TRUE(p.lParam == WM_RBUTTONDOWN || p.lParam == WM_LBUTTONUP ||
                p.lParam == WM_LBUTTONDBLCLK)
        << std::hex << p.lParam;
  }

  std::strcpy(data.szTip, "Renamed");
  data.uFlags = NIF_TIP;
  EXPECT_TRUE(Shell_NotifyIconA(NIM_MODIFY, &data));
  EXPECT_EQ(icon->toolTip(), "Renamed");

  EXPECT_TRUE(Shell_NotifyIconA(NIM_DELETE, &data));
  EXPECT_EQ(tray.WaitFor({"gone"}), "gone") << "the icon leaves the notification area";
  EXPECT_EQ(ui::NotifyIconOf(window.handle(), kIconId), nullptr);
  EXPECT_FALSE(Shell_NotifyIconA(NIM_DELETE, &data)) << "a second removal is harmless";
}

// An icon still shown when the event loop ends leaves the notification area.
TEST_F(NotifyIconX11, TheEndOfTheEventLoopTakesTheIconAway) {
  TrayHost tray;
  ASSERT_EQ(tray.WaitFor({"ready"}), "ready");
  RecordingWindow window;
  NOTIFYICONDATAA data = Record(window.handle());
  ASSERT_TRUE(PumpUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
  ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, &data));
  ASSERT_TRUE(PumpUntil([&] { return tray.docked() != 0 && tray.docked() == IconWindow(); }));
  QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
  QCoreApplication::exec();
  EXPECT_EQ(ui::NotifyIconOf(window.handle(), kIconId), nullptr);
  EXPECT_EQ(tray.WaitFor({"gone"}), "gone");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  halvern::test::VirtualDisplay display;
  displayProblem = display.problem();
  // No session bus: the icon goes through the X notification area protocol.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("QT_QPA_PLATFORM", displayProblem.empty() ? "xcb" : "offscreen", 1);
  int result;
  {
    QApplication app(argc, argv);
    result = RUN_ALL_TESTS();
  }
  return result;
}

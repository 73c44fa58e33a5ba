// The Qt services of the layer on the offscreen platform (which has no
// notification area): the icon record, the quiet failure of an icon without a
// notification area, icon handles, and the help window with the product's help
// and with a help file that is missing.
#include "halvern/win32ui.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTextBlock>
#include <QTextBrowser>
#include <QWidget>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace ui = halvern::win32ui;

namespace {

// Counts Qt log messages while CountMessages is installed; the test resets it to 0 first so that
// earlier output is not counted.
int messagesSeen = 0;
void CountMessages(QtMsgType, const QMessageLogContext&, const QString&) { ++messagesSeen; }

// The record as 32-bit Windows lays it out: the shell reads it by these offsets.
TEST(NotifyIconData, LaidOutAsOn32BitWindows) {
  // With szTip at offset 24 and a total of 88 bytes, the tip buffer takes the last 64 bytes of the
  // record.
  EXPECT_EQ(sizeof(NOTIFYICONDATAA), 88u);
  EXPECT_EQ(offsetof(NOTIFYICONDATAA, cbSize), 0u);
  EXPECT_EQ(offsetof(NOTIFYICONDATAA, hWnd), 4u);
  EXPECT_EQ(offsetof(NOTIFYICONDATAA, uID), 8u);
  EXPECT_EQ(offsetof(NOTIFYICONDATAA, uFlags), 12u);
  EXPECT_EQ(offsetof(NOTIFYICONDATAA, uCallbackMessage), 16u);
  EXPECT_EQ(offsetof(NOTIFYICONDATAA, hIcon), 20u);
  EXPECT_EQ(offsetof(NOTIFYICONDATAA, szTip), 24u);
  NOTIFYICONDATAA data;
  std::memset(&data, 0, sizeof data);
  // hWnd spans offsets 4 to 8, so only a handle value that fits in 32 bits can come back
  // unchanged.
  data.hWnd = reinterpret_cast<HWND>(0x10004);
  EXPECT_EQ(static_cast<HWND>(data.hWnd), reinterpret_cast<HWND>(0x10004))
      << "a handle below 2^32 round-trips";
}

// Builds a complete add record for the given identifier, using a fixed window handle, so no window
// has to exist. cbSize is sizeof, the 88 bytes that the layer accepts.
NOTIFYICONDATAA Record(UINT id) {
  NOTIFYICONDATAA data;
  std::memset(&data, 0, sizeof data);
  data.cbSize = sizeof data;
  data.hWnd = reinterpret_cast<HWND>(0x10008);
  data.uID = id;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = WM_USER + 1;
  QPixmap picture(16, 16);
  picture.fill(Qt::blue);
  data.hIcon = ui::IconHandle(QIcon(picture));
  std::strcpy(data.szTip, "Quendle");
  return data;
}

TEST(NotifyIcon, WithoutANotificationAreaTheAddFailsQuietly) {
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable())
      << "the offscreen platform has no notification area";
  NOTIFYICONDATAA data = Record(1);
  messagesSeen = 0;
  // The counting handler is installed only around the add and the previous handler is restored at
  // once. Test output before and after is therefore not counted.
  QtMessageHandler previous = qInstallMessageHandler(CountMessages);
  // Clearing the last error first shows that the add itself set ERROR_NOT_SUPPORTED and that no
  // earlier value was left over.
  SetLastError(0);
  BOOL added = Shell_NotifyIconA(NIM_ADD, &data);
  DWORD error = GetLastError();
  qInstallMessageHandler(previous);
  EXPECT_FALSE(added);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(messagesSeen, 0) << "nothing is printed";
  EXPECT_EQ(ui::NotifyIconOf(data.hWnd, 1), nullptr);
  // The failed add registered nothing, so the removal finds no icon for window 0x10008 and
  // identifier 1.
  EXPECT_FALSE(Shell_NotifyIconA(NIM_DELETE, &data))
      << "there is nothing to remove; a second removal is harmless";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
}

TEST(NotifyIcon, RefusedCalls) {
  NOTIFYICONDATAA data = Record(2);
  data.cbSize = 504;  // a later, larger form of the record
  // The layer accepts only records whose cbSize is sizeof, 88. A size of 504 is refused with
  // ERROR_INVALID_PARAMETER, as are a null record and the command value 7.
  EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  data.cbSize = sizeof data;
  EXPECT_FALSE(Shell_NotifyIconA(7, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  DWORD offThread = 0;
  // The record is valid, yet it is refused from this worker thread with ERROR_INVALID_HANDLE. The
  // error is read inside the worker, where the call set it.
  std::thread([&] {
    Shell_NotifyIconA(NIM_ADD, &data);
    offThread = GetLastError();
  }).join();
  EXPECT_EQ(offThread, static_cast<DWORD>(ERROR_INVALID_HANDLE)) << "only the UI thread";
}

TEST(IconHandles, OnePerIconAndBelow4G) {
  QPixmap red(16, 16), green(16, 16);
  red.fill(Qt::red);
  green.fill(Qt::green);
  QIcon first(red), second(green);
  HICON a = ui::IconHandle(first);
  HICON b = ui::IconHandle(second);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(ui::IconHandle(first), a) << "the same icon, the same handle";
  // Icon handles stay below 2^32, so they fit the 4-byte hIcon field at offsets 20 to 24.
  EXPECT_LT(reinterpret_cast<uintptr_t>(b), 1ull << 32);
  // IconOf maps a handle back to the icon it came from. A value that IconHandle did not return,
  // such as 0x7, gives a null QIcon.
  EXPECT_EQ(ui::IconOf(a).cacheKey(), first.cacheKey());
  EXPECT_TRUE(ui::IconOf(reinterpret_cast<HICON>(0x7)).isNull());
}

class HelpWindow : public ::testing::Test {
 protected:
  // HELP_QUIT closes the shared help window, and flushing DeferredDelete events destroys it, so
  // each test starts with HelpWindow() returning null.
  void TearDown() override {
    WinHelpA(nullptr, nullptr, HELP_QUIT, 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
};

// "help.hlp" is the product's HTML help beside the program (the build puts it
// there, as the installation does beside the application).
TEST_F(HelpWindow, TheFinderShowsTheProductsTopics) {
  ASSERT_TRUE(WinHelpA(nullptr, "help.hlp", HELP_FINDER, 0));
  QWidget* window = ui::HelpWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->windowTitle(), "Help Topics: Brimlet Help");
  const QString text = ui::HelpBrowser()->toPlainText();
  for (const char* topic :
       {"Help Topics", "Creating a new image", "Mounting an existing image", "Using a mounted disk",
        "Formatting a disk again", "Unmounting a disk", "The notification-area icon",
        "Running on startup", "Closing and exiting"}) {
    EXPECT_TRUE(text.contains(topic)) << topic;
  }
  EXPECT_FALSE(text.contains("Cannot find"));

  // The upper-case name is accepted as well, and the existing window is reused rather than a
  // second one opened.
  ASSERT_TRUE(WinHelpA(nullptr, "HELP.HLP", HELP_CONTEXT, 1))
      << "F1 with the window's help context";
  EXPECT_EQ(ui::HelpWindow(), window) << "one help window serves every call";
}

// The text at the top of what the browser shows.
QString TopLine() {
  QTextBrowser* browser = ui::HelpBrowser();
  // Takes the block drawn 10 pixels below the top of the viewport, mid-width. This tells which
  // topic the browser scrolled to, not just which text it loaded.
  return browser->cursorForPosition(QPoint(browser->viewport()->width() / 2, 10)).block().text();
}

// HELP_CONTEXT shows that topic at the top of the window, under the help's own
// title; Help Topics shows the file from its start; a topic the file lacks is
// reported in the window.
TEST_F(HelpWindow, AContextOpensItsTopic) {
  struct Case {
    UINT command;
    ULONG_PTR data;
    const char* title;
    const char* fragment;
    const char* top;  // the line at the top of the window
  };
  // All cases run in order on one window. Context 1 after the finder checks that returning to a
  // topic scrolls to it again. Topic 77, which the file lacks, gets the plain "Help Topics" title
  // and no fragment. HELP_CONTENTS shows the same page as HELP_FINDER.
  const Case cases[] = {
      {HELP_CONTEXT, 1, "Brimlet Help", "context-1", "The main window"},
      {HELP_FINDER, 0, "Help Topics: Brimlet Help", "", "Brimlet Help"},
      {HELP_CONTEXT, 1, "Brimlet Help", "context-1", "The main window"},
      {HELP_CONTEXT, 77, "Help Topics", "", "Cannot find the help topic"},
      {HELP_CONTENTS, 0, "Help Topics: Brimlet Help", "", "Brimlet Help"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "command " << c.command << ", data " << c.data);
    ASSERT_TRUE(WinHelpA(nullptr, "help.hlp", c.command, c.data));
    ASSERT_NE(ui::HelpWindow(), nullptr);
    EXPECT_TRUE(ui::HelpWindow()->isVisible());
    EXPECT_EQ(ui::HelpWindow()->windowTitle(), c.title);
    EXPECT_EQ(ui::HelpBrowser()->source().fragment(), c.fragment);
    EXPECT_EQ(TopLine(), c.top);
  }
  EXPECT_TRUE(ui::HelpBrowser()->toPlainText().contains("Help Topics"));
  // The report for a missing topic names the number that was asked for.
  ASSERT_TRUE(WinHelpA(nullptr, "help.hlp", HELP_CONTEXT, 77));
  EXPECT_TRUE(ui::HelpBrowser()->toPlainText().contains("has no topic 77"))
      << ui::HelpBrowser()->toPlainText().toStdString();
}

TEST_F(HelpWindow, AMissingHelpFileIsReportedInTheWindow) {
  // A missing file still returns TRUE and the error appears in the window. The reported path swaps
  // the extension: "/nonexistent/folder/help.hlp" is reported as "/nonexistent/folder/help.html".
  ASSERT_TRUE(WinHelpA(nullptr, "/nonexistent/folder/help.hlp", HELP_FINDER, 0));
  ASSERT_NE(ui::HelpWindow(), nullptr);
  EXPECT_TRUE(ui::HelpWindow()->isVisible());
  const QString text = ui::HelpBrowser()->toPlainText();
  EXPECT_TRUE(text.contains("Cannot find the help file")) << text.toStdString();
  EXPECT_TRUE(text.contains("/nonexistent/folder/help.html")) << text.toStdString();

  // The same call with a real file replaces the error page, so a failure leaves nothing behind.
  ASSERT_TRUE(WinHelpA(nullptr, "help.hlp", HELP_FINDER, 0));
  EXPECT_FALSE(ui::HelpBrowser()->toPlainText().contains("Cannot find"))
      << "the next call shows the real help";
}

TEST_F(HelpWindow, QuitClosesTheWindowAndOtherCommandsAreRefused) {
  ASSERT_TRUE(WinHelpA(nullptr, "help.hlp", HELP_FINDER, 0));
  ASSERT_TRUE(WinHelpA(nullptr, "help.hlp", HELP_QUIT, 0));
  // The window closed by HELP_QUIT is only gone once the posted deferred-delete events have run.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(ui::HelpWindow(), nullptr);
  // HELP_KEY with a keyword fails with ERROR_CALL_NOT_IMPLEMENTED. An empty file name fails with
  // ERROR_INVALID_PARAMETER. Neither opens a window.
  EXPECT_FALSE(WinHelpA(nullptr, "help.hlp", HELP_KEY, reinterpret_cast<ULONG_PTR>("mount")));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
  EXPECT_FALSE(WinHelpA(nullptr, "", HELP_FINDER, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(ui::HelpWindow(), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // The platform is chosen when QApplication is constructed, so the variable must be set first.
  // Offscreen gives the tests a platform without a notification area.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // The application must exist before any test, because Record and the icon tests create QPixmaps.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

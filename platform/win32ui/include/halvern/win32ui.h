#pragma once
// libhalvern-win32ui: the services of the layer that need the window system
// (Qt): the notification-area icon and the help window behind
// Shell_NotifyIconA and WinHelpA (declared in <windows.h>), and the icon handles
// they take. Everything here runs on the UI thread of a QApplication.
#include <windows.h>

#include <QIcon>

class QSystemTrayIcon;
class QTextBrowser;
class QWidget;

namespace halvern::win32ui {

// The HICON of an icon, for NOTIFYICONDATAA.hIcon; the same icon (by cache key)
// always gives the same handle. Handles stay valid for the life of the process.
HICON IconHandle(const QIcon& icon);
// The icon of a handle; a null icon for an unknown handle.
QIcon IconOf(HICON icon);

// The notification-area icon added for (window, id), or null.
QSystemTrayIcon* NotifyIconOf(HWND window, UINT id);

// The help window, or null when WinHelpA has not opened one (or HELP_QUIT closed
// it). Its browser shows the help file, or the report that it cannot be found.
QWidget* HelpWindow();
QTextBrowser* HelpBrowser();

}  // namespace halvern::win32ui

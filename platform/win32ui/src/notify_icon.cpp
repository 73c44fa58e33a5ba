// Shell_NotifyIconA on QSystemTrayIcon. Each icon is known by its window and
// identifier; its activations are posted to that window through the layer's
// window table, as the shell posts them on Windows.
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QVector>
#include <cstring>
#include <memory>

#include "halvern/win32ui.h"
#include "ui_thread.h"

namespace halvern::win32ui {
namespace {

struct NotifyIcon {
  HWND window;
  UINT id;
  UINT flags;  // NIF_MESSAGE decides whether activations are posted
  UINT callbackMessage;
  QPointer<QSystemTrayIcon> icon;
};

// Only the UI thread touches the list.
std::vector<std::shared_ptr<NotifyIcon>>& Icons() {
  static auto* icons = new std::vector<std::shared_ptr<NotifyIcon>>;
  return *icons;
}

std::shared_ptr<NotifyIcon> Find(HWND window, UINT id) {
  for (auto& entry : Icons())
    if (entry->window == window && entry->id == id) return entry;
  return nullptr;
}

// The mouse message the shell reports for an activation of the icon.
LPARAM MouseMessageOf(QSystemTrayIcon::ActivationReason reason) {
  switch (reason) {
    case QSystemTrayIcon::Context:
      return WM_RBUTTONDOWN;
    case QSystemTrayIcon::DoubleClick:
      return WM_LBUTTONDBLCLK;
    case QSystemTrayIcon::Trigger:
      return WM_LBUTTONUP;
    case QSystemTrayIcon::MiddleClick:
      return WM_MBUTTONUP;
    default:
      return 0;
  }
}

QIcon ShownIcon(HICON handle) {
  QIcon icon = IconOf(handle);
  if (!icon.isNull()) return icon;
  // Windows shows an empty square for an icon without a picture.
  QPixmap blank(16, 16);
  blank.fill(Qt::transparent);
  return QIcon(blank);
}

QString TipOf(const NOTIFYICONDATAA& data) {
  return QString::fromUtf8(data.szTip, strnlen(data.szTip, sizeof data.szTip));
}

void Apply(NotifyIcon& entry, const NOTIFYICONDATAA& data) {
  if (data.uFlags & NIF_MESSAGE) {
    entry.flags |= NIF_MESSAGE;
    entry.callbackMessage = data.uCallbackMessage;
  }
  if (data.uFlags & NIF_ICON) entry.icon->setIcon(ShownIcon(data.hIcon));
  if (data.uFlags & NIF_TIP) entry.icon->setToolTip(TipOf(data));
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

QSystemTrayIcon* NotifyIconOf(HWND window, UINT id) {
  if (!OnUiThread()) return nullptr;
  auto entry = Find(window, id);
  return entry ? entry->icon.data() : nullptr;
}

}  // namespace halvern::win32ui

using namespace halvern::win32ui;

extern "C" BOOL WINAPI Shell_NotifyIconA(DWORD dwMessage, PNOTIFYICONDATAA lpData) {
  if (!OnUiThread()) return Fail(ERROR_INVALID_HANDLE);
  if (lpData == nullptr || lpData->cbSize != sizeof(NOTIFYICONDATAA))
    return Fail(ERROR_INVALID_PARAMETER);
  const HWND window = lpData->hWnd;
  const UINT id = lpData->uID;
  auto& icons = Icons();
  switch (dwMessage) {
    case NIM_ADD: {
      if (Find(window, id)) return Fail(ERROR_ALREADY_EXISTS);
      // No notification area on this desktop: the add fails, and nothing is said.
      if (!QSystemTrayIcon::isSystemTrayAvailable()) return Fail(ERROR_NOT_SUPPORTED);
      auto entry = std::make_shared<NotifyIcon>(NotifyIcon{window, id, 0, 0, nullptr});
      // No parent: a child of the application would be deleted after the
      // application has torn its widgets down. The icons go when the event loop
      // ends; one left at exit without a loop is left to the process's end.
      static bool cleanupConnected = false;
      if (!cleanupConnected) {
        cleanupConnected = true;
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] {
          for (auto& e : Icons()) delete e->icon.data();
          Icons().clear();
        });
      }
      entry->icon = new QSystemTrayIcon(ShownIcon(nullptr));
      Apply(*entry, *lpData);
      std::weak_ptr<NotifyIcon> weak = entry;
      QObject::connect(entry->icon.data(), &QSystemTrayIcon::activated,
                       [weak](QSystemTrayIcon::ActivationReason reason) {
                         auto e = weak.lock();
                         LPARAM mouse = MouseMessageOf(reason);
                         if (!e || !(e->flags & NIF_MESSAGE) || mouse == 0) return;
                         // A window that is gone loses the message, as on Windows.
                         (void)PostMessageA(e->window, e->callbackMessage, e->id, mouse);
                       });
      entry->icon->show();
      icons.push_back(entry);
      return TRUE;
    }
    case NIM_MODIFY: {
      auto entry = Find(window, id);
      if (!entry || !entry->icon) return Fail(ERROR_NOT_FOUND);
      Apply(*entry, *lpData);
      return TRUE;
    }
    case NIM_DELETE: {
      for (auto it = icons.begin(); it != icons.end(); ++it) {
        if ((*it)->window != window || (*it)->id != id) continue;
        std::shared_ptr<NotifyIcon> entry = *it;
        icons.erase(it);
        if (entry->icon) {
          entry->icon->hide();
          entry->icon->deleteLater();  // it may be inside its own activation
        }
        return TRUE;
      }
      return Fail(ERROR_NOT_FOUND);
    }
    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
}

// WinHelpA: the process's help window, a text browser on the HTML help file
// that stands for a WinHelp file. One window serves every call; a help file
// that cannot be found is reported inside it, as WinHelp reports it itself.
#include <limits.h>
#include <unistd.h>

#include <QFileInfo>
#include <QPointer>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>
#include <string>

#include "halvern/win32ui.h"
#include "program_search.h"
#include "ui_thread.h"

namespace halvern::win32ui {
namespace {

QPointer<QWidget>& Window() {
  static QPointer<QWidget> window;
  return window;
}

QTextBrowser* BrowserOf(QWidget* window) {
  return window ? window->findChild<QTextBrowser*>() : nullptr;
}

std::string OwnDirectory() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

// "name.hlp" is read as "name.html": taken as given with a directory, else
// beside the program, then in the current directory. The first place when the
// file is in none, for the report.
QString HelpFilePath(const std::string& name) {
  std::string html = name;
  if (html.size() >= 4) {
    std::string tail = html.substr(html.size() - 4);
    for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (tail == ".hlp") html = html.substr(0, html.size() - 4) + ".html";
  }
  if (html.find_first_of("/\\") != std::string::npos || (html.size() >= 2 && html[1] == ':'))
    return QString::fromStdString(halvern::win32::LocalProgramPath(html));
  const QString beside = QString::fromStdString(OwnDirectory() + "/" + html);
  if (QFileInfo(beside).isFile()) return beside;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) != nullptr) {
    const QString here = QString::fromStdString(std::string(cwd) + "/" + html);
    if (QFileInfo(here).isFile()) return here;
  }
  return beside;
}

QWidget* EnsureWindow() {
  QPointer<QWidget>& window = Window();
  if (window) return window;
  window = new QWidget(nullptr, Qt::Window);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setObjectName("HelpWindow");
  auto* browser = new QTextBrowser(window);
  browser->setObjectName("HelpBrowser");
  browser->setOpenLinks(true);
  browser->setOpenExternalLinks(true);
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(browser);
  window->resize(640, 520);
  return window;
}

void Show(QWidget* window, const QString& path) {
  QTextBrowser* browser = BrowserOf(window);
  QFileInfo file(path);
  if (file.isFile() && file.isReadable()) {
    browser->setSource(QUrl::fromLocalFile(file.absoluteFilePath()));
    const QString title = browser->documentTitle();
    window->setWindowTitle(title.isEmpty() ? QStringLiteral("Help Topics")
                                           : QStringLiteral("Help Topics: ") + title);
  } else {
    browser->setSource(QUrl());
    browser->setHtml(
        QStringLiteral(
            "<h3>Cannot find the help file</h3>"
            "<p>The help file <b>%1</b> cannot be found or read.</p>"
            "<p>It belongs beside the program; reinstalling the program brings it back.</p>")
            .arg(path.toHtmlEscaped()));
    window->setWindowTitle(QStringLiteral("Help Topics"));
  }
  window->show();
  window->raise();
  window->activateWindow();
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

QWidget* HelpWindow() { return Window().data(); }

QTextBrowser* HelpBrowser() { return BrowserOf(Window().data()); }

}  // namespace halvern::win32ui

using namespace halvern::win32ui;

extern "C" BOOL WINAPI WinHelpA(HWND hWndMain, LPCSTR lpszHelp, UINT uCommand, ULONG_PTR dwData) {
  (void)hWndMain;
  if (!OnUiThread()) return Fail(ERROR_INVALID_HANDLE);
  if (uCommand == HELP_QUIT) {
    if (QWidget* window = Window().data()) window->close();  // deletes it
    return TRUE;
  }
  if (uCommand != HELP_FINDER && uCommand != HELP_CONTENTS && uCommand != HELP_CONTEXT)
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
  if (lpszHelp == nullptr || lpszHelp[0] == '\0') return Fail(ERROR_INVALID_PARAMETER);
  QWidget* window = EnsureWindow();
  Show(window, HelpFilePath(lpszHelp));
  if (uCommand == HELP_CONTEXT)
    BrowserOf(window)->scrollToAnchor(QStringLiteral("context-%1").arg(dwData));
  return TRUE;
}

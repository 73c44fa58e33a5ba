// WinHelpA: the process's help window, a text browser on the HTML help file
// that stands for a WinHelp file, whose topic N is the anchor "context-N". One
// window serves every call; a help file or topic that cannot be found is
// reported inside it, as WinHelp reports it itself.
#include <limits.h>
#include <unistd.h>

#include <QFileInfo>
#include <QPointer>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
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

// The anchor of a topic: "context-" and its number.
QString TopicAnchor(ULONG_PTR context) { return QStringLiteral("context-%1").arg(context); }

// An anchor of its own before a heading is the heading block's; one inside a
// paragraph is its text's.
bool HasAnchor(const QTextDocument* document, const QString& name) {
  for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
    if (block.charFormat().anchorNames().contains(name)) return true;
    for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
      if (it.fragment().charFormat().anchorNames().contains(name)) return true;
    }
  }
  return false;
}

void Report(QWidget* window, const QString& heading, const QString& text) {
  QTextBrowser* browser = BrowserOf(window);
  browser->setSource(QUrl());
  browser->setHtml(QStringLiteral("<h3>%1</h3>%2").arg(heading, text));
  window->setWindowTitle(QStringLiteral("Help Topics"));
}

// HELP_CONTEXT shows the topic of that number, at the top of the window, under
// the help file's title; the other commands show the file from its start, its
// list of topics, as Help Topics.
void Show(QWidget* window, const QString& path, UINT command, ULONG_PTR context) {
  QTextBrowser* browser = BrowserOf(window);
  // Shown first: a browser that is not yet shown puts off scrolling to a topic.
  window->show();
  QFileInfo file(path);
  if (!file.isFile() || !file.isReadable()) {
    Report(window, QStringLiteral("Cannot find the help file"),
           QStringLiteral(
               "<p>The help file <b>%1</b> cannot be found or read.</p>"
               "<p>It belongs beside the program; reinstalling the program brings it back.</p>")
               .arg(path.toHtmlEscaped()));
  } else {
    const QUrl url = QUrl::fromLocalFile(file.absoluteFilePath());
    browser->setSource(url);
    const QString title = browser->documentTitle();
    if (command != HELP_CONTEXT) {
      window->setWindowTitle(title.isEmpty() ? QStringLiteral("Help Topics")
                                             : QStringLiteral("Help Topics: ") + title);
    } else if (HasAnchor(browser->document(), TopicAnchor(context))) {
      QUrl topic = url;
      topic.setFragment(TopicAnchor(context));
      browser->setSource(topic);
      window->setWindowTitle(title.isEmpty() ? file.fileName() : title);
    } else {
      Report(window, QStringLiteral("Cannot find the help topic"),
             QStringLiteral("<p>The help file <b>%1</b> has no topic %2.</p>")
                 .arg(path.toHtmlEscaped())
                 .arg(context));
    }
  }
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
  Show(EnsureWindow(), HelpFilePath(lpszHelp), uCommand, dwData);
  return TRUE;
}

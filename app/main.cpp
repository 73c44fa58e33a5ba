// Brimlet, the desktop application.
#include <QApplication>

#include "ProgramStart.h"
#include "SingleInstance.h"

int main(int argc, char** argv) {
  HANDLE mutex = nullptr;
  if (brimlet::AnotherInstanceRuns(&mutex)) {
    // A later start: hand the request over and end; the mutex handle, if any,
    // goes with the process.
    brimlet::HandOverToRunningInstance(argc > 1 ? argv[1] : "");
    return 0;
  }

  QApplication application(argc, argv);
  // The program ends through "Exit" alone: closing its last visible window (the
  // About box while the main window is hidden, say) does not end it.
  QApplication::setQuitOnLastWindowClosed(false);
  const int code = brimlet::RunApplication();
  CloseHandle(mutex);
  return code;
}

// The program start with the given command line: runs the application as
// main() does and, once its message loop runs, prints whether the main window
// is shown, then ends the loop.
#include <QApplication>
#include <QTimer>
#include <cstdio>

#include "ProgramStart.h"
#include "TMarrowgate.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QTimer::singleShot(300, [] {
    std::printf("%s\n", brimlet::Marrowgate->isVisible() ? "shown" : "hidden");
    std::fflush(stdout);
    QApplication::quit();
  });
  return brimlet::RunApplication();
}

// Brimlet, the desktop application.
#include <QApplication>

#include "DiskSpaceKludge.h"
#include "ProgramStart.h"

int main(int argc, char** argv) {
  InitDiskSpaceFunctions();
  QApplication application(argc, argv);
  return brimlet::RunApplication();
}

// The application's start as main() runs it, ending once the main window is
// shown: prints the microseconds from the monotonic time in BRIMLET_STARTED_US
// (taken by the benchmark just before it started this process) to the moment
// the window is exposed. Not an argument: the main window opens its argument
// as an image.
#include <time.h>

#include <QApplication>
#include <QTest>
#include <cstdio>
#include <cstdlib>

#include "ProgramStart.h"
#include "TMarrowgate.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  brimlet::CreateForms();
  brimlet::Marrowgate->show();
  if (!QTest::qWaitForWindowExposed(brimlet::Marrowgate)) return 1;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const char* startedText = std::getenv("BRIMLET_STARTED_US");
  const long long started = startedText != nullptr ? std::atoll(startedText) : 0;
  std::printf("%lld\n", now.tv_sec * 1000000LL + now.tv_nsec / 1000 - started);
  brimlet::FreeForms();
  return 0;
}

// Pictures of the forms on a real X display (run under xvfb-run by
// scripts/screenshots.sh): the Mount page, the New page, the progress window
// during a real format, and the new disk's page with its pie. A host runs on a
// private root; each picture is the whole screen taken with ImageMagick's
// import. Usage: brimlet_screenshots <directory>
#include <QApplication>
#include <QProcess>
#include <QTest>
#include <cstdio>

#include "DiskSpaceKludge.h"
#include "FormatRequest.h"
#include "forms_fixture.h"
#include "ProgramStart.h"
#include "TCTabPanel.h"
#include "TMarrowgate.h"
#include "TOstrel64.h"
#include "halvern_test/host_harness.h"
#include "halvern_test/scratch.h"

using namespace brimlet;

namespace {

bool Shot(const QString& directory, const char* name) {
  QApplication::processEvents();
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (widget->isVisible()) widget->repaint();
  QApplication::processEvents();
  const QString file = directory + "/" + name + ".png";
  const int code = QProcess::execute("import", {"-window", "root", file});
  std::printf("%s: %s\n", qPrintable(file), code == 0 ? "taken" : "import failed");
  return code == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The picture directory is not the program's own argument: the main window
  // would open it as an image path.
  int applicationArgc = 1;
  QApplication application(applicationArgc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: brimlet_screenshots <directory>\n");
    return 2;
  }
  const QString directory = argv[1];
  const std::string why = halvern::test::EndToEndUnavailable(HALVERN_HOST_PROGRAM);
  if (!why.empty()) {
    std::fprintf(stderr, "brimlet_screenshots: no host on this machine: %s\n", why.c_str());
    return 1;
  }
  halvern::test::HostHarness host("brimlet-shots-", std::chrono::seconds(300));
  const std::string started = host.StartHost(HALVERN_HOST_PROGRAM);
  if (!started.empty()) {
    std::fprintf(stderr, "brimlet_screenshots: %s\n", started.c_str());
    return 1;
  }
  halvern::test::ScratchDir images("brimlet-shot-images-");
  InitDiskSpaceFunctions();
  CreateForms();
  brimlet_test::BoxAnswerer boxes;
  Marrowgate->move(40, 40);
  Marrowgate->show();
  QTest::qWait(300);
  bool ok = Shot(directory, "mount-page");
  Marrowgate->PageControl->setCurrentIndex(1);
  Marrowgate->Location->setText(QString::fromStdString(images.path()));
  Marrowgate->Location->setCursorPosition(0);
  Marrowgate->SizeMb->setValue(200);
  Marrowgate->Passwd->setText("picture");
  Marrowgate->CnfPasswd->setText("picture");
  QTest::qWait(300);
  ok = Shot(directory, "new-page") && ok;

  bool progressTaken = false;
  QObject::connect(Ostrel64->ProgressBar1, &QProgressBar::valueChanged, [&](int value) {
    if (!progressTaken && value >= 30) {
      progressTaken = true;
      ok = Shot(directory, "progress") && ok;
    }
  });
  Marrowgate->SuperButtonClick(Marrowgate->SuperButton);
  if (!QTest::qWaitFor([] { return Ostrel64->FormatsUnderWay() == 0; }, 120000)) ok = false;
  QTest::qWait(300);
  ok = Shot(directory, "disk-page") && ok;
  if (!progressTaken)
    std::fprintf(stderr, "brimlet_screenshots: the format reported no progress\n");

  // The failure text, from a library call that posts nothing.
  FormatLibraryCall.store([](LPCSTR, LPCSTR, LPCSTR, LPCSTR) -> LPCSTR { return "none"; });
  if (auto* page = qobject_cast<TCTabPanel*>(Marrowgate->PageControl->currentWidget()))
    page->FormatButtonClick(page->FormatButton);
  if (!QTest::qWaitFor([] { return Ostrel64->FormatsUnderWay() == 0; }, 10000)) ok = false;
  QTest::qWait(300);
  ok = Shot(directory, "format-failed") && ok;
  Ostrel64->hide();

  Marrowgate->SuperButtonClick(Marrowgate->SuperButton);  // unmount
  FreeForms();
  host.StopHost();
  halvern::test::ReleaseLeftovers(host.root());
  return ok && progressTaken ? 0 : 1;
}

// The desktop application's speed:
// - program start to main window shown (a new process per iteration, offscreen);
// - a Mount click on the Mount page to the new disk page shown with its figures,
//   against the same mount through the disk control tool alone, in one run
//   (needs root, /dev/fuse and loop devices: a host on a private root; without
//   them only the start is measured).
//
//   bench_brimlet [--benchmark_repetitions=N ...]
#include <benchmark/benchmark.h>
#include <time.h>

#include <QApplication>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <memory>

#include "DiskSpaceKludge.h"
#include "forms_fixture.h"
#include "ProgramStart.h"
#include "TCTabPanel.h"
#include "TMarrowgate.h"
#include "TOstrel64.h"
#include "halvern_test/host_harness.h"
#include "halvern_test/process.h"
#include "halvern_test/scratch.h"
#include "ToolClient.h"

using namespace brimlet;

namespace {

using Clock = std::chrono::steady_clock;
// Set in main before the mount benchmarks are registered; both mount benchmarks mount this one
// image.
std::string imagePath;
constexpr char kLetter = 'Z';
constexpr const char* kPassword = "bench password";

void StartToMainWindowShown(benchmark::State& state) {
  for (auto _ : state) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Microseconds of the monotonic clock, handed to the probe in its environment so that the
    // probe's printout covers the whole start, process creation included.
    const long long started = now.tv_sec * 1000000LL + now.tv_nsec / 1000;
    halvern::test::ProcessOptions options;
    options.environment = {{"QT_QPA_PLATFORM", "offscreen"},
                           {"BRIMLET_STARTED_US", std::to_string(started)}};
    options.timeoutSeconds = 60;
    const halvern::test::ProcessResult result =
        halvern::test::RunProcess({BRIMLET_START_PROBE}, options);
    if (result.exitCode != 0) {
      state.SkipWithError(("the start probe failed: " + result.err).c_str());
      return;
    }
    // The probe prints microseconds and manual time wants seconds, so a printed 250000 gives 0.25
    // s.
    state.SetIterationTime(std::atoll(result.out.c_str()) / 1e6);
  }
}

// Unmounts the last page's disk through the window's button; with that one disk gone, two pages
// are left, where main finds three while it is mounted.
bool Unmount() {
  Marrowgate->SetActivePage(Marrowgate->PageControl->count() - 1);
  Marrowgate->SuperButtonClick(Marrowgate->SuperButton);
  return Marrowgate->PageControl->count() == 2;
}

void MountClickToDiskPage(benchmark::State& state) {
  for (auto _ : state) {
    Marrowgate->SetActivePage(0);
    Marrowgate->PageControlChange(Marrowgate->PageControl);
    // The root of kLetter's drive, the same letter the tool-alone benchmark mounts on.
    Marrowgate->ComboBox1->setCurrentIndex(Marrowgate->ComboBox1->findText("Z:\\"));
    Marrowgate->FilePath2->setText(QString::fromStdString(imagePath));
    Marrowgate->Passwd2->setText(kPassword);
    const auto start = Clock::now();
    Marrowgate->SuperButtonClick(Marrowgate->SuperButton);
    auto* page = qobject_cast<TCTabPanel*>(Marrowgate->PageControl->currentWidget());
    // The new disk page must be current and its series must hold two entries, or the page never
    // got its figures.
    if (page == nullptr || page->Series1->count() != 2) {
      state.SkipWithError("the mount from the window did not show its disk page");
      return;
    }
    // Drawn inside the timed span, so the figure ends with the page painted, not only created.
    page->repaint();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    // Outside the timing, but it must succeed before the next round mounts again.
    if (!Unmount()) {
      state.SkipWithError("the unmount from the window failed");
      return;
    }
  }
}

void MountThroughToolAlone(benchmark::State& state) {
  // No events are dispatched while the tool runs, so the figure is the tool's own time.
  const ProcessMessages nothing = [] {};
  for (auto _ : state) {
    const auto start = Clock::now();
    // Device 0 and size 0: the existing image is mounted, not created.
    const std::string reply = RunMountCommand(0, imagePath, 0, kLetter, kPassword, nothing);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (reply != "OK 0" || RunUnmountCommand(kLetter, nothing) != "OK 0") {
      state.SkipWithError(("the tool's mount failed: " + reply).c_str());
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Set before QApplication is built, since it picks its platform when it is constructed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("StartToMainWindowShown", StartToMainWindowShown)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(10);

  // Empty when the mount benchmarks can run; otherwise the reason, printed below, and only the
  // start benchmark runs.
  const std::string why = halvern::test::EndToEndUnavailable(HALVERN_HOST_PROGRAM);
  std::unique_ptr<halvern::test::HostHarness> host;
  std::unique_ptr<halvern::test::ScratchDir> images;
  if (!why.empty()) {
    std::fprintf(stderr, "bench_brimlet: no mount benchmarks: %s\n", why.c_str());
  } else {
    host =
        std::make_unique<halvern::test::HostHarness>("brimlet-bench-", std::chrono::seconds(600));
    // The empty text on success, else the error that is printed.
    const std::string started = host->StartHost(HALVERN_HOST_PROGRAM);
    if (!started.empty()) {
      std::fprintf(stderr, "bench_brimlet: %s\n", started.c_str());
      return 1;
    }
    images = std::make_unique<halvern::test::ScratchDir>("brimlet-bench-images-");
    imagePath = images->path() + "/Image.qmi";
    InitDiskSpaceFunctions();
    CreateForms();
    Marrowgate->show();
    // One formatted image, made through the window, mounted again each round.
    Marrowgate->SetActivePage(1);
    Marrowgate->Location->setText(QString::fromStdString(images->path()));
    Marrowgate->SizeMb->setValue(64);
    Marrowgate->Passwd->setText(kPassword);
    Marrowgate->CnfPasswd->setText(kPassword);
    // Creates the image from the create page; the window mounts it as a third page and formats it
    // while this code goes on.
    Marrowgate->SuperButtonClick(Marrowgate->SuperButton);
    // Waits up to 120 s until every started format has had its outcome checked, then unmounts, so
    // each round mounts the image afresh.
    if (Marrowgate->PageControl->count() != 3 ||
        !QTest::qWaitFor([] { return Ostrel64->FormatsUnderWay() == 0; }, 120000) || !Unmount()) {
      std::fprintf(stderr, "bench_brimlet: the image could not be made\n");
      return 1;
    }
    benchmark::RegisterBenchmark("MountClickToDiskPage", MountClickToDiskPage)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(10);
    benchmark::RegisterBenchmark("MountThroughToolAlone", MountThroughToolAlone)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(10);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The forms and the host exist only when the mount benchmarks were set up.
  if (host) {
    FreeForms();
    host->StopHost();
    halvern::test::ReleaseLeftovers(host->root());
  }
  return 0;
}

// Threnk64: classifies the running Windows edition and native processor into
// its exit code. It reads no argument, prints nothing and writes nothing.
#include "VersionProbe.h"

namespace {

// 0 not NT 5; 1 NT 5.0; 2 NT 5.x personal or workstation; 3 NT 5.x server or
// domain controller.
int Edition(VersionProbe& probe, const VersionRecord& record) {
  if (record.underlyingPlatform != PlatformNt) return 0;
  if (probe.IsNt50(record)) return 1;
  if (!probe.IsNt5x(record)) return 0;
  if (probe.IsNt5xPersonal(record)) return 2;
  if (probe.IsNt5xWorkstation(record)) return 2;
  if (probe.IsNt5xServer(record)) return 3;
  if (probe.IsNt5xDomainController(record)) return 3;
  return 0;
}

int ProcessorBase(DWORD nativeProcessor) {
  switch (nativeProcessor) {
    case ProcessorItanium:
      return 20;
    case ProcessorX64:
      return 30;
    default:
      return 10;
  }
}

}  // namespace

int main() {
  VersionProbe* probe = new VersionProbe();
  VersionRecord record = {};
  int exitCode = 0;
  if (probe->ReadVersionRecord(record)) {
    exitCode = ProcessorBase(record.nativeProcessor) + Edition(*probe, record);
  }
  delete probe;
  return exitCode;
}

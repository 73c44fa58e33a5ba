// The edition predicates; they read the underlying half only.
#include "VersionProbe.h"

bool VersionProbe::IsNt50(const VersionRecord& record) {
  return record.underlyingPlatform == PlatformNt && record.underlyingMajor == 5 &&
         record.underlyingMinor == 0;
}

bool VersionProbe::IsNt5x(const VersionRecord& record) {
  return record.underlyingPlatform == PlatformNt && record.underlyingMajor == 5 &&
         record.underlyingMinor != 0;
}

bool VersionProbe::IsNt5xPersonal(const VersionRecord& record) {
  return IsNt5x(record) && (record.suiteFlags & SuitePersonal) != 0;
}

bool VersionProbe::IsNt5xWorkstation(const VersionRecord& record) {
  return IsNt5x(record) && record.productType == ProductWorkstation &&
         (record.suiteFlags & SuitePersonal) == 0;
}

bool VersionProbe::IsNt5xServer(const VersionRecord& record) {
  return IsNt5x(record) && record.productType == ProductServer;
}

bool VersionProbe::IsNt5xDomainController(const VersionRecord& record) {
  return IsNt5x(record) && record.productType == ProductDomainController;
}

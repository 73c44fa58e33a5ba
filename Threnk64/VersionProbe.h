#pragma once
// Reads the version record from the version, system information and registry
// services, and answers the edition predicates on it. Everything only reads.
#include "VersionRecord.h"

class VersionProbe {
 public:
  VersionProbe() {}
  ~VersionProbe() {}

  // True when a version was read and the record filled; false leaves it zero.
  bool ReadVersionRecord(VersionRecord& record);

  // The number formed by the first run of digits in the text; 0 without one.
  WORD ServicePackFromText(const CHAR* text);
  // The service pack of "CSDVersion", for systems without GetVersionExA.
  WORD ServicePackFromRegistry();

  void ProbeNt4ServicePack6a(VersionRecord& record);
  void ProbeSubVersionNumber(VersionRecord& record);
  void ProbeCurrentType(VersionRecord& record);
  void ProbeProductType(VersionRecord& record, bool flagsOnly);
  void ProbeProductSuite(VersionRecord& record);
  void ProbeTerminalServerMode(VersionRecord& record);
  void ProbeMediaCenter(VersionRecord& record);

  bool IsNt50(const VersionRecord& record);
  bool IsNt5x(const VersionRecord& record);
  bool IsNt5xPersonal(const VersionRecord& record);
  bool IsNt5xWorkstation(const VersionRecord& record);
  bool IsNt5xServer(const VersionRecord& record);
  bool IsNt5xDomainController(const VersionRecord& record);
};

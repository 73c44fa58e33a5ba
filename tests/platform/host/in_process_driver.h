#pragma once
// The disk image driver loaded in the test process, for tests of the host's
// pieces over real devices without the host around them.
#include "halvern/nt_host.h"
#include "halvern_test/scratch.h"
#include "volumes.h"

// Sets the driver's parameters for one disk device and loads it; the status of
// the load (STATUS_UNSUCCESSFUL when its parameters cannot be written).
halvern::nt::Status LoadInProcessDriver(halvern::nt::Driver** driver);

// A private root with the driver loaded and its devices known to a volume
// manager; the driver's debug output is dropped.
class InProcessDriverTest : public halvern::test::PrivateRootTest<> {
 protected:
  void SetUp() override;
  // Shuts the volumes down (again, if the test did), then unloads the driver.
  void TearDown() override;

  halvern::nt::Driver* driver_ = nullptr;
  halvern::host::VolumeManager volumes_;
};

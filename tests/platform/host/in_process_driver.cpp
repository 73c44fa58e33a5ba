// The driver loaded in the test process: DriverEntry called with its own
// parameter types.
#include "ImageDevice.h"
#include "halvern/registry_store.h"
#include "in_process_driver.h"

namespace {

// Adapts the loader's untyped entry point to DriverEntry's parameter types; the pointers are only
// cast, not checked.
halvern::nt::Status InProcessDriverEntry(void* driverObject, void* registryPath) {
  return DriverEntry(static_cast<PDRIVER_OBJECT>(driverObject),
                     static_cast<PUNICODE_STRING>(registryPath));
}

}  // namespace

halvern::nt::Status LoadInProcessDriver(halvern::nt::Driver** driver) {
  namespace registry = halvern::registry;
  // Written before the load so DriverEntry finds one device among its parameters; any nonzero
  // result from SetValue stops the load.
  if (registry::SetValue("HKLM\\SYSTEM\\CurrentControlSet\\Services\\halvern\\Parameters",
                         "NumberOfDevices", registry::DwordValue(1)) != 0)
    return STATUS_UNSUCCESSFUL;
  return halvern::nt::LoadDriver(
      &InProcessDriverEntry, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\halvern",
      driver);
}

void InProcessDriverTest::SetUp() {
  PrivateRootTest::SetUp();
  halvern::nt::SetDebugSink([](const char*) {});
  ASSERT_GE(LoadInProcessDriver(&driver_), 0);
  // Only devices under \Device\Halvern that exist once the driver is loaded are handed to the
  // volume manager.
  ASSERT_TRUE(volumes_.Start(halvern::nt::ListDirectory("\\Device\\Halvern")).ok());
}

void InProcessDriverTest::TearDown() {
  volumes_.Shutdown();
  if (driver_) halvern::nt::UnloadDriver(driver_);
  halvern::nt::SetDebugSink(nullptr);
  PrivateRootTest::TearDown();
}

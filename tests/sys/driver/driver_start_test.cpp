// Driver start, its devices, and unload.
#include <algorithm>
#include <string>
#include <vector>

#include "driver_access.h"
#include "driver_fixture.h"
#include "halvern/registry_store.h"

namespace drivertest {
namespace {

// Builds the names expected under \Device\Halvern: first the disk names, then as many CD names.
// For a count of 2 that is Halvern0, Halvern1, HalvernCd0, HalvernCd1. The caller sorts them, so
// their order here does not matter.
std::vector<std::string> ExpectedDevices(unsigned count) {
  std::vector<std::string> names;
  for (unsigned n = 0; n < count; ++n) names.push_back("Halvern" + std::to_string(n));
  for (unsigned n = 0; n < count; ++n) names.push_back("HalvernCd" + std::to_string(n));
  return names;
}

// One device-count scenario: how NumberOfDevices is set (not at all, as a DWORD, or as text) and
// how many devices of each kind the load must create.
struct DeviceSetRow {
  const char* name;
  enum { kNoParameters, kDword, kText } setting;
  uint32_t value;
  unsigned devicesPerKind;
};

class DeviceSetTest : public DriverTest, public ::testing::WithParamInterface<DeviceSetRow> {};

TEST_P(DeviceSetTest, CreatesDiskAndCdDevicesByNumber) {
  const DeviceSetRow& row = GetParam();
  // kNoParameters writes nothing. Its row expects 4 devices per kind, which is the count used when
  // no value is set.
  if (row.setting == DeviceSetRow::kDword) SetDeviceCount(row.value);
  // The text "12" takes the place of a DWORD. Its row expects 4 per kind, not 12, so a value of
  // the wrong type counts as missing.
  if (row.setting == DeviceSetRow::kText) {
    ASSERT_EQ(halvern::registry::SetValue(kParametersKey, "NumberOfDevices",
                                          halvern::registry::TextValue("12")),
              0u);
  }
  ASSERT_TRUE(StatusIs(kSuccess, Load()));

  // Both lists are sorted, so the comparison ignores the order in which the directory lists its
  // entries.
  std::vector<std::string> names = halvern::nt::ListDirectory("\\Device\\Halvern");
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = ExpectedDevices(row.devicesPerKind);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  // One live system thread per device, disk or CD: 2 × devicesPerKind.
  EXPECT_EQ(halvern::nt::LiveSystemThreads(), 2 * row.devicesPerKind);

  // After Unload the device directory, every worker thread and every DDK allocation must be gone.
  Unload();
  EXPECT_FALSE(halvern::nt::ObjectExists("\\Device\\Halvern"));
  EXPECT_EQ(halvern::nt::LiveSystemThreads(), 0u);
  EXPECT_EQ(DdkAllocations(), 0u);
}

// The lambda turns each row's name into the test name's suffix.
INSTANTIATE_TEST_SUITE_P(
    Rows, DeviceSetTest,
    ::testing::Values(DeviceSetRow{"NoParametersKey", DeviceSetRow::kNoParameters, 0, 4},
                      DeviceSetRow{"One", DeviceSetRow::kDword, 1, 1},
                      DeviceSetRow{"Twelve", DeviceSetRow::kDword, 12, 12},
                      DeviceSetRow{"TextValueCountsAsMissing", DeviceSetRow::kText, 0, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverTest, CountZeroFailsTheLoadAndLeavesNothing) {
  SetDeviceCount(0);
  EXPECT_TRUE(StatusIs(kInvalidParameter, Load()));
  // The load failed, so driver_ is cleared instead of calling Unload. The checks below then show
  // that the failed load itself left nothing behind.
  driver_ = nullptr;
  EXPECT_FALSE(halvern::nt::ObjectExists("\\Device\\Halvern"));
  EXPECT_EQ(halvern::nt::LiveSystemThreads(), 0u);
  EXPECT_EQ(DdkAllocations(), 0u);
}

TEST_F(DriverTest, LoadsAgainAfterUnload) {
  SetDeviceCount(1);
  ASSERT_TRUE(StatusIs(kSuccess, Load()));
  Unload();
  ASSERT_TRUE(StatusIs(kSuccess, Load()));
  // The second load can create the same device names again.
  EXPECT_TRUE(halvern::nt::ObjectExists(DiskName(0)));
}

// Fresh CD-ROM devices are read-only before any mount; disks are not. Both take
// removable media and direct I/O.
TEST_F(DriverTest, FreshDevicesCarryTheirCharacteristics) {
  SetDeviceCount(2);
  ASSERT_TRUE(StatusIs(kSuccess, Load()));
  std::vector<DeviceFacts> devices = Devices();
  // Two devices of each kind make 4.
  ASSERT_EQ(devices.size(), 4u);
  for (const DeviceFacts& device : devices) {
    // readOnly must equal cdrom: true for each CD, false for each disk.
    EXPECT_EQ(device.readOnly, device.cdrom);
    EXPECT_TRUE(device.removable);
    EXPECT_TRUE(device.directIo);
  }
}

// A device without an image opens and closes, and answers every request but a
// mount "no media".
TEST_F(DriverTest, EmptyDeviceOpensAndAnswersNoMedia) {
  SetDeviceCount(1);
  ASSERT_TRUE(StatusIs(kSuccess, Load()));
  for (const std::string& name : {DiskName(0), CdName(0)}) {
    OpenFile* device = OpenDevice(name);
    ASSERT_NE(device, nullptr);
    std::vector<uint8_t> out;
    // bytes starts at 7, so the check shows the driver sets it to 0 and does not just leave it
    // untouched.
    uint32_t bytes = 7;
    // Unmount, query, three disk requests and one code the driver does not handle. Mount is left
    // out because it is the one request an empty device acts on.
    for (uint32_t code :
         {static_cast<uint32_t>(kUnmount), static_cast<uint32_t>(kQuery), 0x70000u /* geometry */,
          0x7405Cu /* length */, 0x70024u /* writable */, 0x22FFFCu /* not ours */}) {
      // The failing code is printed in hex.
      EXPECT_TRUE(StatusIs(kNoMedia, Control(device, code, {}, &out, 300, &bytes)))
          << std::hex << code;
      EXPECT_EQ(bytes, 0u);
    }
    std::vector<uint8_t> buffer(512);
    // transferred starts at 7 for the same reason as bytes above.
    uint32_t transferred = 7;
    EXPECT_TRUE(StatusIs(kNoMedia, halvern::nt::Read(device, buffer.data(), 512, 0, &transferred)));
    EXPECT_EQ(transferred, 0u);
  }
}

}  // namespace
}  // namespace drivertest

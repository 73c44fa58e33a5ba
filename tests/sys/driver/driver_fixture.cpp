/*
 * Runs the driver on a private scratch root for each test. DriverTest creates the root and its
 * images directory, points HALVERN_ROOT at it, loads the driver, and keeps every handle it opens.
 * TearDown closes those handles before it unloads the driver, then clears pool fault injection and
 * removes the root. Mount, Unmount and Control build each request and check how many bytes it
 * reports back. WorkerGate listens for the workers' "THREAD" debug prints and can stall them
 * there, and GatedDiskTest sets one up before it loads two devices of each kind.
 */
#include "driver_fixture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "driver_access.h"
#include "halvern/registry_store.h"
#include "halvern_test/scratch.h"

namespace drivertest {

// Exactly the first 16 characters are used as raw key bytes, with no terminator.
Key MakeKey(const char* text16) { return Key(text16, text16 + 16); }

std::string DiskName(unsigned n) { return "\\Device\\Halvern\\Halvern" + std::to_string(n); }
std::string CdName(unsigned n) { return "\\Device\\Halvern\\HalvernCd" + std::to_string(n); }

std::vector<uint8_t> MountRequestBytes(const std::string& ntPath, uint64_t imageSize,
                                       uint8_t readOnly, const Key& key) {
  // Zero-filled, so any byte that is not written below stays zero. A 40-character path gives 71
  // bytes.
  std::vector<uint8_t> bytes(ntPath.size() + 31, 0);
  // The image size, least significant byte first: 1048576 (0x100000) sets bytes[2] to 0x10 and
  // leaves the other seven zero.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(imageSize >> (8 * i));
  bytes[8] = readOnly;
  std::memcpy(&bytes[9], key.data(), 16);
  // The name length takes two bytes, low byte first (300 gives 0x2C, 0x01). The name itself is the
  // path's narrow bytes as they stand.
  bytes[kNameLengthOffset] = static_cast<uint8_t>(ntPath.size());
  bytes[kNameLengthOffset + 1] = static_cast<uint8_t>(ntPath.size() >> 8);
  std::memcpy(&bytes[kNameOffset], ntPath.data(), ntPath.size());
  return bytes;
}

WorkerGate::WorkerGate() {
  halvern::nt::SetDebugSink([this](const char* text) { Print(text); });
}

WorkerGate::~WorkerGate() {
  // Opened before the sink goes, so no worker stays blocked inside Print.
  Open();
  halvern::nt::SetDebugSink(nullptr);
}

void WorkerGate::Close(size_t workers) {
  std::unique_lock lock(mutex_);
  // The set counts distinct worker threads, so a worker that arrives again counts once. Workers
  // that arrive before the gate closes pass straight through.
  changed_.wait(lock, [&] { return waiting_.size() >= workers; });
  closed_ = true;
}

void WorkerGate::WaitUntilHeld() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return held_ > 0; });
}

void WorkerGate::Open() {
  std::lock_guard lock(mutex_);
  closed_ = false;
  changed_.notify_all();
}

void WorkerGate::Print(const char* text) {
  if (std::strcmp(text, "THREAD") != 0) return;
  std::unique_lock lock(mutex_);
  waiting_.insert(std::this_thread::get_id());
  changed_.notify_all();
  if (!closed_) return;
  ++held_;
  changed_.notify_all();
  // Print runs on the worker's own thread, so the worker stalls inside its debug print. The wait
  // releases the mutex until Open is called.
  changed_.wait(lock, [this] { return !closed_; });
  --held_;
}

size_t DdkAllocations() {
  return halvern::nt::PoolAllocationsWithTag(halvern::nt::MakeTag("Ddk "));
}

void DriverTest::SetUp() {
  // Each test gets a new root, exported with overwrite so it replaces any earlier value before the
  // load reads it.
  root_ = halvern::test::MakeScratchDirectory("halvern-driver-");
  ASSERT_NE(root_, "");
  setenv("HALVERN_ROOT", root_.c_str(), 1);
  images_ = root_ + "/images";
  ASSERT_EQ(mkdir(images_.c_str(), 0755), 0);
  // Ordinary users must reach the images directory in the impersonation tests.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
}

void DriverTest::TearDown() {
  // Handles are closed before the unload, so the devices are not held open while the driver goes.
  for (OpenFile* file : open_) halvern::nt::Close(file);
  open_.clear();
  Unload();
  // Turns pool fault injection off, so a test that leaves it armed does not affect the next one.
  halvern::nt::FailNthPoolAllocation(0);
  halvern::test::RemoveTree(root_);
  unsetenv("HALVERN_ROOT");
}

void DriverTest::SetDeviceCount(uint32_t count) {
  ASSERT_EQ(halvern::registry::SetValue(kParametersKey, "NumberOfDevices",
                                        halvern::registry::DwordValue(count)),
            0u);
}

Status DriverTest::Load() {
  return halvern::nt::LoadDriver(&CapturingDriverEntry, kServiceKey, &driver_);
}

void DriverTest::Unload() {
  // Does nothing when nothing is loaded, so a test's own Unload and the later TearDown can both
  // call it.
  if (driver_ == nullptr) return;
  halvern::nt::UnloadDriver(driver_);
  driver_ = nullptr;
  // Forgotten after the unload, so later queries return empty rather than touch a driver that is
  // gone.
  ForgetDriverObject();
}

OpenFile* DriverTest::OpenDevice(const std::string& ntName, uint32_t access) {
  OpenFile* file = nullptr;
  Status status = halvern::nt::Open(ntName, access, &file);
  EXPECT_TRUE(StatusIs(kSuccess, status)) << ntName;
  // Only a handle that was opened is kept for TearDown to close; a refused open returns null.
  if (file != nullptr) open_.push_back(file);
  return file;
}

Status DriverTest::Mount(OpenFile* device, const std::string& linuxPath, uint64_t imageSize,
                         uint8_t readOnly, const Key& key) {
  std::vector<uint8_t> request = MountRequestBytes(NtPath(linuxPath), imageSize, readOnly, key);
  // Preset to 0xFFFF so that the check shows the driver set the count to zero rather than leaving
  // it untouched.
  uint32_t bytes = 0xFFFF;
  Status status = halvern::nt::DeviceControl(
      device, kMount, request.data(), static_cast<uint32_t>(request.size()), nullptr, 0, &bytes);
  EXPECT_EQ(bytes, 0u);
  return status;
}

Status DriverTest::Unmount(OpenFile* device) {
  uint32_t bytes = 0xFFFF;
  Status status = halvern::nt::DeviceControl(device, kUnmount, nullptr, 0, nullptr, 0, &bytes);
  EXPECT_EQ(bytes, 0u);
  return status;
}

Status DriverTest::Control(OpenFile* device, uint32_t code, const std::vector<uint8_t>& input,
                           std::vector<uint8_t>* output, uint32_t outputLength, uint32_t* bytes) {
  // Filled with 0xEE so bytes the driver did not write can be recognised. An empty input or a zero
  // output length passes null.
  output->assign(outputLength, 0xEE);
  return halvern::nt::DeviceControl(
      device, code, input.empty() ? nullptr : input.data(), static_cast<uint32_t>(input.size()),
      outputLength == 0 ? nullptr : output->data(), outputLength, bytes);
}

std::vector<uint8_t> DriverTest::FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file leaves the stream failed, so the vector comes back empty.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool DriverTest::FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void DriverTest::PutFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  // trunc replaces any earlier content of the file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

void GatedDiskTest::SetUp() {
  DriverTest::SetUp();
  // Made before the load so it sees every worker's first wait.
  gate_ = std::make_unique<WorkerGate>();
  SetDeviceCount(2);
  ASSERT_TRUE(StatusIs(kSuccess, Load()));
  disk_ = OpenDevice(DiskName(0));
}

void GatedDiskTest::TearDown() {
  // Opened before the unload, so any worker held at the gate can go on and end.
  gate_->Open();
  DriverTest::TearDown();
  gate_.reset();
}

}  // namespace drivertest

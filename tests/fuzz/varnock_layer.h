#pragma once
// A Win32 layer for the disk control tool that answers without a host: the
// DOS device table, volume handles and the driver's mount, query and unmount
// answered from a small model, the event log and standard output kept in
// memory. Each call that can fail on a real machine asks the fuzz input's
// "fates" whether it fails this time, and with which error.
#include <cstdint>
#include <string>
#include <vector>

namespace varnock_layer {

struct MountSent {
  std::vector<uint8_t> request;  // the input bytes as sent
  int device;
};

struct Model {
  std::vector<uint8_t> fates;  // one per call that may fail; past the end: success
  size_t nextFate = 0;
  std::string bound[26];  // letter -> target device, "" when free
  bool mounted[2] = {false, false};
  std::vector<uint8_t> mountedName[2];
  uint64_t mountedSize[2] = {0, 0};
  std::vector<MountSent> mounts;
  std::string output;
  std::vector<std::string> events;
  int openHandles = 0;
  int eventSources = 0;
  int messages = 0;  // FormatMessageA buffers not yet freed
};

// Starts a run: the model as given, no handle open.
void Reset(const std::vector<uint8_t>& fates);
Model& State();

}  // namespace varnock_layer

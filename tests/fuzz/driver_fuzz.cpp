// The driver's control interface as any member of group halvern reaches it
// through the host: device control requests with any code, any input and output
// lengths and any bytes, mount requests among them, and reads and writes, on
// the disk and CD-ROM devices, through handles with and without write access.
// Each input starts from devices without images; mounts reach only files in a
// scratch directory (see Confine).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "byte_reader.h"

#include "ImageControl.h"
#include "fuzz_support.h"
#include "halvern/nt_host.h"

namespace nt = halvern::nt;
using halvern_fuzz::Fail;

namespace {

constexpr uint32_t Ctl(uint32_t device, uint32_t function, uint32_t access) {
  return (device << 16) | (access << 14) | (function << 2);
}
constexpr uint32_t kAny = 0, kRead = 1, kReadWrite = 3;
constexpr uint32_t kDisk = 7, kCdRom = 2, kStorage = 0x2d, kFileSystem = 9;

// The codes the driver and the layer know, and a few neighbours.
constexpr uint32_t kMount = static_cast<uint32_t>(IOCTL_IMAGE_MOUNT);
constexpr uint32_t kUnmount = static_cast<uint32_t>(IOCTL_IMAGE_UNMOUNT);
constexpr uint32_t kQuery = static_cast<uint32_t>(IOCTL_IMAGE_QUERY);

const uint32_t kCodes[] = {
    kMount,
    kUnmount,
    kQuery,
    Ctl(kDisk, 0x0000, kAny),
    Ctl(kDisk, 0x0001, kRead),
    Ctl(kDisk, 0x0002, kReadWrite),
    Ctl(kDisk, 0x0003, kRead),
    Ctl(kDisk, 0x0005, kAny),
    Ctl(kDisk, 0x0009, kAny),
    Ctl(kDisk, 0x0012, kAny),
    Ctl(kDisk, 0x0017, kRead),
    Ctl(kDisk, 0x0028, kAny),
    Ctl(kDisk, 0x0200, kRead),
    Ctl(kDisk, 0x0201, kRead),
    Ctl(kCdRom, 0x0000, kRead),
    Ctl(kCdRom, 0x0013, kRead),
    Ctl(kCdRom, 0x0200, kRead),
    Ctl(kCdRom, 0x0201, kRead),
    Ctl(kStorage, 0x0200, kRead),
    Ctl(kStorage, 0x0200, kAny),
    Ctl(kStorage, 0x0201, kRead),
    Ctl(kStorage, 0x0202, kRead),
    Ctl(kStorage, 0x0203, kRead),
    Ctl(kStorage, 0x0420, kAny),
    Ctl(kFileSystem, 6, kAny),
    Ctl(kFileSystem, 7, kAny),
    Ctl(kFileSystem, 8, kAny),
};

constexpr uint32_t kReadData = 0x1, kWriteData = 0x2, kSynchronize = 0x100000;

struct State {
  std::string images;    // <root>/images, where mounts may create and open files
  std::string safeName;  // "\??\<images>/", the prefix every reachable image name has
  nt::Driver* driver = nullptr;
  std::vector<nt::OpenFile*> handles;  // each device read-write, then read-only
  size_t devices = 0;
  size_t baselineObjects = 0;
  bool mountSent = false;  // this input sent a mount request: Reset has work to do
};
State* state;

void PutFile(const std::string& path, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, bytes.data(), size) != static_cast<ssize_t>(size))
    Fail("cannot write %s", path.c_str());
  close(fd);
}

void Confine(std::vector<uint8_t>& in) {
  halvern_fuzz::ConfineMountRequest(in.data(), in.size(), state->images);
}

std::vector<uint8_t> Bytes(halvern_fuzz::ByteReader& fdp, size_t length) {
  std::vector<uint8_t> bytes = fdp.ConsumeBytes<uint8_t>(length);
  bytes.resize(length);
  return bytes;
}

uint32_t Length(halvern_fuzz::ByteReader& fdp) {
  // Large buffers are rare: each one costs page faults rather than coverage.
  switch (fdp.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      return 0;
    case 1:
      return fdp.ConsumeIntegralInRange<uint32_t>(1, 64);
    case 7:
      return fdp.ConsumeIntegralInRange<uint32_t>(0, 256 * 1024);
    default:
      return fdp.ConsumeIntegralInRange<uint32_t>(0, 1024);
  }
}

void Control(nt::OpenFile* handle, uint32_t code, std::vector<uint8_t> input, uint32_t outLength) {
  if (code == kMount) {
    Confine(input);
    state->mountSent = true;
  }
  std::vector<uint8_t> output(outLength, 0xEE);
  uint32_t returned = 0;
  nt::Status status = nt::DeviceControl(
      handle, code, input.empty() ? nullptr : input.data(), static_cast<uint32_t>(input.size()),
      output.empty() ? nullptr : output.data(), outLength, &returned);
  // A count beyond the output would be copied past it; without an output
  // nothing is copied (a verify answers the length asked for).
  if (outLength > 0 && returned > outLength)
    Fail("code 0x%08X: %u bytes returned into %u", code, returned, outLength);
  if (code == kQuery && status >= 0) {
    if (returned < MountRecordOverhead || outLength < MountRecordOverhead)
      Fail("a query reply of %u bytes", returned);
    for (size_t i = 9; i < 26; ++i)
      if (output[i] != 0) Fail("a query reply carries key bytes");
  }
}

// A mount request built from its fields, with its lengths a little off at times.
std::vector<uint8_t> BuildMountRequest(halvern_fuzz::ByteReader& fdp) {
  uint8_t key[16];
  std::vector<uint8_t> keyBytes = Bytes(fdp, 16);
  memcpy(key, keyBytes.data(), 16);
  uint8_t readOnly = fdp.ConsumeIntegralInRange<uint8_t>(0, 2);
  uint64_t size;
  switch (fdp.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      size = 0;
      break;
    case 1:
      size = fdp.ConsumeIntegralInRange<uint64_t>(1, 70000);
      break;
    default:
      size = fdp.ConsumeIntegral<uint64_t>();
      break;
  }
  std::string name;
  switch (fdp.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      name = state->safeName + "a";
      break;  // the existing image
    case 1:
      name = state->safeName + fdp.ConsumeRandomLengthString(40);
      break;
    case 2:
      name = "\\??\\X:\\" + fdp.ConsumeRandomLengthString(40);
      break;  // drive X is <images>
    case 3:
      name = "\\Device\\Halvern\\Halvern0";
      break;
    default:
      name = fdp.ConsumeRandomLengthString(60);
      break;
  }
  std::vector<uint8_t> request = halvern_fuzz::MountRequestBytes(name, size, readOnly, key);
  int delta = fdp.ConsumeIntegralInRange<int>(-4, 4);
  if (fdp.ConsumeBool()) {
    uint16_t nameLength = static_cast<uint16_t>(name.size() + delta);
    request[offsetof(MountRequest, nameLength)] = static_cast<uint8_t>(nameLength);
    request[offsetof(MountRequest, nameLength) + 1] = static_cast<uint8_t>(nameLength >> 8);
  }
  int slack = fdp.ConsumeIntegralInRange<int>(-4, 4);
  request.resize(
      slack < 0 && static_cast<size_t>(-slack) > request.size() ? 0 : request.size() + slack);
  return request;
}

int64_t Offset(halvern_fuzz::ByteReader& fdp) {
  switch (fdp.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      return fdp.ConsumeIntegralInRange<int64_t>(0, 8192) * 8;
    case 1:
      return fdp.ConsumeIntegralInRange<int64_t>(0, 300 * 1024);
    default:
      return fdp.ConsumeIntegral<int64_t>();
  }
}

void Transfer(halvern_fuzz::ByteReader& fdp, bool write) {
  nt::OpenFile* handle =
      state->handles[fdp.ConsumeIntegralInRange<size_t>(0, state->handles.size() - 1)];
  int64_t offset = Offset(fdp);
  uint32_t length;
  switch (fdp.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      length = fdp.ConsumeIntegralInRange<uint32_t>(0, 70000);
      break;
    case 1:
      length = fdp.ConsumeIntegralInRange<uint32_t>(0, 4096);
      break;
    default:
      length = fdp.ConsumeIntegralInRange<uint32_t>(0, 64) * 8;
      break;
  }
  std::vector<uint8_t> buffer = write ? Bytes(fdp, length) : std::vector<uint8_t>(length, 0xEE);
  uint32_t transferred = 0xFFFFFFFFu;
  nt::Status status = write ? nt::Write(handle, buffer.data(), length, offset, &transferred)
                            : nt::Read(handle, buffer.data(), length, offset, &transferred);
  if (status >= 0 && transferred > length)
    Fail("%s of %u bytes moved %u", write ? "write" : "read", length, transferred);
}

// Back to devices without images, and the scratch directory as it was.
void Reset() {
  for (size_t d = 0; d < state->devices; ++d) {
    uint32_t returned = 0;
    nt::DeviceControl(state->handles[d], kUnmount, nullptr, 0, nullptr, 0, &returned);
  }
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(state->images, ignored))
    std::filesystem::remove_all(entry.path(), ignored);
  PutFile(state->images + "/a", 4096 + 13);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  state = new State;
  std::string root = halvern_fuzz::PrivateRoot("halvern-fuzz-driver-");
  state->images = root + "/images";
  std::filesystem::create_directory(state->images);
  state->safeName = "\\??\\" + state->images + "/";
  std::string images = state->images;
  nt::SetDriveResolver([images](char letter) { return letter == 'X' ? images : std::string(); });
  state->driver = halvern_fuzz::LoadDriver(1);
  std::vector<std::string> names = nt::ListDirectory("\\Device\\Halvern");
  state->devices = names.size();
  for (uint32_t access : {kReadData | kWriteData | kSynchronize, kReadData | kSynchronize}) {
    for (const std::string& name : names) {
      nt::OpenFile* file = nullptr;
      nt::Status status = nt::Open("\\Device\\Halvern\\" + name, access, &file);
      if (status < 0) Fail("cannot open %s: 0x%08X", name.c_str(), static_cast<unsigned>(status));
      state->handles.push_back(file);
    }
  }
  Reset();
  state->baselineObjects = nt::LiveKernelObjects();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halvern_fuzz::ByteReader fdp(data, size);
  for (int step = 0; step < 12 && fdp.remaining_bytes() > 0; ++step) {
    nt::OpenFile* handle =
        state->handles[fdp.ConsumeIntegralInRange<size_t>(0, state->handles.size() - 1)];
    switch (fdp.ConsumeIntegralInRange<int>(0, 4)) {
      case 0: {  // a known code, any buffers
        uint32_t code = kCodes[fdp.ConsumeIntegralInRange<size_t>(0, std::size(kCodes) - 1)];
        std::vector<uint8_t> input = Bytes(fdp, Length(fdp));
        Control(handle, code, std::move(input), Length(fdp));
        break;
      }
      case 1: {  // any code
        uint32_t code = fdp.ConsumeIntegral<uint32_t>();
        std::vector<uint8_t> input = Bytes(fdp, Length(fdp));
        Control(handle, code, std::move(input), Length(fdp));
        break;
      }
      case 2:
        Control(handle, kMount, BuildMountRequest(fdp), Length(fdp));
        break;
      case 3:
        Transfer(fdp, false);
        break;
      default:
        Transfer(fdp, true);
        break;
    }
  }
  if (state->mountSent) Reset();
  state->mountSent = false;
  // Each device may keep the identity of its last mount until the next one.
  size_t objects = nt::LiveKernelObjects();
  if (objects > state->baselineObjects + state->devices)
    Fail("kernel objects left behind: %zu, at the start %zu", objects, state->baselineObjects);
  return 0;
}

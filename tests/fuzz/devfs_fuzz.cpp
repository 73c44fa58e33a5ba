// Device-file transfers: any sequence of reads and writes at any offset and
// length through the device files' FUSE read and write handlers, on a small
// image whose size is no multiple of a cipher block or a sector, checked
// against a plain model of the deciphered bytes and, after each input, the
// image file against the model enciphered. A read-only image on the CD-ROM
// device refuses every write and keeps its bytes.
//
// The handlers run as the host's device file system has them, without the
// kernel, through the test support's stand-ins for fuse_new and
// fuse_get_context.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ImageControl.h"
#include "TeaCipher.h"
#include "byte_reader.h"
#include "devfs.h"
#include "halvern_test/fuse_capture.h"
#include "fuzz_support.h"
#include "volumes.h"

namespace nt = halvern::nt;
using halvern_fuzz::Fail;

namespace {

constexpr int64_t kImageSize = 3 * 4096 + 517;  // no multiple of 8 or 512
const uint8_t kKey[16] = {'f', 'u', 'z', 'z', ' ',  'k',  'e',  'y',
                          0,   1,   2,   3,   0xFC, 0xFD, 0xFE, 0xFF};

struct Device {
  const char* path;  // "/Halvern0"
  std::string file;  // the image file
  bool readOnly;
  std::vector<uint8_t> original;  // the file's bytes at the start of each input
  std::vector<uint8_t> initial;   // their deciphering
  std::vector<uint8_t> model;     // the deciphered bytes, as a reader must see them
  bool written = false;           // written since the file was last put back
};

struct State {
  halvern::host::VolumeManager volumes;
  halvern::host::DeviceFileSystem* files = nullptr;
  Device devices[2];
};
State* state;

// Deciphers block by block with the single-block routine; the last, partial
// block of the file is read as if padded with zeros, as the driver reads it.
std::vector<uint8_t> Decipher(const std::vector<uint8_t>& file) {
  std::vector<uint8_t> padded = file;
  padded.resize((file.size() + 7) / 8 * 8, 0);
  std::vector<uint8_t> plain(padded.size());
  for (size_t i = 0; i < padded.size(); i += 8) TeaDecipher(&padded[i], &plain[i], kKey);
  plain.resize(file.size());
  return plain;
}

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::vector<uint8_t> bytes(kImageSize + 64);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("cannot open %s", path.c_str());
  ssize_t n = pread(fd, bytes.data(), bytes.size(), 0);
  close(fd);
  if (n < 0) Fail("cannot read %s", path.c_str());
  bytes.resize(static_cast<size_t>(n));
  return bytes;
}

void PutFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
    Fail("cannot write %s", path.c_str());
  close(fd);
}

void Mount(nt::OpenFile* device, const std::string& file, bool readOnly) {
  std::vector<uint8_t> request =
      halvern_fuzz::MountRequestBytes("\\??\\" + file, 0, readOnly, kKey);
  uint32_t returned = 0;
  nt::Status s = nt::DeviceControl(device, static_cast<uint32_t>(IOCTL_IMAGE_MOUNT), request.data(),
                                   static_cast<uint32_t>(request.size()), nullptr, 0, &returned);
  if (s < 0) Fail("cannot mount %s: 0x%08X", file.c_str(), static_cast<unsigned>(s));
}

int64_t Offset(halvern_fuzz::ByteReader& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      return in.ConsumeIntegral<int64_t>();
    case 1:
      return kImageSize - 16 + in.ConsumeIntegralInRange<int64_t>(0, 32);  // around the end
    case 2:
      return in.ConsumeIntegralInRange<int64_t>(0, kImageSize / 512) * 512;
    default:
      return in.ConsumeIntegralInRange<int64_t>(0, kImageSize + 64);
  }
}

size_t Size(halvern_fuzz::ByteReader& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      return in.ConsumeIntegralInRange<int>(0, 3) == 0
                 ? in.ConsumeIntegralInRange<size_t>(0, 1024 * 1024)
                 : in.ConsumeIntegralInRange<size_t>(0, 64 * 1024);
    case 1:
      return in.ConsumeIntegralInRange<size_t>(0, 8) * 512;
    case 2:
      return in.ConsumeIntegralInRange<size_t>(0, kImageSize + 600);
    default:
      return in.ConsumeIntegralInRange<size_t>(0, 600);
  }
}

void Read(Device& d, int64_t offset, size_t size) {
  std::vector<char> buffer(size, '\xEE');
  int r = halvern::test::FuseOperations().read(d.path, buffer.data(), size, offset, nullptr);
  int expected;
  if (offset < 0)
    expected = -EINVAL;
  else if (offset >= kImageSize || size == 0)
    expected = 0;
  else
    expected = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(size), kImageSize - offset));
  if (r != expected)
    Fail("%s: read of %zu at %lld answered %d, expected %d", d.path, size,
         static_cast<long long>(offset), r, expected);
  if (r > 0 && memcmp(buffer.data(), d.model.data() + offset, static_cast<size_t>(r)) != 0)
    Fail("%s: read of %zu at %lld gave other bytes than written", d.path, size,
         static_cast<long long>(offset));
}

void Write(Device& d, int64_t offset, size_t size, halvern_fuzz::ByteReader& in) {
  std::vector<uint8_t> pattern = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 64));
  if (pattern.empty()) pattern.push_back(0x5A);
  std::vector<char> buffer(size);
  for (size_t i = 0; i < size; ++i)
    buffer[i] = static_cast<char>(pattern[i % pattern.size()] + i / pattern.size());
  int r = halvern::test::FuseOperations().write(d.path, buffer.data(), size, offset, nullptr);
  // The image never grows, and a cipher block cut off by its end cannot be written.
  const int64_t limit = kImageSize / 8 * 8;
  int expected;
  if (size == 0)
    expected = 0;
  else if (offset < 0)
    expected = -EINVAL;
  else if (offset >= limit)
    expected = -ENOSPC;
  else if (d.readOnly)
    expected = -EROFS;
  else
    expected = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(size), limit - offset));
  if (r != expected)
    Fail("%s: write of %zu at %lld answered %d, expected %d", d.path, size,
         static_cast<long long>(offset), r, expected);
  if (r > 0) memcpy(d.model.data() + offset, buffer.data(), static_cast<size_t>(r));
}

// The image file must hold the model enciphered; the bytes past the last whole
// block are never written.
void CheckFile(Device& d) {
  std::vector<uint8_t> file = FileBytes(d.file);
  if (file.size() != static_cast<size_t>(kImageSize))
    Fail("%s: the image is %zu bytes, was %lld", d.path, file.size(),
         static_cast<long long>(kImageSize));
  const size_t whole = kImageSize / 8 * 8;
  std::vector<uint8_t> cipher(8);
  for (size_t i = 0; i < whole; i += 8) {
    TeaEncipher(&d.model[i], cipher.data(), kKey);
    if (memcmp(cipher.data(), &file[i], 8) != 0)
      Fail("%s: image block at %zu does not hold what was written", d.path, i);
  }
  if (memcmp(&file[whole], &d.original[whole], file.size() - whole) != 0)
    Fail("%s: the bytes past the last whole block changed", d.path);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  state = new State;
  std::string root = halvern_fuzz::PrivateRoot("halvern-fuzz-devfs-");
  halvern_fuzz::LoadDriver(1);
  std::vector<std::string> names = nt::ListDirectory("\\Device\\Halvern");
  halvern::host::Outcome<> started = state->volumes.Start(names);
  if (!started.ok()) Fail("%s", started.message().c_str());
  state->files = new halvern::host::DeviceFileSystem(state->volumes);
  (void)state->files->Mount(root + "/dev");  // fails once fuse_new has the operations
  if (halvern::test::FuseOperations().read == nullptr ||
      halvern::test::FuseOperations().write == nullptr ||
      halvern::test::FuseContext().private_data == nullptr)
    Fail("the device file system gave no operations");

  const char* paths[2] = {"/Halvern0", "/HalvernCd0"};
  for (int i = 0; i < 2; ++i) {
    Device& d = state->devices[i];
    d.path = paths[i];
    d.file = root + "/image" + std::to_string(i);
    d.readOnly = i == 1;
    d.original.resize(kImageSize);
    for (size_t k = 0; k < d.original.size(); ++k)
      d.original[k] = static_cast<uint8_t>(k * 131 + i * 7 + (k >> 8));
    PutFile(d.file, d.original);
    d.initial = Decipher(d.original);
    d.model = d.initial;
    halvern::host::Volume* v = state->volumes.FindByName(paths[i] + 1);
    if (v == nullptr) Fail("no volume %s", paths[i]);
    Mount(v->internal, d.file, d.readOnly);
    if (state->volumes.Length(*v) != kImageSize)
      Fail("%s: length %lld", d.path, static_cast<long long>(state->volumes.Length(*v)));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (Device& d : state->devices) {
    if (!d.written) continue;
    PutFile(d.file, d.original);
    d.model = d.initial;
    d.written = false;
  }
  halvern_fuzz::ByteReader in(data, size);
  for (int step = 0; step < 16 && in.remaining_bytes() > 0; ++step) {
    int op = in.ConsumeIntegralInRange<int>(0, 7);
    int which = in.ConsumeIntegralInRange<int>(0, 3) == 3 ? 1 : 0;  // the disk mostly
    Device& d = state->devices[which];
    int64_t offset = Offset(in);
    size_t length = Size(in);
    if (op == 7) {
      char buffer[16];
      if (halvern::test::FuseOperations().read("/Halvern9", buffer, sizeof buffer, 0, nullptr) !=
              -ENOENT ||
          halvern::test::FuseOperations().write("/", buffer, sizeof buffer, 0, nullptr) != -ENOENT)
        Fail("a transfer on a path without a device did not fail with ENOENT");
    } else if (op >= 4) {
      Write(d, offset, length, in);
      d.written = true;
    } else {
      Read(d, offset, length);
    }
  }
  for (Device& d : state->devices)
    if (d.written) CheckFile(d);
  return 0;
}

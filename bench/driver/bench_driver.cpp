// Sequential 128 KiB transfers over a 512 MiB image through the loaded driver,
// against what a transfer cannot avoid: the same reads and writes on the image
// file opened as the driver opens it (O_DIRECT), plus the buffer transform alone.
//
// Usage: bench_driver [directory on a local disk, default /var/tmp] [rounds, default 3]
// Each round measures every figure once; the speeds shown are the best of the
// rounds, the ratios the median of the rounds' own ratios. Target: per transfer,
// driver time at most 1.25 x (file I/O time + transform time), for writes and reads.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "DriverEntryPoint.h"
#include "TeaCipher.h"
#include "halvern/nt_host.h"
#include "halvern/registry_store.h"

namespace {

constexpr uint64_t kImageSize = 512ull << 20;
constexpr uint32_t kChunk = 128u << 10;
constexpr uint64_t kTransfers = kImageSize / kChunk;
constexpr uint32_t kMount = 0x9019E464;
constexpr uint32_t kUnmount = 0x9019E480;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_driver: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<uint8_t> MountRequest(const std::string& path, uint64_t size, const uint8_t* key) {
  std::string nt = "\\??\\" + path;
  std::vector<uint8_t> bytes(nt.size() + 31, 0);
  std::memcpy(&bytes[0], &size, 8);
  std::memcpy(&bytes[9], key, 16);
  bytes[26] = static_cast<uint8_t>(nt.size());
  bytes[27] = static_cast<uint8_t>(nt.size() >> 8);
  std::memcpy(&bytes[28], nt.data(), nt.size());
  return bytes;
}

struct Figures {
  double driverWrite = 1e9, driverRead = 1e9, fileWrite = 1e9, fileRead = 1e9;
  double encipher = 1e9, decipher = 1e9;
};

void Report(const char* name, double seconds) {
  std::printf("  %-22s %8.1f MB/s  %7.1f us per transfer\n", name,
              static_cast<double>(kImageSize) / seconds / 1e6, seconds / kTransfers * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  std::string directory = argc > 1 ? argv[1] : "/var/tmp";
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  struct statfs fs;
  if (statfs(directory.c_str(), &fs) != 0) Die("cannot reach " + directory);
  if (fs.f_type == 0x01021994) Die(directory + " is a tmpfs; give a directory on a local disk");

  std::string root = directory + "/halvern-bench-XXXXXX";
  if (mkdtemp(root.data()) == nullptr) Die("cannot create a directory under " + directory);
  setenv("HALVERN_ROOT", root.c_str(), 1);
  std::string image = root + "/bench.qmi";
  halvern::registry::SetValue(
      "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\halvern\\Parameters",
      "NumberOfDevices", halvern::registry::DwordValue(1));
  halvern::nt::SetDebugSink([](const char*) {});

  halvern::nt::Driver* driver = nullptr;
  if (halvern::nt::LoadDriver(&BenchDriverEntry,
                              "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\halvern",
                              &driver) != 0)
    Die("cannot load the driver");
  halvern::nt::OpenFile* disk = nullptr;
  if (halvern::nt::Open("\\Device\\Halvern\\Halvern0", 0x1 | 0x2 | 0x100000, &disk) != 0)
    Die("cannot open Halvern0");

  const uint8_t key[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                           '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  std::vector<uint8_t> request = MountRequest(image, kImageSize, key);
  uint32_t bytes = 0;
  if (halvern::nt::DeviceControl(disk, kMount, request.data(), static_cast<uint32_t>(request.size()),
                                 nullptr, 0, &bytes) != 0)
    Die("cannot mount " + image);

  // Page-aligned buffers, as the file system above a disk hands them down.
  auto* buffer = static_cast<uint8_t*>(std::aligned_alloc(4096, kChunk));
  auto* other = static_cast<uint8_t*>(std::aligned_alloc(4096, kChunk));
  for (uint32_t i = 0; i < kChunk; ++i) buffer[i] = static_cast<uint8_t>(i * 31 + 7);

  auto driverPass = [&](bool write) {
    for (uint64_t t = 0; t < kTransfers; ++t) {
      uint32_t done = 0;
      int64_t offset = static_cast<int64_t>(t * kChunk);
      halvern::nt::Status status = write ? halvern::nt::Write(disk, buffer, kChunk, offset, &done)
                                         : halvern::nt::Read(disk, other, kChunk, offset, &done);
      if (status != 0 || done != kChunk) Die("driver transfer failed");
    }
  };
  // The first pass allocates the image's blocks; every measured pass overwrites.
  driverPass(true);

  // The cost of a trip through the queue alone: small reads from the start of the image.
  constexpr int kTrips = 20000;
  double trip = Seconds([&] {
    for (int i = 0; i < kTrips; ++i) {
      uint32_t done = 0;
      if (halvern::nt::Read(disk, other, 4096, 0, &done) != 0) Die("driver read failed");
    }
  });

  // The same file, opened as the driver opens it, for the I/O that a transfer
  // cannot avoid. Each round measures every figure once, in turn, so that a
  // change in the disk's speed over the run touches all of them alike.
  int fd = open(image.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
  if (fd < 0) Die("cannot open " + image + " with O_DIRECT");
  auto filePass = [&](bool write) {
    for (uint64_t t = 0; t < kTransfers; ++t) {
      off_t offset = static_cast<off_t>(t * kChunk);
      ssize_t n = write ? pwrite(fd, other, kChunk, offset) : pread(fd, other, kChunk, offset);
      if (n != static_cast<ssize_t>(kChunk)) Die("file transfer failed");
    }
  };
  auto transformPass = [&](bool encipher) {
    for (uint64_t t = 0; t < kTransfers; ++t) {
      if (encipher)
        TeaEncipherBuffer(buffer, other, kChunk, key);
      else
        TeaDecipherBuffer(buffer, other, kChunk, key);
    }
  };

  Figures best;
  std::vector<double> writeRatios, readRatios;
  for (int r = 0; r < rounds; ++r) {
    Figures round;
    round.driverWrite = Seconds([&] { driverPass(true); });
    round.fileWrite = Seconds([&] { filePass(true); });
    round.encipher = Seconds([&] { transformPass(true); });
    round.driverRead = Seconds([&] { driverPass(false); });
    round.fileRead = Seconds([&] { filePass(false); });
    round.decipher = Seconds([&] { transformPass(false); });
    writeRatios.push_back(round.driverWrite / (round.fileWrite + round.encipher));
    readRatios.push_back(round.driverRead / (round.fileRead + round.decipher));
    best.driverWrite = std::min(best.driverWrite, round.driverWrite);
    best.driverRead = std::min(best.driverRead, round.driverRead);
    best.fileWrite = std::min(best.fileWrite, round.fileWrite);
    best.fileRead = std::min(best.fileRead, round.fileRead);
    best.encipher = std::min(best.encipher, round.encipher);
    best.decipher = std::min(best.decipher, round.decipher);
  }
  double plainTrip = Seconds([&] {
    for (int i = 0; i < kTrips; ++i) {
      if (pread(fd, other, 4096, 0) != 4096) Die("file read failed");
    }
  });
  close(fd);

  if (halvern::nt::DeviceControl(disk, kUnmount, nullptr, 0, nullptr, 0, &bytes) != 0)
    Die("cannot unmount");
  halvern::nt::Close(disk);
  halvern::nt::UnloadDriver(driver);
  std::free(buffer);
  std::free(other);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);

  std::printf("512 MiB image in %s, 128 KiB transfers, %d rounds, transform path %s\n",
              directory.c_str(), rounds, TeaPathName(TeaBufferPath()));
  std::printf("best of the rounds:\n");
  Report("driver write", best.driverWrite);
  Report("driver read", best.driverRead);
  Report("pwrite O_DIRECT", best.fileWrite);
  Report("pread O_DIRECT", best.fileRead);
  Report("encipher alone", best.encipher);
  Report("decipher alone", best.decipher);
  std::printf("  4 KiB read: driver %.1f us, pread %.1f us\n", trip / kTrips * 1e6,
              plainTrip / kTrips * 1e6);
  std::sort(writeRatios.begin(), writeRatios.end());
  std::sort(readRatios.begin(), readRatios.end());
  double writeRatio = writeRatios[writeRatios.size() / 2];
  double readRatio = readRatios[readRatios.size() / 2];
  std::printf("driver / (file + transform), median of the rounds: write %.2f (best %.2f), "
              "read %.2f (best %.2f); target <= 1.25: %s\n",
              writeRatio, writeRatios.front(), readRatio, readRatios.front(),
              writeRatio <= 1.25 && readRatio <= 1.25 ? "met" : "MISSED");
  return 0;
}

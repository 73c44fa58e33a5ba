// Sequential transfers over a 512 MiB image through the loaded driver, against
// what a transfer cannot avoid: the same reads and writes on the image file
// opened as the driver opens it (O_DIRECT), and the buffer transform alone on
// one core.
//
// Usage: bench_driver [directory on a local disk, default /var/tmp] [rounds, default 3]
// Each round measures every figure once, in turn; the figures shown are the
// medians of the rounds with their spread (lowest to highest). Reads are
// measured one at a time and with several in flight, as the file system above a
// device sends them (the worker then reads the next while it deciphers one).
// Targets, one transfer at a time: a read at most 1.5 x the larger of the file
// read time and the one-core decipher time divided by the cipher pool's size; a
// write at most 1.5 x the file write time plus the one-core encipher time
// divided by the pool's size.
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
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DriverEntryPoint.h"
#include "bench_rounds.h"
#include "ImageControl.h"
#include "TeaCipher.h"
#include "halvern/nt_host.h"
#include "halvern/registry_store.h"

namespace {

using bench::Figure;
using bench::LoadAverage;
using bench::Processor;

constexpr uint64_t kImageSize = 512ull << 20;
constexpr uint32_t kMount = static_cast<uint32_t>(IOCTL_IMAGE_MOUNT);
constexpr uint32_t kUnmount = static_cast<uint32_t>(IOCTL_IMAGE_UNMOUNT);
constexpr size_t kNameLengthOffset = offsetof(MountRequest, nameLength);
constexpr size_t kNameOffset = offsetof(MountRequest, imageName);
// Reads in flight in the queued measurement, as a file system's read-ahead sends them.
constexpr int kInFlight = 4;
// The most a transfer may take over the work it cannot avoid.
constexpr double kRatioTarget = 1.5;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_driver: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<uint8_t> MountRequestBytes(const std::string& path, uint64_t size, const uint8_t* key) {
  std::string nt = "\\??\\" + path;
  std::vector<uint8_t> bytes(nt.size() + 31, 0);
  std::memcpy(&bytes[0], &size, 8);
  std::memcpy(&bytes[9], key, 16);
  bytes[kNameLengthOffset] = static_cast<uint8_t>(nt.size());
  bytes[kNameLengthOffset + 1] = static_cast<uint8_t>(nt.size() >> 8);
  std::memcpy(&bytes[kNameOffset], nt.data(), nt.size());
  return bytes;
}

void Report(const char* name, const Figure& figure, uint32_t chunk) {
  double transfers = static_cast<double>(kImageSize / chunk);
  double mb = static_cast<double>(kImageSize) / 1e6;
  std::printf("  %-28s %8.1f MB/s (%.1f-%.1f)  %8.1f us per transfer (%.1f-%.1f)\n", name,
              mb / figure.Median(), mb / figure.High(), mb / figure.Low(),
              figure.Median() / transfers * 1e6, figure.Low() / transfers * 1e6,
              figure.High() / transfers * 1e6);
}

// Median and spread of a ratio computed in each round.
void ReportRatio(const char* name, std::vector<double> ratios, double target) {
  std::sort(ratios.begin(), ratios.end());
  std::printf("  %-52s %.2f (%.2f-%.2f); target <= %.2f: %s\n", name, ratios[ratios.size() / 2],
              ratios.front(), ratios.back(), target,
              ratios[ratios.size() / 2] <= target ? "met" : "MISSED");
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
  std::vector<uint8_t> request = MountRequestBytes(image, kImageSize, key);
  uint32_t bytes = 0;
  if (halvern::nt::DeviceControl(disk, kMount, request.data(),
                                 static_cast<uint32_t>(request.size()), nullptr, 0, &bytes) != 0)
    Die("cannot mount " + image);

  std::string loadBefore = LoadAverage();
  // The transfer sizes: a file system's usual block, and what the host's device
  // file receives from the loop device above it.
  const uint32_t chunks[] = {128u << 10, 1u << 20};
  constexpr uint32_t kLargest = 1u << 20;
  auto* buffer = static_cast<uint8_t*>(std::aligned_alloc(4096, kLargest));
  std::vector<uint8_t*> others;
  for (int i = 0; i < kInFlight; ++i)
    others.push_back(static_cast<uint8_t*>(std::aligned_alloc(4096, kLargest)));
  uint8_t* other = others[0];
  for (uint32_t i = 0; i < kLargest; ++i) buffer[i] = static_cast<uint8_t>(i * 31 + 7);

  // Sequential transfers of `chunk` bytes; with `inFlight` senders, sender s
  // takes transfers s, s + inFlight, ..., so the queue holds the next ones.
  auto driverPass = [&](bool write, uint32_t chunk, int inFlight) {
    uint64_t transfers = kImageSize / chunk;
    auto sender = [&](int s) {
      for (uint64_t t = static_cast<uint64_t>(s); t < transfers; t += inFlight) {
        uint32_t done = 0;
        int64_t offset = static_cast<int64_t>(t * chunk);
        halvern::nt::Status status = write
                                         ? halvern::nt::Write(disk, buffer, chunk, offset, &done)
                                         : halvern::nt::Read(disk, others[s], chunk, offset, &done);
        if (status != 0 || done != chunk) Die("driver transfer failed");
      }
    };
    if (inFlight == 1) {
      sender(0);
      return;
    }
    std::vector<std::thread> senders;
    for (int s = 0; s < inFlight; ++s) senders.emplace_back(sender, s);
    for (auto& thread : senders) thread.join();
  };
  // The first pass allocates the image's blocks; every measured pass overwrites.
  driverPass(true, kLargest, 1);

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
  // change in the disk's speed or the machine's load touches all of them alike.
  int fd = open(image.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
  if (fd < 0) Die("cannot open " + image + " with O_DIRECT");
  auto filePass = [&](bool write, uint32_t chunk) {
    for (uint64_t t = 0; t < kImageSize / chunk; ++t) {
      off_t offset = static_cast<off_t>(t * chunk);
      ssize_t n = write ? pwrite(fd, other, chunk, offset) : pread(fd, other, chunk, offset);
      if (n != static_cast<ssize_t>(chunk)) Die("file transfer failed");
    }
  };
  auto transformPass = [&](bool encipher, uint32_t chunk) {
    for (uint64_t t = 0; t < kImageSize / chunk; ++t) {
      if (encipher)
        TeaEncipherBuffer(buffer, other, chunk, key);
      else
        TeaDecipherBuffer(buffer, other, chunk, key);
    }
  };

  const double pool = static_cast<double>(BenchCipherPoolSize());
  struct Figures {
    Figure driverWrite, driverRead, driverReadQueued, driverWriteQueued, fileWrite, fileRead,
        encipher, decipher;
    std::vector<double> readRatio, readQueuedRatio, writeRatio;
  };
  Figures figures[2];
  for (int r = 0; r < rounds; ++r) {
    for (int c = 0; c < 2; ++c) {
      uint32_t chunk = chunks[c];
      Figures& f = figures[c];
      double driverWrite = Seconds([&] { driverPass(true, chunk, 1); });
      double driverWriteQueued = Seconds([&] { driverPass(true, chunk, kInFlight); });
      double fileWrite = Seconds([&] { filePass(true, chunk); });
      double encipher = Seconds([&] { transformPass(true, chunk); });
      double driverRead = Seconds([&] { driverPass(false, chunk, 1); });
      double driverReadQueued = Seconds([&] { driverPass(false, chunk, kInFlight); });
      double fileRead = Seconds([&] { filePass(false, chunk); });
      double decipher = Seconds([&] { transformPass(false, chunk); });
      f.driverWrite.Add(driverWrite);
      f.driverWriteQueued.Add(driverWriteQueued);
      f.fileWrite.Add(fileWrite);
      f.encipher.Add(encipher);
      f.driverRead.Add(driverRead);
      f.driverReadQueued.Add(driverReadQueued);
      f.fileRead.Add(fileRead);
      f.decipher.Add(decipher);
      f.readRatio.push_back(driverRead / std::max(fileRead, decipher / pool));
      f.readQueuedRatio.push_back(driverReadQueued / std::max(fileRead, decipher / pool));
      // Writes stay ordered: the file write follows the whole transfer's cipher.
      f.writeRatio.push_back(driverWrite / (fileWrite + encipher / pool));
    }
  }
  double plainTrip = Seconds([&] {
    for (int i = 0; i < kTrips; ++i) {
      if (pread(fd, other, 4096, 0) != 4096) Die("file read failed");
    }
  });
  close(fd);
  std::string loadAfter = LoadAverage();

  if (halvern::nt::DeviceControl(disk, kUnmount, nullptr, 0, nullptr, 0, &bytes) != 0)
    Die("cannot unmount");
  halvern::nt::Close(disk);
  halvern::nt::UnloadDriver(driver);
  std::free(buffer);
  for (uint8_t* p : others) std::free(p);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);

  std::printf(
      "%s; %u processors; cipher pool %u threads (the worker and %u helpers); "
      "transform path %s\n",
      Processor().c_str(), std::thread::hardware_concurrency(), BenchCipherPoolSize(),
      BenchCipherPoolSize() - 1, TeaPathName(TeaBufferPath()));
  std::printf("512 MiB image in %s, %d rounds; load average before %s, after %s\n",
              directory.c_str(), rounds, loadBefore.c_str(), loadAfter.c_str());
  std::printf("medians of the rounds (spread lowest-highest):\n");
  for (int c = 0; c < 2; ++c) {
    const Figures& f = figures[c];
    uint32_t chunk = chunks[c];
    std::printf("%u KiB transfers\n", chunk >> 10);
    Report("driver write", f.driverWrite, chunk);
    Report("driver write, 4 in flight", f.driverWriteQueued, chunk);
    Report("driver read", f.driverRead, chunk);
    Report("driver read, 4 in flight", f.driverReadQueued, chunk);
    Report("pwrite O_DIRECT", f.fileWrite, chunk);
    Report("pread O_DIRECT", f.fileRead, chunk);
    Report("encipher alone, one core", f.encipher, chunk);
    Report("decipher alone, one core", f.decipher, chunk);
    ReportRatio("read / max(file, decipher / pool), 4 in flight", f.readQueuedRatio, kRatioTarget);
    ReportRatio("read / max(file, decipher / pool), one at a time", f.readRatio, kRatioTarget);
    ReportRatio("write / (file + encipher / pool), one at a time", f.writeRatio, kRatioTarget);
  }
  std::printf("4 KiB read: driver %.1f us, pread %.1f us\n", trip / kTrips * 1e6,
              plainTrip / kTrips * 1e6);
  return 0;
}

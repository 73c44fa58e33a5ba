// Mount, unmount, reads and writes through a device's worker.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

// Before the driver's header, which defines CTL_CODE only where none is.
#include "halvern/control_codes.h"
#include "driver_access.h"
#include "driver_fixture.h"
#include "TeaCipher.h"

namespace drivertest {
namespace {

// 10 MiB. The geometry check below expects 320 cylinders for it, that is 10485760 / 320 = 32768
// bytes per cylinder.
constexpr uint64_t kTenMiB = 10 * 1048576;
// The two keys differ, so a test can tell from the file's bytes which key enciphered them.
const Key kKey = MakeKey("0123456789abcdef");
const Key kOtherKey = MakeKey("fedcba9876543210");

// Deterministic bytes: seed + 7i, plus i/251, which shifts the sequence every 251 bytes so it does
// not repeat every 256. With seed 3, bytes 0 and 1 are 3 and 10.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return bytes;
}

// The reference for what the image file must hold: the whole buffer enciphered with the given key.
std::vector<uint8_t> Enciphered(const std::vector<uint8_t>& plain, const Key& key) {
  std::vector<uint8_t> out(plain.size());
  TeaEncipherBuffer(plain.data(), out.data(), static_cast<unsigned>(plain.size()), key.data());
  return out;
}

// Inverse of Enciphered; it predicts what a read returns from stored bytes, such as the zeros past
// the end of an image.
std::vector<uint8_t> Deciphered(const std::vector<uint8_t>& stored, const Key& key) {
  std::vector<uint8_t> out(stored.size());
  TeaDecipherBuffer(stored.data(), out.data(), static_cast<unsigned>(stored.size()), key.data());
  return out;
}

// Read and Write take the transfer length from the vector's size.
class ImageTest : public GatedDiskTest {
 protected:
  Status Read(OpenFile* device, std::vector<uint8_t>* buffer, int64_t offset, uint32_t* got) {
    return halvern::nt::Read(device, buffer->data(), static_cast<uint32_t>(buffer->size()), offset,
                             got);
  }
  Status Write(OpenFile* device, const std::vector<uint8_t>& buffer, int64_t offset,
               uint32_t* done) {
    return halvern::nt::Write(device, buffer.data(), static_cast<uint32_t>(buffer.size()), offset,
                              done);
  }
};

TEST_F(ImageTest, NewImageIsCreatedWithExactlyTheRequestedSize) {
  std::string path = ImagePath("new.qmi");
  // A writable disk mount with a nonzero size on a path that does not exist creates the file.
  ASSERT_TRUE(StatusIs(kSuccess, Mount(disk_, path, kTenMiB, 0, kKey)));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kTenMiB);

  std::vector<uint8_t> out;
  uint32_t bytes = 0;
  // The length reply's first 8 bytes hold the device length, read in host byte order.
  ASSERT_TRUE(StatusIs(kSuccess, Control(disk_, IOCTL_DISK_GET_LENGTH_INFO, {}, &out, 8, &bytes)));
  uint64_t length;
  std::memcpy(&length, out.data(), 8);
  EXPECT_EQ(length, kTenMiB);
  // The geometry reply is 24 bytes; its first 8 bytes are the cylinder count.
  ASSERT_TRUE(StatusIs(kSuccess, Control(disk_, 0x70000, {}, &out, 24, &bytes)));
  uint64_t cylinders;
  std::memcpy(&cylinders, out.data(), 8);
  EXPECT_EQ(cylinders, 320u);
}

TEST_F(ImageTest, ExistingImageKeepsItsOwnSize) {
  std::string path = ImagePath("old.qmi");
  PutFile(path, std::vector<uint8_t>(65536, 0));
  // The 10 MiB passed here is ignored, because the file already exists.
  ASSERT_TRUE(StatusIs(kSuccess, Mount(disk_, path, kTenMiB, 0, kKey)));
  EXPECT_EQ(FileBytes(path).size(), 65536u);
}

// The file holds each block enciphered on its own; reads give the plain bytes back.
TEST_F(ImageTest, WritesAreStoredEncipheredAndReadBack) {
  std::string path = ImagePath("rw.qmi");
  ASSERT_TRUE(StatusIs(kSuccess, Mount(disk_, path, 1048576, 0, kKey)));
  std::vector<uint8_t> plain = Pattern(8192, 3);
  // Only the first 8 bytes are copied, so exactly one 8-byte cipher block is equal at both places.
  std::memcpy(&plain[4096], &plain[0], 8);  // equal blocks at 0 and 4096
  uint32_t done = 0;
  ASSERT_TRUE(StatusIs(kSuccess, Write(disk_, plain, 65536, &done)));
  EXPECT_EQ(done, plain.size());

  std::vector<uint8_t> back(plain.size());
  uint32_t got = 0;
  ASSERT_TRUE(StatusIs(kSuccess, Read(disk_, &back, 65536, &got)));
  EXPECT_EQ(got, plain.size());
  EXPECT_EQ(back, plain);

  std::vector<uint8_t> file = FileBytes(path);
  // Device offset 65536 is file offset 65536, so the file has no header before the data.
  std::vector<uint8_t> stored(file.begin() + 65536, file.begin() + 65536 + 8192);
  EXPECT_EQ(stored, Enciphered(plain, kKey));
  // The equal plain blocks are stored as equal enciphered blocks: a block's cipher does not depend
  // on its position.
  EXPECT_EQ(0, std::memcmp(&stored[0], &stored[4096], 8));
}

TEST_F(ImageTest, WriteMayEndAtTheSizeButNotBeyond) {
  std::string path = ImagePath("edge.qmi");
  ASSERT_TRUE(StatusIs(kSuccess, Mount(disk_, path, 1048576, 0, kKey)));
  std::vector<uint8_t> last = Pattern(512, 9);
  uint32_t done = 0;
  // A write that ends exactly at the 1 MiB size is accepted.
  ASSERT_TRUE(StatusIs(kSuccess, Write(disk_, last, 1048576 - 512, &done)));
  EXPECT_EQ(done, 512u);
  std::vector<uint8_t> before = FileBytes(path);

  // Ending one cipher block beyond the size, and one byte beyond.
  for (int64_t offset : {1048576 - 504, 1048576 - 512}) {
    std::vector<uint8_t> beyond = Pattern(offset == 1048576 - 504 ? 512 : 513, 1);
    // done is reset to 7 each time, to show a refusal sets it to 0.
    done = 7;
    EXPECT_TRUE(StatusIs(kInvalidParameter, Write(disk_, beyond, offset, &done)));
    EXPECT_EQ(done, 0u);
  }
  // Neither refused write changed any byte of the file.
  EXPECT_EQ(FileBytes(path), before);

  std::vector<uint8_t> back(512);
  uint32_t got = 0;
  ASSERT_TRUE(StatusIs(kSuccess, Read(disk_, &back, 1048576 - 512, &got)));
  EXPECT_EQ(back, last);
}

// A read that starts exactly at the size gets end-of-file with a count of 0. Its buffer still
// receives the decipher of 512 zero bytes instead of keeping its 0x55 fill.
TEST_F(ImageTest, ReadAtTheEndGivesEndOfFileAndDecipheredZeros) {
  std::string path = ImagePath("end.qmi");
  ASSERT_TRUE(StatusIs(kSuccess, Mount(disk_, path, 1048576, 0, kKey)));
  std::vector<uint8_t> buffer(512, 0x55);
  uint32_t got = 7;
  EXPECT_TRUE(StatusIs(kEndOfFile, Read(disk_, &buffer, 1048576, &got)));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(buffer, Deciphered(std::vector<uint8_t>(512, 0), kKey));
}

// One transfer that must be answered with the given status without reading or writing the image.
struct TransferRow {
  const char* name;
  bool write;
  uint32_t length;
  int64_t offset;
  uint32_t status;
};

class TransferCheckTest : public ImageTest, public ::testing::WithParamInterface<TransferRow> {};

// Transfers of no bytes succeed at once; partial cipher blocks are refused
// before anything is ciphered or written.
TEST_P(TransferCheckTest, AnswersWithoutTouchingTheImage) {
  const TransferRow& row = GetParam();
  std::string path = ImagePath("check.qmi");
  ASSERT_TRUE(StatusIs(kSuccess, Mount(disk_, path, 1048576, 0, kKey)));
  std::vector<uint8_t> before = FileBytes(path);
  // The buffer is one byte longer than the transfer and filled with 0x33. The final check shows
  // neither the transfer bytes nor the extra byte were touched.
  std::vector<uint8_t> buffer(row.length + 1, 0x33);
  uint32_t count = 7;
  Status status = row.write
                      ? halvern::nt::Write(disk_, buffer.data(), row.length, row.offset, &count)
                      : halvern::nt::Read(disk_, buffer.data(), row.length, row.offset, &count);
  EXPECT_TRUE(StatusIs(row.status, status));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(FileBytes(path), before);
  EXPECT_EQ(buffer, std::vector<uint8_t>(row.length + 1, 0x33));
}

// Zero-length transfers succeed even at 1<<40, far past the image. Lengths 12 and 516 are not
// multiples of 8, offsets 4 and 100 are not multiples of 8, and a negative offset is refused.
INSTANTIATE_TEST_SUITE_P(
    Rows, TransferCheckTest,
    ::testing::Values(TransferRow{"ReadOfNothing", false, 0, 12345, kSuccess},
                      TransferRow{"WriteOfNothing", true, 0, 1LL << 40, kSuccess},
                      TransferRow{"ReadOfPartialBlock", false, 12, 0, kInvalidParameter},
                      TransferRow{"WriteOfPartialBlock", true, 516, 0, kInvalidParameter},
                      TransferRow{"ReadAtUnalignedOffset", false, 512, 4, kInvalidParameter},
                      TransferRow{"WriteAtUnalignedOffset", true, 512, 100, kInvalidParameter},
                      TransferRow{"WriteAtNegativeOffset", true, 512, -512, kInvalidParameter}),
    [](const auto& info) { return std::string(info.param.name); });

// While the file is mounted read-write, another device cannot mount it, either read-only (flag 1)
// or read-write (flag 0).
TEST_F(ImageTest, ReadWriteMountHoldsTheFileAlone) {
  std::string path = ImagePath("shared.qmi");
  ASSERT_TRUE(StatusIs(kSuccess, Mount(disk_, path, 1048576, 0, kKey)));
  OpenFile* second = OpenDevice(DiskName(1));
  EXPECT_TRUE(StatusIs(kSharingViolation, Mount(second, path, 0, 1, kKey)));
  EXPECT_TRUE(StatusIs(kSharingViolation, Mount(second, path, 0, 0, kKey)));
}

// Read-only mounts share the file: two disks and a CD mount it at once. Each reads the plain
// pattern back, and a write through a read-only disk is denied.
TEST_F(ImageTest, TwoReadOnlyMountsCoexist) {
  std::string path = ImagePath("ro.qmi");
  PutFile(path, Enciphered(Pattern(4096, 5), kKey));
  OpenFile* second = OpenDevice(DiskName(1));
  OpenFile* cd = OpenDevice(CdName(0));
  ASSERT_TRUE(StatusIs(kSuccess, Mount(disk_, path, 0, 1, kKey)));
  ASSERT_TRUE(StatusIs(kSuccess, Mount(second, path, 0, 1, kKey)));
  // The CD is mounted with flag 0.
  ASSERT_TRUE(StatusIs(kSuccess, Mount(cd, path, 0, 0, kKey)));  // a CD is always read-only
  std::vector<uint8_t> back(4096);
  uint32_t got = 0;
  ASSERT_TRUE(StatusIs(kSuccess, Read(second, &back, 0, &got)));
  EXPECT_EQ(back, Pattern(4096, 5));
  ASSERT_TRUE(StatusIs(kSuccess, Read(cd, &back, 0, &got)));
  EXPECT_EQ(back, Pattern(4096, 5));
  uint32_t done = 7;
  EXPECT_TRUE(StatusIs(kAccessDenied, Write(disk_, back, 0, &done)));
}

// A mount of a file that does not exist, on a disk or a CD, with a size and a read-only flag.
struct MissingFileRow {
  const char* name;
  bool cdrom;
  uint64_t imageSize;
  uint8_t readOnly;
};

class MissingFileTest : public ImageTest, public ::testing::WithParamInterface<MissingFileRow> {};

// None of these mounts makes the file: a size of 0, a read-only mount and a CD mount each fail
// with no-such-file. The device then still answers a query with no media.
TEST_P(MissingFileTest, IsNotCreated) {
  const MissingFileRow& row = GetParam();
  OpenFile* device = row.cdrom ? OpenDevice(CdName(0)) : disk_;
  std::string path = ImagePath("missing.qmi");
  EXPECT_TRUE(StatusIs(kNoSuchFile, Mount(device, path, row.imageSize, row.readOnly, kKey)));
  EXPECT_FALSE(FileExists(path));
  std::vector<uint8_t> out;
  uint32_t bytes = 0;
  // The query uses a 292-byte reply buffer.
  EXPECT_TRUE(StatusIs(kNoMedia, Control(device, kQuery, {}, &out, 292, &bytes)));
}

INSTANTIATE_TEST_SUITE_P(Rows, MissingFileTest,
                         ::testing::Values(MissingFileRow{"SizeZero", false, 0, 0},
                                           MissingFileRow{"ReadOnlyWithSize", false, kTenMiB, 1},
                                           MissingFileRow{"CdRomWithSize", true, kTenMiB, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sizes no file can have: the mount fails and no file stays, whether the size
// is refused before the create (it does not fit 63 bits) or the file cannot be
// given it.
struct UnmakeableSizeRow {
  const char* name;
  uint64_t imageSize;
  // When true, the status must be exactly invalid parameter; otherwise the test only requires that
  // the mount fails.
  bool refusedBeforeTheCreate;
};

// Lets gtest print a row by its name in failure messages instead of as raw bytes.
void PrintTo(const UnmakeableSizeRow& row, std::ostream* os) { *os << row.name; }

class UnmakeableSizeTest : public ImageTest,
                           public ::testing::WithParamInterface<UnmakeableSizeRow> {};

TEST_P(UnmakeableSizeTest, FailsAndLeavesNoFile) {
  const UnmakeableSizeRow& row = GetParam();
  std::string path = ImagePath("unmakeable.qmi");
  Status status = Mount(disk_, path, row.imageSize, 0, kKey);
  if (row.refusedBeforeTheCreate)
    EXPECT_TRUE(StatusIs(kInvalidParameter, status));
  else
    EXPECT_FALSE(StatusIs(kSuccess, status));
  EXPECT_FALSE(FileExists(path));
  std::vector<uint8_t> out;
  uint32_t bytes = 0;
  EXPECT_TRUE(StatusIs(kNoMedia, Control(disk_, kQuery, {}, &out, 292, &bytes)));
}

// The first three sizes all have the top bit set, so none fits 63 bits and each is refused before
// the create. (1<<63)-1 fits and reaches the create, but the file cannot be given that size.
INSTANTIATE_TEST_SUITE_P(
    Rows, UnmakeableSizeTest,
    ::testing::Values(UnmakeableSizeRow{"TopBitSet", 1ull << 63, true},
                      UnmakeableSizeRow{"MinusOneMiB", 0xFFFFFFFFFFF00000ull, true},
                      UnmakeableSizeRow{"AllBits", ~0ull, true},
                      UnmakeableSizeRow{"LargestThatFits", (1ull << 63) - 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The parent directories do not exist, so the mount fails and no file appears.
TEST_F(ImageTest, MountOfAMissingDirectoryFails) {
  std::string path = ImagePath("no/such/dir.qmi");
  EXPECT_FALSE(StatusIs(kSuccess, Mount(disk_, path, kTenMiB, 0, kKey)));
  EXPECT_FALSE(FileExists(path));
}

// The inode flags the probe reports for the host file.
struct AttributeRow {
  const char* name;
  uint32_t inodeFlags;
};

class HostAttributeTest : public ImageTest, public ::testing::WithParamInterface<AttributeRow> {
 protected:
  // The probe is cleared, so tests that run later see the file system's real flags.
  void TearDown() override {
    halvern::nt::SetInodeFlagsProbe(nullptr);
    ImageTest::TearDown();
  }
};

// A host file that its file system compresses or encrypts is refused, and the
// device stays empty.
TEST_P(HostAttributeTest, RefusesTheImage) {
  uint32_t flags = GetParam().inodeFlags;
  // The probe reports the row's flags for any descriptor and returns 0, meaning the query
  // succeeded.
  halvern::nt::SetInodeFlagsProbe([flags](int, uint32_t* out) {
    *out = flags;
    return 0;
  });
  std::string path = ImagePath("attr.qmi");
  PutFile(path, std::vector<uint8_t>(65536, 0));
  EXPECT_TRUE(StatusIs(kAccessDenied, Mount(disk_, path, 0, 0, kKey)));
  std::vector<uint8_t> out;
  uint32_t bytes = 0;
  EXPECT_TRUE(StatusIs(kNoMedia, Control(disk_, kQuery, {}, &out, 292, &bytes)));
  EXPECT_EQ(DdkAllocations(), 1u);  // the identity block alone
  // Nothing of the refused open holds the file.
  halvern::nt::SetInodeFlagsProbe(nullptr);
  // After the probe is cleared, a read-write mount of the same path on the same device succeeds.
  EXPECT_TRUE(StatusIs(kSuccess, Mount(disk_, path, 0, 0, kKey)));
}

INSTANTIATE_TEST_SUITE_P(Rows, HostAttributeTest,
                         ::testing::Values(AttributeRow{"Compressed", 0x4},
                                           AttributeRow{"Encrypted", 0x800}),
                         [](const auto& info) { return std::string(info.param.name); });

// The status reply echoes the mount's path and flag, never the key.
TEST_F(ImageTest, QueryRepliesWithTheMountedImage) {
  std::string path = ImagePath("Query.QMI");
  // The file is 1,000,000 bytes and the mount passes a size of 0, so the reply must give the
  // file's own size.
  PutFile(path, std::vector<uint8_t>(1000000, 0));
  ASSERT_TRUE(StatusIs(kSuccess, Mount(disk_, path, 0, 7, kKey)));
  std::string nt = NtPath(path);
  // The reply's length is the NT path's byte length plus 31 fixed bytes.
  uint32_t exact = static_cast<uint32_t>(nt.size()) + 31;

  std::vector<uint8_t> out;
  uint32_t bytes = 7;
  // One byte short of the exact length fails with buffer-too-small, and bytes is set to 0.
  EXPECT_TRUE(StatusIs(kBufferTooSmall, Control(disk_, kQuery, {}, &out, exact - 1, &bytes)));
  EXPECT_EQ(bytes, 0u);

  ASSERT_TRUE(StatusIs(kSuccess, Control(disk_, kQuery, {}, &out, exact, &bytes)));
  ASSERT_EQ(bytes, exact);
  // The expected reply is all zero apart from the size, the flag, the name length and the name, so
  // no byte of the key may appear.
  std::vector<uint8_t> expected(exact, 0);
  uint64_t size = 1000000;
  std::memcpy(&expected[0], &size, 8);
  // The flag is echoed as 7, exactly as it was passed.
  expected[8] = 7;
  // The name length is two bytes, low byte first.
  expected[kNameLengthOffset] = static_cast<uint8_t>(nt.size());
  expected[kNameLengthOffset + 1] = static_cast<uint8_t>(nt.size() >> 8);
  std::memcpy(&expected[kNameOffset], nt.data(), nt.size());
  EXPECT_EQ(out, expected);

  // Mounted read-only: not writable, and writes fail at the file.
  EXPECT_TRUE(StatusIs(kWriteProtected, Control(disk_, 0x70024, {}, &out, 0, &bytes)));
}

TEST_F(ImageTest, CdRomQueryAlwaysSaysReadOnly) {
  std::string path = ImagePath("cd.qmi");
  PutFile(path, std::vector<uint8_t>(4096, 0));
  OpenFile* cd = OpenDevice(CdName(1));
  ASSERT_TRUE(StatusIs(kSuccess, Mount(cd, path, 0, 0, kKey)));
  std::vector<uint8_t> out;
  uint32_t bytes = 0;
  ASSERT_TRUE(StatusIs(kSuccess, Control(cd, kQuery, {}, &out, 292, &bytes)));
  // The CD was mounted with flag 0, yet the reply's flag byte is 1.
  EXPECT_EQ(out[8], 1);
}

TEST_F(ImageTest, MountRequestChecks) {
  std::string path = ImagePath("checked.qmi");
  std::vector<uint8_t> request = MountRequestBytes(NtPath(path), 1048576, 0, kKey);
  std::vector<uint8_t> out;
  uint32_t bytes = 0;
  // A request one byte short of the full mount request is refused.
  std::vector<uint8_t> shortened(request.begin(), request.end() - 1);
  EXPECT_TRUE(StatusIs(kInvalidParameter, Control(disk_, kMount, shortened, &out, 0, &bytes)));
  // A 31-byte request is refused too, and neither refusal creates the file.
  EXPECT_TRUE(StatusIs(kInvalidParameter,
                       Control(disk_, kMount, std::vector<uint8_t>(31, 0), &out, 0, &bytes)));
  EXPECT_FALSE(FileExists(path));
  std::vector<uint8_t> padded = request;
  // A request with 29 extra bytes after it is accepted and creates the file.
  padded.resize(request.size() + 29, 0xAB);
  EXPECT_TRUE(StatusIs(kSuccess, Control(disk_, kMount, padded, &out, 0, &bytes)));
  EXPECT_TRUE(FileExists(path));
}

// A second mount of a device with an image is refused and leaves its key alone.
TEST_F(ImageTest, SecondMountIsRefusedAndKeepsTheKey) {
  std::string path = ImagePath("first.qmi");
  ASSERT_TRUE(StatusIs(kSuccess, Mount(disk_, path, 1048576, 0, kKey)));
  // The device already has an image, so the mount is refused with invalid-device-request and does
  // not create second.qmi.
  EXPECT_TRUE(StatusIs(kInvalidDeviceRequest,
                       Mount(disk_, ImagePath("second.qmi"), 1048576, 0, kOtherKey)));
  EXPECT_FALSE(FileExists(ImagePath("second.qmi")));
  std::vector<uint8_t> plain = Pattern(512, 11);
  uint32_t done = 0;
  ASSERT_TRUE(StatusIs(kSuccess, Write(disk_, plain, 0, &done)));
  std::vector<uint8_t> file = FileBytes(path);
  // The write is stored under kKey, so the refused mount did not replace the key.
  EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 512), Enciphered(plain, kKey));
}

// While a mount waits for the worker, a second mount cannot change the key or
// the identity the first is opened with.
TEST_F(ImageTest, MountWaitingInTheQueueKeepsItsKey) {
  WorkerGate& gate = *gate_;
  // The gate is closed, passing the current number of live system threads. After the next request
  // the worker carries out, the worker stops at the gate.
  gate.Close(halvern::nt::LiveSystemThreads());
  // A request the worker carries out, after which it stops at the gate.
  EXPECT_TRUE(StatusIs(kNoSuchFile, Mount(disk_, ImagePath("absent.qmi"), 0, 0, kOtherKey)));
  gate.WaitUntilHeld();

  std::string path = ImagePath("first.qmi");
  // -1 marks that the sender thread has not stored a status yet.
  Status first = -1;
  std::thread sender([&] { first = Mount(disk_, path, 1048576, 0, kKey); });
  while (QueuedRequests() != 1) std::this_thread::yield();
  EXPECT_TRUE(StatusIs(kInvalidDeviceRequest,
                       Mount(disk_, ImagePath("second.qmi"), 1048576, 0, kOtherKey)));
  // Opening the gate lets the queued first mount run.
  gate.Open();
  sender.join();
  ASSERT_TRUE(StatusIs(kSuccess, first));
  EXPECT_FALSE(FileExists(ImagePath("second.qmi")));

  std::vector<uint8_t> plain = Pattern(512, 13);
  uint32_t done = 0;
  ASSERT_TRUE(StatusIs(kSuccess, Write(disk_, plain, 0, &done)));
  std::vector<uint8_t> file = FileBytes(path);
  // The file holds kKey's cipher, so the waiting mount kept its own key.
  EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 512), Enciphered(plain, kKey));
}

TEST_F(ImageTest, ReadsQueuedBehindAnUnmountFindNoMedia) {
  std::string path = ImagePath("queued.qmi");
  ASSERT_TRUE(StatusIs(kSuccess, Mount(disk_, path, 1048576, 0, kKey)));
  WorkerGate& gate = *gate_;
  gate.Close(halvern::nt::LiveSystemThreads());
  std::vector<uint8_t> buffer(512);
  uint32_t got = 0;
  // This read passes through the worker, which then holds at the gate.
  ASSERT_TRUE(StatusIs(kSuccess, Read(disk_, &buffer, 0, &got)));
  gate.WaitUntilHeld();

  Status unmounted = -1;
  std::thread unmounter([&] { unmounted = Unmount(disk_); });
  while (QueuedRequests() != 1) std::this_thread::yield();
  constexpr int kReaders = 3;
  Status read[kReaders];
  uint32_t count[kReaders];
  std::vector<uint8_t> buffers[kReaders];
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    buffers[i].assign(512, 0);
    readers.emplace_back(
        [&, i] { read[i] = halvern::nt::Read(disk_, buffers[i].data(), 512, 512 * i, &count[i]); });
    while (QueuedRequests() != static_cast<size_t>(2 + i)) std::this_thread::yield();
  }
  gate.Open();
  unmounter.join();
  for (auto& reader : readers) reader.join();
  EXPECT_TRUE(StatusIs(kSuccess, unmounted));
  for (int i = 0; i < kReaders; ++i) {
    // Every read queued behind the unmount finds no media and transfers 0 bytes.
    EXPECT_TRUE(StatusIs(kNoMedia, read[i])) << i;
    EXPECT_EQ(count[i], 0u);
  }
}

// After an unmount and the mount of another image, size, flag and key are the
// new image's.
TEST_F(ImageTest, RemountTakesTheNewImagesState) {
  ASSERT_TRUE(StatusIs(kSuccess, Mount(disk_, ImagePath("a.qmi"), 1048576, 0, kKey)));
  ASSERT_TRUE(StatusIs(kSuccess, Unmount(disk_)));
  // A second unmount of an empty device answers no media.
  EXPECT_TRUE(StatusIs(kNoMedia, Unmount(disk_)));
  std::string path = ImagePath("b.qmi");
  // The new image is enciphered with kOtherKey and mounted read-only with a size of 0.
  PutFile(path, Enciphered(Pattern(65536, 17), kOtherKey));
  ASSERT_TRUE(StatusIs(kSuccess, Mount(disk_, path, 0, 1, kOtherKey)));
  std::vector<uint8_t> out;
  uint32_t bytes = 0;
  ASSERT_TRUE(StatusIs(kSuccess, Control(disk_, kQuery, {}, &out, 292, &bytes)));
  uint64_t size;
  std::memcpy(&size, out.data(), 8);
  // The size is the file's 65536, not the 1048576 of the earlier mount.
  EXPECT_EQ(size, 65536u);
  EXPECT_EQ(out[8], 1);
  std::vector<uint8_t> back(65536);
  ASSERT_TRUE(StatusIs(kSuccess, Read(disk_, &back, 0, &bytes)));
  // The reads decipher with kOtherKey.
  EXPECT_EQ(back, Pattern(65536, 17));
}

// A query racing an unmount copies the whole path or finds the device empty.
TEST_F(ImageTest, QueriesRaceUnmountsSafely) {
  std::string path = ImagePath("race.qmi");
  PutFile(path, std::vector<uint8_t>(65536, 0));
  std::string nt = NtPath(path);
  std::atomic<bool> stop{false};
  std::thread querier([&] {
    std::vector<uint8_t> out(292);
    while (!stop) {
      uint32_t bytes = 0;
      // The query is sent directly with no input buffer and a 292-byte reply buffer.
      Status status =
          halvern::nt::DeviceControl(disk_, kQuery, nullptr, 0, out.data(), 292, &bytes);
      if (static_cast<uint32_t>(status) == kSuccess) {
        // Any successful reply has the full length and the whole NT path, never a partial one.
        ASSERT_EQ(bytes, nt.size() + 31);
        ASSERT_EQ(0, std::memcmp(&out[kNameOffset], nt.data(), nt.size()));
      } else {
        ASSERT_TRUE(StatusIs(kNoMedia, status));
      }
    }
  });
  // 200 cycles of a read-only mount followed by an unmount, while the querier runs.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(StatusIs(kSuccess, Mount(disk_, path, 0, 1, kKey)));
    ASSERT_TRUE(StatusIs(kSuccess, Unmount(disk_)));
  }
  stop = true;
  querier.join();
}

// The image is opened with the sender's rights, although the driver runs as root.
TEST_F(ImageTest, MountUsesTheSendersRights) {
  // The test is skipped unless it runs as root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a file another user may not open";
  std::string privatePath = ImagePath("private.qmi");
  std::string openPath = ImagePath("open.qmi");
  PutFile(privatePath, std::vector<uint8_t>(65536, 0));
  PutFile(openPath, std::vector<uint8_t>(65536, 0));
  // The private file allows only its owner, root; the open file allows everyone.
  ASSERT_EQ(chmod(privatePath.c_str(), 0600), 0);
  ASSERT_EQ(chmod(openPath.c_str(), 0666), 0);

  // The three mounts below run under identity 65534/65534, and their statuses are only checked
  // after the identity is reset.
  halvern::nt::SetThreadIdentity({65534, 65534, {}});
  Status denied = Mount(disk_, privatePath, 0, 0, kKey);
  Status created = Mount(OpenDevice(DiskName(1)), ImagePath("new.qmi"), 1048576, 0, kKey);
  Status opened = Mount(disk_, openPath, 0, 0, kKey);
  // The identity is reset before any check runs.
  halvern::nt::ResetThreadIdentity();
  EXPECT_TRUE(StatusIs(kAccessDenied, denied));
  // The new file cannot be created in a directory owned by root, so it does not exist afterwards.
  EXPECT_TRUE(StatusIs(kAccessDenied, created));  // the images directory is root's
  EXPECT_FALSE(FileExists(ImagePath("new.qmi")));
  EXPECT_TRUE(StatusIs(kSuccess, opened));
}

}  // namespace
}  // namespace drivertest

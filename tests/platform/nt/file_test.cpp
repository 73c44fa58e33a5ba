// Zw files on POSIX files: dispositions, allocation, share access, the end of
// the file, unbuffered I/O, attributes, NT paths, impersonation, and the kinds of file that open.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <linux/stat.h>
#include <ntifs.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halvern/nt_host.h"
#include "halvern_test/process.h"
#include "halvern_test/scratch.h"

namespace nt = halvern::nt;

namespace {

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Bundles the open status, the handle and the IO_STATUS_BLOCK Information value. Tests close the
// handle only when the status succeeds.
struct OpenResult {
  NTSTATUS status;
  HANDLE handle;
  ULONG_PTR information;
};

// Opens an NT path with ZwCreateFile. The counted UNICODE_STRING points into a local buffer, which
// lives until the function returns and so outlasts the call. An allocation of zero passes no size
// at all; any other value is passed as the requested allocation size.
OpenResult OpenNt(const std::string& ntPath, ACCESS_MASK access, ULONG share, ULONG disposition,
                  ULONG options = FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT,
                  LONGLONG allocation = 0) {
  // Each byte becomes one char16_t code unit, so only ASCII paths come out as written.
  std::u16string wide = Wide(ntPath);
  UNICODE_STRING name;
  name.Buffer = reinterpret_cast<PWSTR>(wide.data());
  // Length counts bytes, not characters, and needs no terminator: a 10-character path gives 20.
  name.Length = name.MaximumLength = static_cast<USHORT>(wide.size() * sizeof(WCHAR));
  OBJECT_ATTRIBUTES attributes;
  // No root directory is given, so the name must be fully qualified; the Relative path row expects
  // a syntax error for a bare name.
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER size;
  size.QuadPart = allocation;
  // Zero-initialized, so the handle stays null when the create fails.
  OpenResult result{};
  result.status =
      ZwCreateFile(&result.handle, access, &attributes, &iosb, allocation ? &size : nullptr,
                   FILE_ATTRIBUTE_NORMAL, share, disposition, options, nullptr, 0);
  // Information is copied whatever the status, but only successful rows compare it.
  result.information = iosb.Information;
  return result;
}

OpenResult Open(const std::string& linuxPath, ACCESS_MASK access, ULONG share, ULONG disposition,
                ULONG options = FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT,
                LONGLONG allocation = 0) {
  return OpenNt("\\??\\" + linuxPath, access, share, disposition, options, allocation);
}

// Gives each test a fresh scratch directory and removes the whole tree after the test.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = halvern::test::MakeScratchDirectory("nt-files-");
    // An empty name means the directory was not made; the ASSERT in SetUp stops the test before it
    // uses the name.
    ASSERT_NE(dir, "");
    // Mode 0755 lets other uids, such as nobody in the impersonation tests, traverse into the
    // directory and be judged by each file's own mode.
    chmod(dir.c_str(), 0755);
  }
  void TearDown() override { ASSERT_TRUE(halvern::test::RemoveTree(dir)); }
  // Writes the content in binary mode and returns the full path, replacing any file of that name.
  // Write errors are not checked here, so the size checks in the tests are what catch a failed
  // write.
  std::string Make(const std::string& name, const std::string& content) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static off_t SizeOf(const std::string& path) {
    struct stat st;
    // Returning -1 for a missing file lets the rows tell "no file" apart from an empty one.
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  }
  std::string dir;
};

// One ZwCreateFile disposition case: whether a 5-byte file exists beforehand, the status and
// Information expected back, and the size left on disk.
struct DispositionRow {
  const char* name;
  bool exists;
  ULONG disposition;
  NTSTATUS status;
  ULONG_PTR information;
  off_t sizeAfter;  // -1: no file
};

class DispositionTest : public FileTest, public ::testing::WithParamInterface<DispositionRow> {};

TEST_P(DispositionTest, AnswersAndReportsWhatItDid) {
  const DispositionRow& row = GetParam();
  std::string path = dir + "/image";
  // "hello" gives the 5 bytes that sizeAfter compares against; an overwriting disposition drops
  // the size to 0.
  if (row.exists) Make("image", "hello");
  // Share 0 is exclusive, which is harmless because no other opener exists here.
  OpenResult r = Open(path, GENERIC_READ | GENERIC_WRITE, 0, row.disposition);
  EXPECT_EQ(r.status, row.status);
  // Information and the handle mean something only on success.
  if (NT_SUCCESS(r.status)) {
    EXPECT_EQ(r.information, row.information);
    EXPECT_EQ(ZwClose(r.handle), STATUS_SUCCESS);
  }
  // Checked on failure too. A refused FILE_CREATE must leave the existing 5 bytes, and a refused
  // FILE_OPEN must not create a file, which gives -1.
  EXPECT_EQ(SizeOf(path), row.sizeAfter);
}

// The lambda uses each row's name as its test name.
INSTANTIATE_TEST_SUITE_P(
    Rows, DispositionTest,
    ::testing::Values(
        DispositionRow{"OpenExisting", true, FILE_OPEN, STATUS_SUCCESS, FILE_OPENED, 5},
        DispositionRow{"OpenMissing", false, FILE_OPEN, STATUS_OBJECT_NAME_NOT_FOUND, 0, -1},
        DispositionRow{"OpenIfMissingCreates", false, FILE_OPEN_IF, STATUS_SUCCESS, FILE_CREATED,
                       0},
        DispositionRow{"OpenIfExistingOpens", true, FILE_OPEN_IF, STATUS_SUCCESS, FILE_OPENED, 5},
        DispositionRow{"CreateExisting", true, FILE_CREATE, STATUS_OBJECT_NAME_COLLISION, 0, 5},
        DispositionRow{"OverwriteIfExisting", true, FILE_OVERWRITE_IF, STATUS_SUCCESS,
                       FILE_OVERWRITTEN, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A create that asks for 1 MiB must reserve at least that much while its end of file stays 0.
// Setting the end of file to 10485760, ten times that allocation, must show in both the NT view
// and the Linux size. A buffer one byte short must be refused.
TEST_F(FileTest, CreatedFileReservesItsAllocationAndTakesItsEndOfFile) {
  std::string path = dir + "/image";
  // FILE_OPEN_IF on a missing path, so the call must create the file, and the requested allocation
  // applies to the new file.
  OpenResult r = Open(path, GENERIC_READ | GENERIC_WRITE, 0, FILE_OPEN_IF,
                      FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, 1 << 20);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, FILE_CREATED);
  IO_STATUS_BLOCK iosb;
  FILE_STANDARD_INFORMATION standard;
  ASSERT_EQ(
      ZwQueryInformationFile(r.handle, &iosb, &standard, sizeof standard, FileStandardInformation),
      STATUS_SUCCESS);
  EXPECT_EQ(standard.EndOfFile.QuadPart, 0);
  // Only "at least" is checked, since the reserved size may be rounded up.
  EXPECT_GE(standard.AllocationSize.QuadPart, 1 << 20);
  FILE_END_OF_FILE_INFORMATION end;
  end.EndOfFile.QuadPart = 10485760;
  ASSERT_EQ(ZwSetInformationFile(r.handle, &iosb, &end, sizeof end, FileEndOfFileInformation),
            STATUS_SUCCESS);
  ASSERT_EQ(
      ZwQueryInformationFile(r.handle, &iosb, &standard, sizeof standard, FileStandardInformation),
      STATUS_SUCCESS);
  EXPECT_EQ(standard.EndOfFile.QuadPart, 10485760);
  EXPECT_EQ(SizeOf(path), 10485760);
  // One byte short of the structure: the query must refuse with a length mismatch rather than fill
  // part of the buffer.
  EXPECT_EQ(ZwQueryInformationFile(r.handle, &iosb, &standard, sizeof standard - 1,
                                   FileStandardInformation),
            STATUS_INFO_LENGTH_MISMATCH);
  ZwClose(r.handle);
}

// The first opener's access and sharing, the second opener's access and sharing, and the status
// the second open must get.
struct ShareRow {
  const char* name;
  ACCESS_MASK firstAccess;
  ULONG firstShare;
  ACCESS_MASK secondAccess;
  ULONG secondShare;
  NTSTATUS expected;
};

class ShareTest : public FileTest, public ::testing::WithParamInterface<ShareRow> {};

TEST_P(ShareTest, SecondOpenMeetsTheFirstOnesSharing) {
  const ShareRow& row = GetParam();
  std::string path = Make("image", "data");
  // Share modes are checked in both directions: the first holder's sharing must allow the second's
  // access, and the second's sharing must allow access already held.
  OpenResult first = Open(path, row.firstAccess, row.firstShare, FILE_OPEN);
  ASSERT_EQ(first.status, STATUS_SUCCESS);
  OpenResult second = Open(path, row.secondAccess, row.secondShare, FILE_OPEN);
  EXPECT_EQ(second.status, row.expected);
  // Closed before the first handle, so the third open finds no holder at all.
  if (NT_SUCCESS(second.status)) ZwClose(second.handle);
  ZwClose(first.handle);
  // Closing the first lets anything in.
  OpenResult third = Open(path, GENERIC_READ | GENERIC_WRITE, 0, FILE_OPEN);
  EXPECT_EQ(third.status, STATUS_SUCCESS);
  if (NT_SUCCESS(third.status)) ZwClose(third.handle);
}

constexpr ACCESS_MASK kRead = GENERIC_READ;
constexpr ACCESS_MASK kReadWrite = GENERIC_READ | GENERIC_WRITE;

// For ReaderThenExclusive, the second asks for share 0, which an existing reader denies even
// though the reader shares everything. For AttributesOnlyTakesNoPart, a handle holding only
// FILE_READ_ATTRIBUTES takes no part in sharing, so an exclusive read-write open still succeeds.
INSTANTIATE_TEST_SUITE_P(
    Rows, ShareTest,
    ::testing::Values(ShareRow{"ExclusiveThenRead", kReadWrite, 0, kRead, FILE_SHARE_READ,
                               STATUS_SHARING_VIOLATION},
                      ShareRow{"TwoReadersSharingRead", kRead, FILE_SHARE_READ, kRead,
                               FILE_SHARE_READ, STATUS_SUCCESS},
                      ShareRow{"ReaderRefusesAWriter", kRead, FILE_SHARE_READ, kReadWrite,
                               FILE_SHARE_READ, STATUS_SHARING_VIOLATION},
                      ShareRow{"ReaderThenExclusive", kRead, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               kReadWrite, 0, STATUS_SHARING_VIOLATION},
                      ShareRow{"SharingReadWriteLetsAWriterIn", kRead,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, kReadWrite, FILE_SHARE_READ,
                               STATUS_SUCCESS},
                      ShareRow{"AttributesOnlyTakesNoPart", FILE_READ_ATTRIBUTES, 0, kReadWrite, 0,
                               STATUS_SUCCESS}),
    [](const auto& info) { return std::string(info.param.name); });

// Sharing held by an exclusive handle in a forked child must also refuse an open in this process.
// Two pipes order the steps: ready carries the child's result, and done keeps the child alive
// until the parent has tried its own open.
TEST_F(FileTest, SharingIsEnforcedAgainstAnotherProcess) {
  std::string path = Make("image", "data");
  int ready[2], done[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
  // The destructor closes all four pipe ends when the scope ends, including on an early return
  // from a failed ASSERT.
  struct Pipes {
    int ends[4];
    ~Pipes() {
      for (int fd : ends) close(fd);
    }
  } pipes{{ready[0], ready[1], done[0], done[1]}};
  {
    halvern::test::ForkedChild child([&] {
      // Share 0, so while this handle is held no open elsewhere may coexist with it.
      OpenResult r = Open(path, kReadWrite, 0, FILE_OPEN);
      // 'y' or 'n' tells the parent whether the child's exclusive open succeeded.
      char c = NT_SUCCESS(r.status) ? 'y' : 'n';
      (void)!write(ready[1], &c, 1);
      (void)!read(done[0], &c, 1);
      return 0;
    });
    ASSERT_TRUE(child.started());
    char c = 0;
    // Reading the byte guarantees that the child's open has already happened before the parent
    // tries its own.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    // Even a fully sharing read open fails, because the child shares nothing.
    EXPECT_EQ(Open(path, kRead, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN).status,
              STATUS_SHARING_VIOLATION);
    (void)!write(done[1], &c, 1);
    // The child's body returns 0, and that result is what the test expects back.
    EXPECT_EQ(child.Wait(60), 0);
  }
  // Once the child's block has ended, nothing holds the file and a plain read open succeeds.
  OpenResult after = Open(path, kRead, FILE_SHARE_READ, FILE_OPEN);
  EXPECT_EQ(after.status, STATUS_SUCCESS);
  if (NT_SUCCESS(after.status)) ZwClose(after.handle);
}

struct ReadRow {
  const char* name;
  LONGLONG offset;
  NTSTATUS status;
  ULONG_PTR information;
};

class ReadEndTest : public FileTest, public ::testing::WithParamInterface<ReadRow> {};

TEST_P(ReadEndTest, ReadsStopAtTheEndOfTheFile) {
  // A 1000-byte file read through a 512-byte buffer. From offset 512 only 1000 - 512 = 488 bytes
  // remain, which gives the AcrossTheEnd row.
  std::string path = Make("image", std::string(1000, 'x'));
  OpenResult r = Open(path, kRead, FILE_SHARE_READ, FILE_OPEN);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  std::vector<char> buffer(512, 0);
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER offset;
  offset.QuadPart = GetParam().offset;
  EXPECT_EQ(
      ZwReadFile(r.handle, nullptr, nullptr, nullptr, &iosb, buffer.data(), 512, &offset, nullptr),
      GetParam().status);
  EXPECT_EQ(iosb.Status, GetParam().status);
  EXPECT_EQ(iosb.Information, GetParam().information);
  ZwClose(r.handle);
}

// Reading at or past the end gives STATUS_END_OF_FILE with 0 bytes, not success with 0 bytes. A
// negative offset is an invalid parameter.
INSTANTIATE_TEST_SUITE_P(Rows, ReadEndTest,
                         ::testing::Values(ReadRow{"Whole", 0, STATUS_SUCCESS, 512},
                                           ReadRow{"AcrossTheEnd", 512, STATUS_SUCCESS, 488},
                                           ReadRow{"AtTheEnd", 1000, STATUS_END_OF_FILE, 0},
                                           ReadRow{"PastTheEnd", 5000, STATUS_END_OF_FILE, 0},
                                           ReadRow{"NegativeOffset", -8, STATUS_INVALID_PARAMETER,
                                                   0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A handle opened only for reading must refuse both a write and an end-of-file change, and the
// file keeps its 4 bytes of "data".
TEST_F(FileTest, WritesNeedWriteAccessOnTheHandle) {
  std::string path = Make("image", "data");
  OpenResult r = Open(path, kRead, FILE_SHARE_READ, FILE_OPEN);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER offset;
  offset.QuadPart = 0;
  char byte = 'z';
  EXPECT_EQ(ZwWriteFile(r.handle, nullptr, nullptr, nullptr, &iosb, &byte, 1, &offset, nullptr),
            STATUS_ACCESS_DENIED);
  FILE_END_OF_FILE_INFORMATION end;
  // An end of file of 0 would truncate the file if it were allowed; the size of 4 checked
  // afterward proves it was not.
  end.EndOfFile.QuadPart = 0;
  EXPECT_EQ(ZwSetInformationFile(r.handle, &iosb, &end, sizeof end, FileEndOfFileInformation),
            STATUS_ACCESS_DENIED);
  ZwClose(r.handle);
  EXPECT_EQ(SizeOf(path), 4);
}

// The descriptor flags of the open file at path, from /proc.
long OpenFlagsOf(const std::string& path) {
  // Scans descriptors 0 to 1023 and returns the flags of the first one whose /proc link names
  // exactly this path, or -1 if none does.
  for (int fd = 0; fd < 1024; ++fd) {
    char target[4096];
    // readlink writes no terminator, so one byte is held back for the 0 written after it.
    ssize_t n =
        readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    // A result of zero or less means no such descriptor.
    if (n <= 0) continue;
    target[n] = 0;
    if (path != target) continue;
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    while (info >> key) {
      if (key == "flags:") {
        std::string value;
        info >> value;
        // fdinfo prints the flags in octal, hence base 8: "0100002" parses to 32770.
        return std::strtol(value.c_str(), nullptr, 8);
      }
    }
  }
  return -1;
}

TEST_F(FileTest, UnbufferedFilesUseDirectIoOnTheLocalDisk) {
  std::string path = dir + "/image";
  struct statx sx {};
  Make("image", "");
  // The test is skipped unless statx reports a nonzero direct-I/O memory alignment for the file's
  // file system.
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_DIOALIGN, &sx) != 0 ||
      !(sx.stx_mask & STATX_DIOALIGN) || sx.stx_dio_mem_align == 0) {
    GTEST_SKIP() << "the file system of " << dir << " has no direct I/O";
  }
  OpenResult r = Open(path, kReadWrite, 0, FILE_OPEN, 0x868);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  // The descriptor behind the handle must carry O_DIRECT.
  EXPECT_NE(OpenFlagsOf(path) & O_DIRECT, 0);
  IO_STATUS_BLOCK iosb{};
  FILE_ALIGNMENT_INFORMATION alignment;
  ASSERT_EQ(ZwQueryInformationFile(r.handle, &iosb, &alignment, sizeof alignment,
                                   FileAlignmentInformation),
            STATUS_SUCCESS);
  // AlignmentRequirement is expressed as a mask, one less than the alignment: a memory alignment
  // of 512 must read back as 511.
  EXPECT_EQ(alignment.AlignmentRequirement, sx.stx_dio_mem_align - 1);
  // An aligned transfer goes direct; an unaligned one still lands (through the page cache).
  auto* block = static_cast<char*>(ExAllocatePoolWithTag(PagedPool, 8192, nt::MakeTag("Test")));
  std::memset(block, 'a', 8192);
  LARGE_INTEGER offset;
  offset.QuadPart = 0;
  EXPECT_EQ(ZwWriteFile(r.handle, nullptr, nullptr, nullptr, &iosb, block, 8192, &offset, nullptr),
            STATUS_SUCCESS);
  offset.QuadPart = 3;
  // The buffer at block + 1, offset 3 and length 5 are all unaligned, yet all 5 bytes must still
  // be written.
  EXPECT_EQ(ZwWriteFile(r.handle, nullptr, nullptr, nullptr, &iosb, block + 1, 5, &offset, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 5u);
  EXPECT_NE(OpenFlagsOf(path) & O_DIRECT, 0);  // back to direct after the unaligned one
  // The buffer is zeroed so that only the read can refill it.
  std::memset(block, 0, 8192);
  offset.QuadPart = 0;
  EXPECT_EQ(ZwReadFile(r.handle, nullptr, nullptr, nullptr, &iosb, block, 8192, &offset, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 8192u);
  std::ifstream file(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // What the handle reads back must match the file as seen through an ordinary stream. The 5-byte
  // write at offset 3 lay inside the first 8192 'a's and wrote 'a's too, so the file stays 8192
  // bytes of 'a'.
  EXPECT_EQ(std::string(block, 8192), content);
  EXPECT_EQ(content.substr(0, 10), "aaaaaaaaaa");
  ExFreePoolWithTag(block, nt::MakeTag("Test"));
  ZwClose(r.handle);
}

// The inode flags the probe reports and the FileAttributes value they must produce.
struct AttributeRow {
  const char* name;
  uint32_t inodeFlags;
  ULONG attributes;
};

class AttributeTest : public FileTest, public ::testing::WithParamInterface<AttributeRow> {
 protected:
  // Clears the probe before the base TearDown, so later tests see real inode flags.
  void TearDown() override {
    nt::SetInodeFlagsProbe(nullptr);
    FileTest::TearDown();
  }
};

TEST_P(AttributeTest, CompressedAndEncryptedComeFromTheInodeFlags) {
  std::string path = Make("image", "data");
  uint32_t flags = GetParam().inodeFlags;
  // The probe stands in for the inode-flags query. It ignores its int argument, reports the row's
  // flags and returns 0 for success.
  nt::SetInodeFlagsProbe([flags](int, uint32_t* out) {
    *out = flags;
    return 0;
  });
  OpenResult r = Open(path, kRead, FILE_SHARE_READ, FILE_OPEN);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  FILE_BASIC_INFORMATION basic;
  IO_STATUS_BLOCK iosb;
  ASSERT_EQ(ZwQueryInformationFile(r.handle, &iosb, &basic, sizeof basic, FileBasicInformation),
            STATUS_SUCCESS);
  // In the Both row, FS_NOATIME_FL adds nothing: only the compression and encryption flags map to
  // attributes.
  EXPECT_EQ(basic.FileAttributes, GetParam().attributes);
  EXPECT_GT(basic.LastWriteTime.QuadPart, 116444736000000000LL);  // after 1970
  ZwClose(r.handle);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AttributeTest,
    ::testing::Values(AttributeRow{"Plain", 0, FILE_ATTRIBUTE_NORMAL},
                      AttributeRow{"Compressed", FS_COMPR_FL, FILE_ATTRIBUTE_COMPRESSED},
                      AttributeRow{"Encrypted", FS_ENCRYPT_FL, FILE_ATTRIBUTE_ENCRYPTED},
                      AttributeRow{"Both", FS_COMPR_FL | FS_ENCRYPT_FL | FS_NOATIME_FL,
                                   FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED}),
    [](const auto& info) { return std::string(info.param.name); });

// With no probe installed, a freshly made file's real flags must map to FILE_ATTRIBUTE_NORMAL.
TEST_F(FileTest, RealInodeFlagsOfAPlainFileGiveNormal) {
  std::string path = Make("image", "data");
  OpenResult r = Open(path, kRead, FILE_SHARE_READ, FILE_OPEN);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  FILE_BASIC_INFORMATION basic;
  IO_STATUS_BLOCK iosb;
  ASSERT_EQ(ZwQueryInformationFile(r.handle, &iosb, &basic, sizeof basic, FileBasicInformation),
            STATUS_SUCCESS);
  EXPECT_EQ(basic.FileAttributes, static_cast<ULONG>(FILE_ATTRIBUTE_NORMAL));
  ZwClose(r.handle);
}

struct PathRow {
  const char* name;
  const char* path;  // {dir} stands for the test directory
  NTSTATUS status;
};

class PathTest : public FileTest, public ::testing::WithParamInterface<PathRow> {
 protected:
  // Makes sub/file, then maps drive C to the scratch directory. Every other letter maps to an
  // empty string, which the E: row expects to give "path not found".
  void SetUp() override {
    FileTest::SetUp();
    mkdir((dir + "/sub").c_str(), 0755);
    Make("sub/file", "x");
    std::string mount = dir;
    // The mount path is captured by value, so the resolver stays usable after SetUp returns.
    nt::SetDriveResolver([mount](char letter) { return letter == 'C' ? mount : std::string(); });
  }
  void TearDown() override {
    // The resolver is reset before the tree is removed, so no later test resolves C: to a deleted
    // directory.
    nt::SetDriveResolver(nullptr);
    FileTest::TearDown();
  }
};

TEST_P(PathTest, NtPathsMapToLinuxPathsOrAreNotFound) {
  std::string path = GetParam().path;
  size_t at = path.find("{dir}");
  // Only the first {dir} is replaced; 5 is the length of "{dir}".
  if (at != std::string::npos) path.replace(at, 5, dir);
  OpenResult r = OpenNt(path, kRead, FILE_SHARE_READ, FILE_OPEN);
  EXPECT_EQ(r.status, GetParam().status);
  if (NT_SUCCESS(r.status)) ZwClose(r.handle);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PathTest,
    ::testing::Values(
        PathRow{"AbsoluteLinuxPath", "\\??\\{dir}/sub/file", STATUS_SUCCESS},
        PathRow{"DosDevicesPrefix", "\\DosDevices\\{dir}/sub/file", STATUS_SUCCESS},
        PathRow{"DrivePath", "\\??\\C:\\sub\\file", STATUS_SUCCESS},
        PathRow{"LowerCaseDrive", "\\??\\c:\\sub\\file", STATUS_SUCCESS},
        PathRow{"MissingFileOnDrive", "\\??\\C:\\sub\\missing", STATUS_OBJECT_NAME_NOT_FOUND},
        PathRow{"MissingDirectoryOnDrive", "\\??\\C:\\none\\file", STATUS_OBJECT_PATH_NOT_FOUND},
        PathRow{"DriveWithoutFileSystem", "\\??\\E:\\file", STATUS_OBJECT_PATH_NOT_FOUND},
        PathRow{"DotDotOnDrive", "\\??\\C:\\..\\etc\\passwd", STATUS_OBJECT_NAME_INVALID},
        PathRow{"DotDotInLinuxPath", "\\??\\{dir}/sub/../sub/file", STATUS_OBJECT_NAME_INVALID},
        PathRow{"VolumeItself", "\\??\\C:", STATUS_OBJECT_NAME_NOT_FOUND},
        PathRow{"NoDriveNoSlash", "\\??\\relative\\file", STATUS_OBJECT_PATH_NOT_FOUND},
        PathRow{"NetworkPath", "\\??\\UNC\\server\\share\\file", STATUS_OBJECT_PATH_NOT_FOUND},
        PathRow{"OtherObjectDirectory", "\\Device\\Harddisk0\\file", STATUS_OBJECT_PATH_NOT_FOUND},
        PathRow{"Relative", "relative", STATUS_OBJECT_PATH_SYNTAX_BAD}),
    [](const auto& info) { return std::string(info.param.name); });

// Impersonation: a request sent by an ordinary uid opens files with that uid's
// rights, on the impersonating thread only.
constexpr uint32_t kNobody = 65534;

// State shared by the test thread and the worker thread. The worker sets impersonating after its
// checks, then waits on checked before it reverts. The statuses are read only after the worker
// thread has ended.
struct ImpersonationRun {
  SECURITY_CLIENT_CONTEXT* context;
  std::string rootFile, userFile;
  KEVENT impersonating, checked;
  NTSTATUS rootWhileImpersonating, userWhileImpersonating, rootAfterRevert;
  long fsuidWhileImpersonating;
};

VOID ImpersonatingWorker(PVOID argument) {
  auto* run = static_cast<ImpersonationRun*>(argument);
  // Impersonates the context captured from the sender thread, which affects this system thread
  // only.
  SeImpersonateClient(run->context, nullptr);
  OpenResult root = Open(run->rootFile, kRead, FILE_SHARE_READ, FILE_OPEN);
  OpenResult user = Open(run->userFile, kRead, FILE_SHARE_READ, FILE_OPEN);
  run->rootWhileImpersonating = root.status;
  run->userWhileImpersonating = user.status;
  // setfsuid with -1, an invalid uid, changes nothing and returns the current fsuid, so this reads
  // the worker's filesystem uid.
  run->fsuidWhileImpersonating = syscall(SYS_setfsuid, -1);
  for (auto* r : {&root, &user}) {
    if (NT_SUCCESS(r->status)) ZwClose(r->handle);
  }
  // The handles are closed first, then the test thread is told the checks made while impersonating
  // are done.
  KeSetEvent(&run->impersonating, IO_NO_INCREMENT, FALSE);
  // Holds the impersonation while the test thread checks that its own identity is unchanged.
  KeWaitForSingleObject(&run->checked, Executive, KernelMode, FALSE, nullptr);
  PsRevertToSelf();
  // After the revert, the root-only file must open again.
  OpenResult again = Open(run->rootFile, kRead, FILE_SHARE_READ, FILE_OPEN);
  run->rootAfterRevert = again.status;
  if (NT_SUCCESS(again.status)) ZwClose(again.handle);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(FileTest, ImpersonationActsWithTheSendersRightsOnOneThreadOnly) {
  // Handing a file to nobody with chown needs root.
  if (geteuid() != 0) GTEST_SKIP() << "impersonating another uid needs root";
  ImpersonationRun run{};
  run.rootFile = Make("root-only", "secret");
  run.userFile = Make("nobody-owned", "mine");
  // Owned by root with mode 0600, so nobody must be refused.
  ASSERT_EQ(chmod(run.rootFile.c_str(), 0600), 0);
  ASSERT_EQ(chown(run.userFile.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(run.userFile.c_str(), 0600), 0);

  SECURITY_CLIENT_CONTEXT context{};
  // The sender thread takes nobody's identity, and the client security context is captured from it
  // with static tracking.
  std::thread sender([&] {
    nt::SetThreadIdentity(nt::Identity{kNobody, kNobody, {}});
    SECURITY_QUALITY_OF_SERVICE qos{};
    qos.Length = sizeof qos;
    qos.ImpersonationLevel = SecurityImpersonation;
    qos.ContextTrackingMode = SECURITY_STATIC_TRACKING;
    qos.EffectiveOnly = FALSE;
    EXPECT_EQ(SeCreateClientSecurity(PsGetCurrentThread(), &qos, FALSE, &context), STATUS_SUCCESS);
  });
  // Joined before the context is used, so the capture is complete.
  sender.join();
  EXPECT_EQ(SeTokenType(context.ClientToken), TokenImpersonation);

  run.context = &context;
  // Notification events stay signaled once set, so a wait that starts late still returns.
  KeInitializeEvent(&run.impersonating, NotificationEvent, FALSE);
  KeInitializeEvent(&run.checked, NotificationEvent, FALSE);
  HANDLE handle;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                 ImpersonatingWorker, &run),
            STATUS_SUCCESS);
  // Returns once the worker has finished its opens while impersonating.
  KeWaitForSingleObject(&run.impersonating, Executive, KernelMode, FALSE, nullptr);
  // While the worker acts as nobody, this thread is still root.
  OpenResult here = Open(run.rootFile, kRead, FILE_SHARE_READ, FILE_OPEN);
  EXPECT_EQ(here.status, STATUS_SUCCESS);
  if (NT_SUCCESS(here.status)) ZwClose(here.handle);
  // This thread's fsuid is still 0 while the worker acts as nobody.
  EXPECT_EQ(syscall(SYS_setfsuid, -1), 0);
  KeSetEvent(&run.checked, IO_NO_INCREMENT, FALSE);
  // run lives on this stack, so the test must wait for the worker thread to end before returning.
  EXPECT_EQ(ZwWaitForSingleObject(handle, FALSE, nullptr), STATUS_SUCCESS);
  ZwClose(handle);
  // The context is deleted only after the worker that used it has ended.
  SeDeleteClientSecurity(&context);

  EXPECT_EQ(run.rootWhileImpersonating, STATUS_ACCESS_DENIED);
  EXPECT_EQ(run.userWhileImpersonating, STATUS_SUCCESS);
  EXPECT_EQ(run.fsuidWhileImpersonating, static_cast<long>(kNobody));
  EXPECT_EQ(run.rootAfterRevert, STATUS_SUCCESS);
}

// Runs `body` on a system thread that impersonates `identity`, as the driver's
// worker impersonates a request's sender.
struct ImpersonatedRun {
  SECURITY_CLIENT_CONTEXT* context;
  std::function<void()> body;
};

// The body runs between the impersonation and the revert, on the system thread.
VOID ImpersonatedBody(PVOID argument) {
  auto* run = static_cast<ImpersonatedRun*>(argument);
  SeImpersonateClient(run->context, nullptr);
  run->body();
  PsRevertToSelf();
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// Captures the identity's client security on a temporary thread, then runs the body on an
// impersonating system thread and waits for it to end. Because run stays on this stack until that
// wait returns, the body may capture the caller's locals by reference.
void RunImpersonating(const nt::Identity& identity, const std::function<void()>& body) {
  SECURITY_CLIENT_CONTEXT context{};
  std::thread sender([&] {
    nt::SetThreadIdentity(identity);
    SECURITY_QUALITY_OF_SERVICE qos{};
    qos.Length = sizeof qos;
    qos.ImpersonationLevel = SecurityImpersonation;
    qos.ContextTrackingMode = SECURITY_STATIC_TRACKING;
    EXPECT_EQ(SeCreateClientSecurity(PsGetCurrentThread(), &qos, FALSE, &context), STATUS_SUCCESS);
  });
  sender.join();
  // The body is copied into run; the context is shared by pointer.
  ImpersonatedRun run{&context, body};
  HANDLE thread;
  ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                 ImpersonatedBody, &run),
            STATUS_SUCCESS);
  EXPECT_EQ(ZwWaitForSingleObject(thread, FALSE, nullptr), STATUS_SUCCESS);
  ZwClose(thread);
  SeDeleteClientSecurity(&context);
}

// A file created for a sender gets the sender's creation mask, not the
// process's; a sender whose mask is not known gets a private file.
struct MaskRow {
  const char* title;
  // When false, identity.umask keeps its default value, and the row expects a private 0600 file.
  bool maskKnown;
  uint32_t mask;
  mode_t mode;
};

class CreationMaskTest : public FileTest, public ::testing::WithParamInterface<MaskRow> {};

TEST_P(CreationMaskTest, IsTheSendersNotTheProcesss) {
  if (geteuid() != 0) GTEST_SKIP() << "impersonation needs root";
  const MaskRow& row = GetParam();
  // The same uid and gid as the process, so only the creation mask differs.
  nt::Identity identity{static_cast<uint32_t>(geteuid()), static_cast<uint32_t>(getegid()), {}};
  if (row.maskKnown) identity.umask = row.mask;
  const std::string path = dir + "/created.img";
  mode_t processMask = umask(0);  // would give 0666 if it counted
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  RunImpersonating(identity, [&] {
    // FILE_CREATE makes sure the file is new, so its mode comes from this create.
    OpenResult r = Open(path, kRead | FILE_WRITE_DATA, 0, FILE_CREATE);
    status = r.status;
    if (NT_SUCCESS(r.status)) ZwClose(r.handle);
  });
  // The process mask is restored before any ASSERT can return early.
  umask(processMask);
  ASSERT_EQ(status, STATUS_SUCCESS);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // 07777 keeps the permission and special bits. A mask of 027 on 0666 gives 0640; 077 gives 0600,
  // the same mode an unknown mask must give.
  EXPECT_EQ(st.st_mode & 07777, row.mode);
}

INSTANTIATE_TEST_SUITE_P(Rows, CreationMaskTest,
                         ::testing::Values(MaskRow{"Private", true, 077, 0600},
                                           MaskRow{"GroupReads", true, 027, 0640},
                                           MaskRow{"GroupWrites", true, 002, 0664},
                                           MaskRow{"UnknownIsPrivate", false, 0, 0600}),
                         [](const ::testing::TestParamInfo<MaskRow>& info) {
                           return info.param.title;
                         });

// Delete-on-close must be refused without DELETE access, and the file stays. With DELETE it is
// accepted, but the file is removed only when the handle closes.
TEST_F(FileTest, DispositionDeletesAtCloseOnlyWithDeleteAccess) {
  const std::string kept = Make("kept", "x");
  OpenResult plain = Open(kept, kRead | FILE_WRITE_DATA, 0, FILE_OPEN);
  ASSERT_EQ(plain.status, STATUS_SUCCESS);
  FILE_DISPOSITION_INFORMATION disposition{TRUE};
  IO_STATUS_BLOCK iosb{};
  EXPECT_EQ(ZwSetInformationFile(plain.handle, &iosb, &disposition, sizeof disposition,
                                 FileDispositionInformation),
            STATUS_ACCESS_DENIED);
  ZwClose(plain.handle);
  // The 1-byte file "x" survives the refused request.
  EXPECT_EQ(SizeOf(kept), 1);

  const std::string gone = Make("gone", "x");
  OpenResult deleting = Open(gone, kRead | FILE_WRITE_DATA | DELETE, 0, FILE_OPEN);
  ASSERT_EQ(deleting.status, STATUS_SUCCESS);
  EXPECT_EQ(ZwSetInformationFile(deleting.handle, &iosb, &disposition, sizeof disposition,
                                 FileDispositionInformation),
            STATUS_SUCCESS);
  // Setting the disposition does not remove the file by itself.
  EXPECT_EQ(SizeOf(gone), 1) << "deleted before the close";
  ZwClose(deleting.handle);
  EXPECT_EQ(SizeOf(gone), -1);
}

// The open guard judges the opened file, whatever name led to it; a file the
// refused call created does not stay.
TEST_F(FileTest, OpenGuardRefusesByTheOpenedFile) {
  const std::string guarded = Make("guarded", "x");
  struct stat st {};
  ASSERT_EQ(stat(guarded.c_str(), &st), 0);
  // The link leads to the guarded inode, so opening it must be refused by the file it reaches, not
  // by its name.
  ASSERT_EQ(symlink(guarded.c_str(), (dir + "/link").c_str()), 0);
  const std::string fresh = dir + "/fresh";
  // Returning true refuses the open: either the guarded file's device and inode match, or the path
  // equals the fresh one. The lambda holds references to st and fresh, which stay alive until the
  // guard is cleared.
  nt::SetFileOpenGuard([&](uint64_t device, uint64_t inode, const std::string& path) {
    return (device == st.st_dev && inode == st.st_ino) || path == fresh;
  });
  OpenResult direct = Open(guarded, kRead, FILE_SHARE_READ, FILE_OPEN);
  OpenResult linked = Open(dir + "/link", kRead, FILE_SHARE_READ, FILE_OPEN);
  // FILE_OPEN_IF on a missing path creates fresh, which the guard refuses by path; the created
  // file must not stay behind.
  OpenResult created = Open(fresh, kRead | FILE_WRITE_DATA, 0, FILE_OPEN_IF);
  OpenResult other = Open(Make("other", "y"), kRead, FILE_SHARE_READ, FILE_OPEN);
  // Cleared before any check, while the captured locals are still in scope.
  nt::SetFileOpenGuard(nullptr);
  EXPECT_EQ(direct.status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(linked.status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(created.status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(SizeOf(fresh), -1) << "the refused open left the file it created";
  // Refusing the opens left the guarded file in place.
  EXPECT_EQ(SizeOf(guarded), 1);
  EXPECT_EQ(other.status, STATUS_SUCCESS);
  if (NT_SUCCESS(other.status)) ZwClose(other.handle);
}

// What is not a file or a directory: each kind is made in the test's directory
// (or found on the machine), "" when this machine has none for the test to use.
struct KindRow {
  const char* name;
  // Returns an empty path when this kind is not available; a descriptor it leaves in *keep is
  // closed by the test.
  std::string (*make)(const std::string& dir, int* keep);  // *keep: a descriptor to close after
  ACCESS_MASK access;
  ULONG share;
  NTSTATUS status;
};

std::string MakeFifo(const std::string& dir, int*) {
  std::string path = dir + "/pipe";
  // Mode 0600, or an empty path if mkfifo fails.
  return mkfifo(path.c_str(), 0600) == 0 ? path : "";
}
std::string MakeSocket(const std::string& dir, int* keep) {
  std::string path = dir + "/socket";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The length check ensures that strcpy fits the path and its terminator into sun_path.
  if (path.size() >= sizeof address.sun_path) return "";
  strcpy(address.sun_path, path.c_str());
  *keep = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The bound, listening descriptor is kept through *keep until the test closes it. On failure
  // *keep may still hold a descriptor, which the test closes before skipping.
  if (*keep < 0 || bind(*keep, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(*keep, 1) != 0)
    return "";
  return path;
}
std::string CharacterDevice(const std::string&, int*) { return "/dev/null"; }
// A block device this process may open for reading.
std::string BlockDevice(const std::string&, int*) {
  // Returns the first block device in /dev that this process can open read-only. O_NONBLOCK keeps
  // that probe from waiting, and the probe descriptor is closed at once.
  DIR* dev = opendir("/dev");
  if (dev == nullptr) return "";
  std::string found;
  while (dirent* entry = readdir(dev)) {
    std::string path = std::string("/dev/") + entry->d_name;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    close(fd);
    found = path;
    break;
  }
  closedir(dev);
  return found;
}
std::string MakeDirectory(const std::string& dir, int*) {
  std::string path = dir + "/folder";
  return mkdir(path.c_str(), 0755) == 0 ? path : "";
}
std::string MakeRegularFile(const std::string& dir, int*) {
  std::string path = dir + "/plain";
  // Five bytes, "plain", matching the 5-byte read buffer in the test.
  std::ofstream(path) << "plain";
  return path;
}

// Counts every entry, including "." and ".." and the descriptor of the listing itself, so only the
// difference between two counts is meaningful.
size_t OpenDescriptors() {
  size_t count = 0;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (readdir(fds) != nullptr) ++count;
    closedir(fds);
  }
  return count;
}

class KindTest : public FileTest, public ::testing::WithParamInterface<KindRow> {};

// An image is opened as a file: whatever else a path names is refused at once,
// never waited on, and leaves no descriptor behind.
TEST_P(KindTest, OnlyFilesAndDirectoriesOpenAndNothingWaits) {
  const KindRow& row = GetParam();
  int keep = -1;
  const std::string path = row.make(dir, &keep);
  // keep is closed before skipping, since the maker may have opened it before failing.
  if (path.empty()) {
    if (keep >= 0) close(keep);
    GTEST_SKIP() << "no " << row.name << " that this process may open here";
  }
  // Counted before the open, then compared with the count after the handle closes.
  const size_t descriptors = OpenDescriptors();
  std::mutex lock;
  std::condition_variable changed;
  bool returned = false;
  OpenResult result{};
  // Opening on another thread lets the test detect an open that blocks, such as on a FIFO with no
  // writer.
  std::thread opener([&] {
    // FILE_NON_DIRECTORY_FILE is why the Directory row expects STATUS_FILE_IS_A_DIRECTORY.
    OpenResult r = Open(path, row.access, row.share, FILE_OPEN,
                        FILE_NON_DIRECTORY_FILE | FILE_RANDOM_ACCESS |
                            FILE_NO_INTERMEDIATE_BUFFERING | FILE_SYNCHRONOUS_IO_NONALERT);
    // The result is published under the lock, and waiters are woken.
    std::lock_guard guard(lock);
    result = r;
    returned = true;
    changed.notify_all();
  });
  bool waited = false;
  {
    std::unique_lock guard(lock);
    // Far more than any open takes: an open still under way then waits for a
    // pipe's other end, which this end gives it so that the test ends.
    if (!changed.wait_for(guard, std::chrono::seconds(30), [&] { return returned; })) {
      waited = true;
      // A nonblocking write open of a FIFO succeeds only while a reader is waiting, so it frees a
      // blocked open; with no reader it fails and writer is negative.
      int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      // After the release, the wait has no time limit.
      changed.wait(guard, [&] { return returned; });
      if (writer >= 0) close(writer);
    }
  }
  opener.join();
  EXPECT_FALSE(waited) << "the open waited for the pipe's other end";
  EXPECT_EQ(result.status, row.status) << path;
  // The contents are read only for a row that is meant to succeed.
  if (NT_SUCCESS(result.status) && row.status == STATUS_SUCCESS) {
    char buffer[5] = {};
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER offset{};
    EXPECT_EQ(ZwReadFile(result.handle, nullptr, nullptr, nullptr, &iosb, buffer, sizeof buffer,
                         &offset, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(std::string(buffer, sizeof buffer), "plain");
  }
  if (NT_SUCCESS(result.status)) ZwClose(result.handle);
  // After the close, the count must match the first one, so neither a refusal nor an open leaves a
  // descriptor.
  EXPECT_EQ(OpenDescriptors(), descriptors) << "a refused open left a descriptor";
  if (keep >= 0) close(keep);
}

// FIFOs, sockets and both kinds of device are all refused with STATUS_IO_REPARSE_TAG_NOT_HANDLED;
// only the regular file opens.
INSTANTIATE_TEST_SUITE_P(
    Rows, KindTest,
    ::testing::Values(
        KindRow{"FifoForReading", MakeFifo, GENERIC_READ, FILE_SHARE_READ,
                STATUS_IO_REPARSE_TAG_NOT_HANDLED},
        KindRow{"FifoForReadingAndWriting", MakeFifo, kReadWrite, 0,
                STATUS_IO_REPARSE_TAG_NOT_HANDLED},
        KindRow{"Socket", MakeSocket, GENERIC_READ, FILE_SHARE_READ,
                STATUS_IO_REPARSE_TAG_NOT_HANDLED},
        KindRow{"CharacterDevice", CharacterDevice, kReadWrite, 0,
                STATUS_IO_REPARSE_TAG_NOT_HANDLED},
        KindRow{"BlockDevice", BlockDevice, GENERIC_READ, FILE_SHARE_READ,
                STATUS_IO_REPARSE_TAG_NOT_HANDLED},
        KindRow{"Directory", MakeDirectory, kReadWrite, 0, STATUS_FILE_IS_A_DIRECTORY},
        KindRow{"RegularFile", MakeRegularFile, GENERIC_READ, FILE_SHARE_READ, STATUS_SUCCESS}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

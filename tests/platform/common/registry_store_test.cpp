// The registry store on a private root: every type round trips, names are
// case-insensitive, hand-written export files parse, bad files and refused
// writes are errors that leave the stored registry as it was.
#include "halvern/registry_store.h"
#include "halvern/posix_calls.h"
#include "halvern_test/process.h"
#include "halvern_test/scratch.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

namespace reg = halvern::registry;
namespace fs = std::filesystem;

namespace {

// The same key is reached below through the HKLM and \Registry\Machine spellings as well, so name
// lookups are tested against this full form.
constexpr char kKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvern\\Test";

// Each test gets its own root_, so the hive file lives at root_/registry/HKLM.reg and no test sees
// another's values.
class RegistryStore : public halvern::test::PrivateRootTest<> {
 protected:
  fs::path StoreFile() const { return fs::path(root_) / "registry" / "HKLM.reg"; }
  std::string StoreText() const { return halvern::test::ReadFileText(StoreFile()); }
  // After a failed change: the hive is the one before it, byte for byte, no
  // temporary file is left, and "Keep" still reads "old".
  void ExpectOldHiveKept(const std::string& before) const {
    EXPECT_EQ(StoreText(), before);
    // Only the hive and its lock file may be left in the directory; a leftover temporary file from
    // an interrupted replace would fail here with its name.
    for (const auto& entry : fs::directory_iterator(StoreFile().parent_path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "HKLM.reg" || name == "HKLM.reg.lock") << name;
    }
    reg::Value v;
    // This check assumes the test stored "Keep" as the text "old" before the failed change.
    ASSERT_EQ(reg::QueryValue(kKey, "Keep", &v), 0u);
    EXPECT_EQ(v.data, reg::TextValue("old").data);
  }
  // The file with its continuation lines joined.
  std::string Unwrapped() const {
    std::string text = StoreText();
    // Continuation lines are a backslash, a newline and two spaces of indent, four characters in
    // all; removing them turns a wrapped hex value back into one line that can be searched for
    // whole.
    for (size_t at; (at = text.find("\\\n  ")) != std::string::npos;) text.erase(at, 4);
    return text;
  }
  void WriteStore(const std::string& text) {
    fs::create_directories(StoreFile().parent_path());
    // Binary mode writes the text byte for byte, so the CRLF and BOM of the hand-written files
    // reach the parser as given.
    std::ofstream(StoreFile(), std::ios::binary) << text;
  }
  // Runs body in a child process and returns its exit status (the Win32 code).
  static int InChild(const std::function<int()>& body) {
    // A child process keeps setuid, setrlimit and signal changes away from the test process; the
    // body's return value comes back as the exit status.
    return halvern::test::ExitCodeInChild(body);
  }
};

// Unlike TextValue, which adds a terminating NUL, Raw stores exactly the given bytes; this lets
// the rows test values with no NUL, short dwords and unknown types.
reg::Value Raw(uint32_t type, std::string bytes) {
  reg::Value v;
  v.type = type;
  v.data.assign(bytes.begin(), bytes.end());
  return v;
}

struct RoundTripRow {
  const char* label;
  const char* name;
  reg::Value value;
  // Compared after Unwrapped(), so a wrapped hex value still matches as one line.
  const char* fileLine;  // what the export file must hold for it
};

TEST_F(RegistryStore, EveryTypeRoundTrips) {
  // In memory, text is UTF-8 with a NUL, but text that holds a line break, or that lacks its NUL,
  // is written as hex(1) UTF-16LE; "a\nb" becomes 61,00,0a,00,62,00,00,00, the NUL included.
  const RoundTripRow rows[] = {
      {"text", "Name", reg::TextValue("plain"), "\"Name\"=\"plain\""},
      {"text with escapes", "Path", reg::TextValue("C:\\dir \"q\""),
       "\"Path\"=\"C:\\\\dir \\\"q\\\"\""},
      {"non-ASCII text", "Grüße", reg::TextValue("Žluťoučký €𝄞"), "\"Grüße\"=\"Žluťoučký €𝄞\""},
      {"empty text", "Empty", reg::TextValue(""), "\"Empty\"=\"\""},
      {"default value", "", reg::TextValue("dflt"), "@=\"dflt\""},
      {"text with a line break", "Lines", reg::TextValue("a\nb"),
       "\"Lines\"=hex(1):61,00,0a,00,62,00,00,00"},
      {"text without its NUL", "Bare", Raw(reg::kSz, "ab"), "\"Bare\"=hex(1):61,00,62,00"},
      {"expandable text", "Exp", reg::TextValue("%ROOT%\\é", reg::kExpandSz),
       "\"Exp\"=hex(2):25,00,52,00,4f,00,4f,00,54,00,25,00,5c,00,e9,00,00,00"},
      {"multi-string", "Multi",
       Raw(reg::kMultiSz, std::string("one\0zwö\0\xf0\x9d\x84\x9e\0\0", 15)),
       "\"Multi\"=hex(7):6f,00,6e,00,65,00,00,00,7a,00,77,00,f6,00,00,00,34,d8,1e,dd,00,00,00,00"},
      {"empty multi-string", "NoEntries", Raw(reg::kMultiSz, std::string("\0", 1)),
       "\"NoEntries\"=hex(7):00,00"},
      {"dword", "Count", reg::DwordValue(0x12345678), "\"Count\"=dword:12345678"},
      {"one-byte dword", "Short", Raw(reg::kDword, std::string("\0", 1)), "\"Short\"=hex(4):00"},
      {"binary", "Blob", Raw(reg::kBinary, std::string("\x00\xff\x10", 3)),
       "\"Blob\"=hex:00,ff,10"},
      {"empty binary", "Nothing", Raw(reg::kBinary, ""), "\"Nothing\"=hex:"},
      {"other type", "Quad", Raw(11, std::string("\x01\0\0\0\0\0\0\x80", 8)),
       "\"Quad\"=hex(b):01,00,00,00,00,00,00,80"},
  };
  // The key must exist before values are set in this test; the later MissingFile test shows
  // SetValue alone also creates it.
  ASSERT_EQ(reg::CreateKey(kKey), 0u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ASSERT_EQ(reg::SetValue(kKey, row.name, row.value), 0u);
    reg::Value read;
    ASSERT_EQ(reg::QueryValue(kKey, row.name, &read), 0u);
    EXPECT_EQ(read.type, row.value.type);
    EXPECT_EQ(read.data, row.value.data);
    // Newlines on both sides make the row match a whole line, not the tail of a longer one.
    EXPECT_NE(Unwrapped().find(std::string("\n") + row.fileLine + "\n"), std::string::npos)
        << StoreText();
  }
  // All of them still read back after every other write.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    reg::Value read;
    ASSERT_EQ(reg::QueryValue(kKey, row.name, &read), 0u);
    EXPECT_EQ(read.data, row.value.data);
  }
}

TEST_F(RegistryStore, LongBinaryIsWrappedAndReadBack) {
  std::string bytes;
  // The casts wrap after 255, so the 300 bytes run 0 to 255 and then 0 to 43.
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>(i));
  ASSERT_EQ(reg::CreateKey(kKey), 0u);
  ASSERT_EQ(reg::SetValue(kKey, "Big", Raw(reg::kBinary, bytes)), 0u);
  std::istringstream lines(StoreText());
  int continued = 0;
  for (std::string line; std::getline(lines, line);) {
    // No line of the file may exceed 80 characters, the continuation lines included.
    EXPECT_LE(line.size(), 80u) << line;
    if (!line.empty() && line.back() == '\\') ++continued;
  }
  // 300 bytes take about 900 characters as "xx," pairs, far more than one 80-character line, so
  // the value must be wrapped many times.
  EXPECT_GT(continued, 5);
  reg::Value read;
  ASSERT_EQ(reg::QueryValue(kKey, "Big", &read), 0u);
  EXPECT_EQ(read.data, Raw(reg::kBinary, bytes).data);
}

TEST_F(RegistryStore, NamesAreCaseInsensitiveAndKeepTheirFirstSpelling) {
  ASSERT_EQ(reg::CreateKey("HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvern"), 0u);
  // Lower-case root and path name the key created above; the new subkey Platform keeps the
  // spelling given here.
  ASSERT_EQ(reg::CreateKey("hklm\\software\\HALVERN\\Platform"), 0u);
  ASSERT_EQ(reg::SetValue("HKLM\\Software\\halvern\\platform", "MajorVersion", reg::DwordValue(5)),
            0u);
  // This replaces the value set as MajorVersion; the file must keep that first spelling.
  ASSERT_EQ(reg::SetValue("HKLM\\SOFTWARE\\Halvern\\Platform", "MAJORVERSION", reg::DwordValue(6)),
            0u);
  ASSERT_EQ(reg::SetValue("HKLM\\SOFTWARE\\Halvern\\Platform", "Straße", reg::TextValue("x")), 0u);

  reg::Value read;
  // The \Registry\Machine form names the same root as HKEY_LOCAL_MACHINE and HKLM.
  ASSERT_EQ(
      reg::QueryValue("\\Registry\\Machine\\software\\halvern\\PLATFORM", "majorversion", &read),
      0u);
  EXPECT_EQ(read.data, reg::DwordValue(6).data);
  // Code 2 is the Win32 code for ENOENT in the errno table; ß does not fold to SS, so STRASSE is
  // another name, while STRAßE differs only in letters that fold one to one.
  EXPECT_EQ(reg::QueryValue("HKLM\\SOFTWARE\\Halvern\\Platform", "STRASSE", &read), 2u);
  EXPECT_EQ(reg::QueryValue("HKLM\\SOFTWARE\\Halvern\\Platform", "STRAßE", &read), 0u);
  ASSERT_EQ(reg::SetValue("HKLM\\SOFTWARE\\Halvern\\Platform", "ÉTÉ", reg::TextValue("x")), 0u);
  // Non-ASCII letters fold too: É and é name the same value.
  EXPECT_EQ(reg::QueryValue("HKLM\\SOFTWARE\\Halvern\\Platform", "été", &read), 0u);

  const std::string text = StoreText();
  EXPECT_NE(
      text.find(
          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvern\\Platform]\n\"MajorVersion\"=dword:00000006\n"),
      std::string::npos)
      << text;
  // Neither the later upper-case value name nor the upper-case key spelling reaches the file.
  EXPECT_EQ(text.find("MAJORVERSION"), std::string::npos) << text;
  EXPECT_EQ(text.find("HALVERN"), std::string::npos) << text;
}

TEST_F(RegistryStore, MissingFileIsAnEmptyRegistry) {
  reg::Value read;
  EXPECT_EQ(reg::QueryValue(kKey, "Any", &read), 2u);
  EXPECT_EQ(reg::KeyExists(kKey), 2u);
  // The root key exists even with no file.
  EXPECT_EQ(reg::KeyExists("HKEY_LOCAL_MACHINE"), 0u);
  EXPECT_EQ(reg::DeleteValue(kKey, "Any"), 2u);
  EXPECT_EQ(reg::DeleteKey(kKey), 2u);
  // Reads and failed deletes never create the file.
  EXPECT_FALSE(fs::exists(StoreFile()));
  // A first write creates the directories, the file and the key.
  EXPECT_EQ(reg::SetValue(kKey, "Any", reg::DwordValue(1)), 0u);
  EXPECT_EQ(reg::QueryValue(kKey, "Any", &read), 0u);
  // A first write also creates the parent keys of its key.
  EXPECT_EQ(reg::KeyExists("HKLM\\SOFTWARE\\Halvern"), 0u);
}

TEST_F(RegistryStore, DeletesValuesAndKeysWithTheirSubkeys) {
  ASSERT_EQ(reg::CreateKey(std::string(kKey) + "\\Sub\\Deeper"), 0u);
  ASSERT_EQ(reg::SetValue(kKey, "A", reg::DwordValue(1)), 0u);
  ASSERT_EQ(reg::SetValue(std::string(kKey) + "\\Sub\\Deeper", "B", reg::DwordValue(2)), 0u);
  // Value names in a delete are case-insensitive as well.
  EXPECT_EQ(reg::DeleteValue(kKey, "a"), 0u);
  // A null output pointer is accepted, so QueryValue can test for a value alone.
  EXPECT_EQ(reg::QueryValue(kKey, "A", nullptr), 2u);
  // Deleting Sub, named here in upper case, takes Sub\Deeper with it.
  EXPECT_EQ(reg::DeleteKey(std::string(kKey) + "\\SUB"), 0u);
  EXPECT_EQ(reg::KeyExists(std::string(kKey) + "\\Sub\\Deeper"), 2u);
  EXPECT_EQ(reg::KeyExists(kKey), 0u);
}

TEST_F(RegistryStore, ParsesAHandWrittenExportFile) {
  // The file mixes what hand-written exports can hold: a BOM, CRLF line ends, a comment,
  // continuations with uneven indent, spaces around '=', upper-case HEX, one-digit bytes, and the
  // same key again in other case.
  WriteStore(
      "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
      "\r\n"
      "; written by hand\r\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\halvern\\Parameters]\r\n"
      "\"NumberOfDevices\"=dword:00000008\r\n"
      "@=\"default \\\"quoted\\\" C:\\\\\"\r\n"
      "\"Suite\"=hex(7):53,00,42,00,53,00,00,00,\\\r\n"
      "  50,00,65,00,72,00,73,00,6f,00,6e,00,61,00,6c,00,00,00,\\\r\n"
      "    00,00\r\n"
      "\"Odd\" = HEX(4): 1 , 0a\r\n"
      "\r\n"
      "[hkey_local_machine\\system\\currentcontrolset\\services\\HALVERN\\parameters]\r\n"
      "\"Later\"=dword:1\r\n");
  const std::string key = "HKLM\\System\\CurrentControlSet\\Services\\halvern\\Parameters";
  reg::Value v;
  // LastErrorDetail explains a parse failure if this fails.
  ASSERT_EQ(reg::QueryValue(key, "NumberOfDevices", &v), 0u) << reg::LastErrorDetail();
  EXPECT_EQ(v.type, reg::kDword);
  EXPECT_EQ(v.data, reg::DwordValue(8).data);
  ASSERT_EQ(reg::QueryValue(key, "", &v), 0u);
  EXPECT_EQ(std::string(v.data.begin(), v.data.end()),
            std::string("default \"quoted\" C:\\\0", 21));
  ASSERT_EQ(reg::QueryValue(key, "suite", &v), 0u);
  EXPECT_EQ(v.type, reg::kMultiSz);
  // SBS\0 (4) plus Personal\0 (9) plus the list's closing \0 (1) make 14 bytes, read across three
  // continuation lines.
  EXPECT_EQ(std::string(v.data.begin(), v.data.end()), std::string("SBS\0Personal\0\0", 14));
  ASSERT_EQ(reg::QueryValue(key, "Odd", &v), 0u);
  EXPECT_EQ(v.type, reg::kDword);
  // A hex(4) value keeps exactly its two bytes as type kDword; it is not padded to four.
  EXPECT_EQ(v.data, (std::vector<uint8_t>{1, 10}));
  ASSERT_EQ(reg::QueryValue(key, "Later", &v), 0u);
  // The second section, spelled in other case, adds to the same key rather than starting a new
  // one.
  EXPECT_EQ(v.data, reg::DwordValue(1).data);
  // A key that is only a parent of a listed key still exists.
  EXPECT_EQ(reg::KeyExists("HKLM\\SYSTEM\\CurrentControlSet"), 0u);  // implied by its subkey
}

struct MalformedRow {
  const char* label;
  const char* body;  // follows the header line
  int line;
};

TEST_F(RegistryStore, MalformedFilesAreErrorsAndAreNotOverwritten) {
  const MalformedRow rows[] = {
      {"value before any key", "\"A\"=dword:1\n", 2},
      {"unknown escape", "[HKLM\\K]\n\"A\"=\"C:\\x\"\n", 3},
      {"unterminated text", "[HKLM\\K]\n\"A\"=\"abc\n", 3},
      {"bad dword", "[HKLM\\K]\n\"A\"=dword:xyz\n", 3},
      {"dword too long", "[HKLM\\K]\n\"A\"=dword:123456789\n", 3},
      {"bad hex byte", "[HKLM\\K]\n\"A\"=hex:00,1g\n", 3},
      {"odd UTF-16", "[HKLM\\K]\n\"A\"=hex(2):41\n", 3},
      {"lone surrogate", "[HKLM\\K]\n\"A\"=hex(1):00,d8,00,00\n", 3},
      {"unknown data", "[HKLM\\K]\n\"A\"=qword:1\n", 3},
      {"missing equals", "[HKLM\\K]\n\"A\" dword:1\n", 3},
      {"other root", "[HKEY_CURRENT_USER\\K]\n", 2},
      {"deletion entry", "[-HKEY_LOCAL_MACHINE\\K]\n", 2},
      {"unclosed key", "[HKEY_LOCAL_MACHINE\\K\n", 2},
      {"stray line", "[HKLM\\K]\nnonsense\n", 3},
      {"continuation at end", "[HKLM\\K]\n\"A\"=hex:00,\\\n", 3},
      {"invalid UTF-8", "[HKLM\\K]\n\"A\"=\"\xff\"\n", 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string content = std::string("Windows Registry Editor Version 5.00\n") + row.body;
    WriteStore(content);
    reg::Value v;
    // 1009 is the code for a file that cannot be parsed; the detail must name the offending line
    // as "line N:".
    EXPECT_EQ(reg::QueryValue("HKLM\\K", "A", &v), 1009u);
    EXPECT_NE(reg::LastErrorDetail().find("line " + std::to_string(row.line) + ":"),
              std::string::npos)
        << reg::LastErrorDetail();
    // A write refuses too, so a bad file is never replaced by the store's own output.
    EXPECT_EQ(reg::CreateKey("HKLM\\Other"), 1009u);
    EXPECT_EQ(StoreText(), content);
  }
  // Only the "Windows Registry Editor Version 5.00" header is accepted; a REGEDIT4 file is a parse
  // error.
  WriteStore("REGEDIT4\n");
  EXPECT_EQ(reg::KeyExists("HKLM\\K"), 1009u);
}

TEST_F(RegistryStore, BadArgumentsAreRefused) {
  ASSERT_EQ(reg::CreateKey(kKey), 0u);
  // Only the local machine root is served; other roots are invalid parameters (87).
  EXPECT_EQ(reg::CreateKey("HKEY_CURRENT_USER\\X"), 87u);
  // An empty path component between two backslashes is refused.
  EXPECT_EQ(reg::CreateKey("HKLM\\A\\\\B"), 87u);
  // A line break in a value name is refused.
  EXPECT_EQ(reg::SetValue(kKey, "Line\nBreak", reg::DwordValue(1)), 87u);
  // Text data that is not valid UTF-8 is refused.
  EXPECT_EQ(reg::SetValue(kKey, "Text", Raw(reg::kSz, "\xff\0")), 87u);
  // The root key itself cannot be deleted: access denied (5).
  EXPECT_EQ(reg::DeleteKey("HKEY_LOCAL_MACHINE"), 5u);
  EXPECT_EQ(reg::KeyExists(kKey), 0u);
}

// A process that may not write the file is refused and changes nothing; as root
// the write is tried by a child that has given up root.
TEST_F(RegistryStore, WriteWithoutPermissionIsAccessDenied) {
  ASSERT_EQ(reg::CreateKey(kKey), 0u);
  ASSERT_EQ(reg::SetValue(kKey, "Keep", reg::DwordValue(7)), 0u);
  const std::string before = StoreText();
  // Root bypasses file modes, so for root the write is tried by a child that drops to uid and gid
  // 65534 instead.
  const bool root = geteuid() == 0;
  if (!root) {
    // Read-only for everyone; for a non-root user this alone denies the write.
    ASSERT_EQ(chmod(StoreFile().c_str(), 0444), 0);
  }
  // The dropped-privilege child must still be able to read the hive through its directories.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  auto asUser = [&](const std::function<int()>& body) {
    return InChild([&] {
      // setgid goes first, because after setuid the process may no longer change its group; 99
      // marks a failed drop.
      if (root && (setgid(65534) != 0 || setuid(65534) != 0)) return 99;
      return body();
    });
  };
  EXPECT_EQ(
      asUser([] { return static_cast<int>(reg::SetValue(kKey, "Keep", reg::DwordValue(8))); }), 5);
  EXPECT_EQ(asUser([] { return static_cast<int>(reg::CreateKey(std::string(kKey) + "\\New")); }),
            5);
  EXPECT_EQ(asUser([] { return static_cast<int>(reg::DeleteValue(kKey, "Keep")); }), 5);
  EXPECT_EQ(asUser([] {
              reg::Value v;
              uint32_t rc = reg::QueryValue(kKey, "Keep", &v);
              // Reading still works for the unprivileged process; 98 marks a value other than the
              // stored 7.
              return rc != 0 ? static_cast<int>(rc) : (v.data == reg::DwordValue(7).data ? 0 : 98);
            }),
            0);
  EXPECT_EQ(StoreText(), before);
}

// Writers in several processes at once: the exclusive lock serializes their
// read-modify-write, so no update is lost.
TEST_F(RegistryStore, ConcurrentWritersLoseNothing) {
  ASSERT_EQ(reg::CreateKey(kKey), 0u);
  // Four processes write 25 values each, 100 in all, to the same key.
  constexpr int kWriters = 4, kValues = 25;
  std::vector<std::unique_ptr<halvern::test::ForkedChild>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::make_unique<halvern::test::ForkedChild>([w] {
      for (int v = 0; v < kValues; ++v) {
        std::string name = "w" + std::to_string(w) + "v" + std::to_string(v);
        if (reg::SetValue(kKey, name, reg::DwordValue(static_cast<uint32_t>(v))) != 0) return 1;
        reg::Value read;
        // 1009 here would mean a reader parsed a file another writer had not yet finished.
        if (reg::QueryValue(kKey, "w0v0", &read) == 1009)
          return 2;  // a reader never sees a torn file
      }
      return 0;
    }));
    // started() reports whether the fork succeeded; without it Wait() below would have no child.
    ASSERT_TRUE(writers.back()->started());
  }
  for (auto& writer : writers) EXPECT_EQ(writer->Wait(), 0);
  // All 100 values must be present, so no writer's read-modify-write overwrote another's.
  for (int w = 0; w < kWriters; ++w) {
    for (int v = 0; v < kValues; ++v) {
      reg::Value read;
      EXPECT_EQ(reg::QueryValue(kKey, "w" + std::to_string(w) + "v" + std::to_string(v), &read),
                0u);
    }
  }
}

// A write that fails half way (here: the file size limit) leaves the old file
// whole and no temporary file behind.
TEST_F(RegistryStore, FailedUpdateLeavesOldContent) {
  ASSERT_EQ(reg::CreateKey(kKey), 0u);
  ASSERT_EQ(reg::SetValue(kKey, "Keep", reg::TextValue("old")), 0u);
  const std::string before = StoreText();
  int rc = InChild([&] {
    // Ignoring SIGXFSZ makes an oversize write fail with EFBIG instead of killing the child; the
    // errno table maps EFBIG to 112.
    signal(SIGXFSZ, SIG_IGN);
    // The limit lets the old hive be rewritten but not the 4096-character value, so the write
    // fails part way.
    struct rlimit limit = {static_cast<rlim_t>(before.size() + 100),
                           static_cast<rlim_t>(before.size() + 100)};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 99;
    return static_cast<int>(reg::SetValue(kKey, "Keep", reg::TextValue(std::string(4096, 'n'))));
  });
  EXPECT_EQ(rc, 112);  // ERROR_DISK_FULL
  ExpectOldHiveKept(before);
}

// A write, fsync or rename of the new hive that fails, the write after a part
// of the file went out among them: the caller gets the error, the previous
// hive stays whole and is what is read back, and no temporary file is left.
struct StoreFault {
  const char* name;
  halvern::posix::Call call;
  int error;
  // Combined with FailNth of the second write, the first call has already put bytes into the
  // temporary file.
  bool shortWrites;  // each write puts out a few bytes only, so the file is half written
  uint32_t expected;
};

// Lets gtest print a row by its name.
void PrintTo(const StoreFault& row, std::ostream* os) { *os << row.name; }

// Writes a few bytes at a time, as a full disk or a signal may leave it.
class ShortWrites : public halvern::posix::Calls {
 public:
  ssize_t Write(int fd, const void* data, size_t size) override {
    // Passes on at most 7 bytes per call, so the store must loop over partial writes.
    return Calls::Write(fd, data, std::min<size_t>(size, 7));
  }
};

class FailedStore : public RegistryStore, public ::testing::WithParamInterface<StoreFault> {
 protected:
  void TearDown() override {
    // Repeats the reset of the test body so that an ASSERT leaving the test early does not carry
    // the fault or the short writes into the next test.
    halvern::posix::FailNth(GetParam().call, 0, 0);
    halvern::posix::SetCalls(nullptr);
    RegistryStore::TearDown();
  }
};

TEST_P(FailedStore, KeepsThePreviousHive) {
  const StoreFault& row = GetParam();
  ASSERT_EQ(reg::SetValue(kKey, "Keep", reg::TextValue("old")), 0u);
  ASSERT_EQ(reg::SetValue(kKey, "Other", reg::DwordValue(7)), 0u);
  const std::string before = StoreText();

  ShortWrites shortWrites;
  // Installs the wrapper only for the row that asks for partial writes.
  if (row.shortWrites) halvern::posix::SetCalls(&shortWrites);
  // The second write when they are short: the first has put out part of the file.
  halvern::posix::FailNth(row.call, row.shortWrites ? 2 : 1, row.error);
  // 300 characters need many 7-byte writes, so the second write lands mid-file.
  EXPECT_EQ(reg::SetValue(kKey, "Keep", reg::TextValue(std::string(300, 'n'))), row.expected);
  // The detail text names the failed write for every faulted call, fsync and rename included.
  EXPECT_NE(reg::LastErrorDetail().find("cannot write"), std::string::npos)
      << reg::LastErrorDetail();
  halvern::posix::FailNth(row.call, 0, 0);
  halvern::posix::SetCalls(nullptr);

  ExpectOldHiveKept(before);
  // The next change goes through whole.
  ASSERT_EQ(reg::SetValue(kKey, "Keep", reg::TextValue("new")), 0u);
  reg::Value v;
  ASSERT_EQ(reg::QueryValue(kKey, "Other", &v), 0u);
  EXPECT_EQ(v.data, reg::DwordValue(7).data);
}

// Expected codes follow the errno table: ENOSPC gives 112, EIO 1117, EACCES 5.
INSTANTIATE_TEST_SUITE_P(
    Rows, FailedStore,
    ::testing::Values(StoreFault{"WriteFails", halvern::posix::Call::kWrite, ENOSPC, false,
                                 112},  // DISK_FULL
                      StoreFault{"WriteFailsHalfWay", halvern::posix::Call::kWrite, EIO, true,
                                 1117},  // IO_DEVICE
                      StoreFault{"FsyncFails", halvern::posix::Call::kFsync, EIO, false, 1117},
                      StoreFault{"RenameFails", halvern::posix::Call::kRename, EACCES, false,
                                 5}),  // ACCESS_DENIED
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

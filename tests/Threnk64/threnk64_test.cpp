// Threnk64 against a table of Windows identities and registry contents: each row
// is set up in a private registry store, the record that the probe reads there is
// checked field by field, and the real program is run for its exit code (and
// must print and write nothing).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "VersionProbe.h"
#include "halvern/registry_store.h"
#include "halvern_test/process.h"
#include "halvern_test/scratch.h"

namespace reg = halvern::registry;
namespace fs = std::filesystem;

namespace {

// Id, IdText and Missing write their values under this key; the rows' other entries go under the
// keys that follow.
const char kPlatform[] = "HKLM\\SOFTWARE\\Halvern\\Platform";
const char kCurrentVersion[] = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const char kHotfix[] = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009";
const char kProductOptions[] = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\ProductOptions";
const char kTerminalServer[] = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Terminal Server";
const char kMediaCenter[] = "HKLM\\SYSTEM\\WPA\\MediaCenter";

// One key to create, and one value in it when a name is given; the test creates the key even when
// a value follows, so a row need not list the key on its own.
struct Entry {
  std::string key;
  std::string name;  // empty: the key alone
  reg::Value value;
};

// The identity helpers fix the key to kPlatform, so a row only names the value.
Entry Id(const char* name, uint32_t v) { return {kPlatform, name, reg::DwordValue(v)}; }
Entry IdText(const char* name, const char* text) { return {kPlatform, name, reg::TextValue(text)}; }
Entry Dword(const char* key, const char* name, uint32_t v) {
  return {key, name, reg::DwordValue(v)};
}
Entry Text(const char* key, const char* name, const char* text) {
  return {key, name, reg::TextValue(text)};
}
// The value stays default-constructed and is never written, because the empty name makes the test
// create only the key (as for the Q246009 hotfix key).
Entry Key(const char* key) { return {key, "", {}}; }
// Stores the raw type and bytes as given. Rows use it for values whose type or length differs from
// the usual ones, such as a one-byte dword TSAppCompat, a five-byte binary one, or a multi-string
// without its closing zeros.
Entry Bytes(const char* key, const char* name, uint32_t type, std::string bytes) {
  reg::Value v;
  v.type = type;
  v.data.assign(bytes.begin(), bytes.end());
  return {key, name, v};
}
// Each entry ends with a zero byte, then one more zero ends the list: {"Personal"} becomes the ten
// bytes "Personal\0\0". A row that needs the list unterminated builds its bytes with Bytes
// instead.
Entry Multi(const char* key, const char* name, std::vector<std::string> entries) {
  std::string bytes;
  for (const auto& e : entries) bytes += e + std::string(1, '\0');
  bytes.push_back('\0');
  return Bytes(key, name, reg::kMultiSz, bytes);
}
// The routine names go as a multi-string in MissingExports under kPlatform.
Entry Missing(std::vector<std::string> routines) {
  return Multi(kPlatform, "MissingExports", routines);
}

// An NT identity: version, processor seen by the process, native processor.
std::vector<Entry> Nt(uint32_t major, uint32_t minor, uint32_t arch, uint32_t native,
                      std::vector<Entry> more = {}) {
  // The four identity values come first and the extra entries after them. Entries are written in
  // order, so a later entry with the same key and name overwrites an earlier one.
  std::vector<Entry> all = {Id("MajorVersion", major), Id("MinorVersion", minor),
                            Id("ProcessorArchitecture", arch),
                            Id("NativeProcessorArchitecture", native)};
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

// A record field to check, and its expected value in the text form that Read produces.
struct Field {
  const char* name;
  std::string expected;
};
// F gives the decimal text and T the text in double quotes. So T("x", "") expects two quote marks
// and never matches the empty string that Read returns for an unknown field.
Field F(const char* name, uint32_t v) { return {name, std::to_string(v)}; }
Field T(const char* name, const char* text) { return {name, std::string("\"") + text + "\""}; }

// Looks up the field by name and renders it. A name missing from the map records a failure and
// yields "", so a misspelt Field fails instead of passing unchecked.
std::string Read(const VersionRecord& r, const std::string& name) {
  // Built once, on the first call, and shared by every row.
  static const std::map<std::string, std::function<std::string(const VersionRecord&)>> fields = {
      {"emulatedMajor", [](const VersionRecord& r) { return std::to_string(r.emulatedMajor); }},
      {"emulatedMinor", [](const VersionRecord& r) { return std::to_string(r.emulatedMinor); }},
      {"emulatedBuild", [](const VersionRecord& r) { return std::to_string(r.emulatedBuild); }},
      {"emulatedPlatform",
       [](const VersionRecord& r) { return std::to_string(r.emulatedPlatform); }},
      {"emulatedProcessor",
       [](const VersionRecord& r) { return std::to_string(r.emulatedProcessor); }},
      {"emulatedServicePackText",
       [](const VersionRecord& r) { return "\"" + std::string(r.emulatedServicePackText) + "\""; }},
      {"emulatedServicePackMajor",
       [](const VersionRecord& r) { return std::to_string(r.emulatedServicePackMajor); }},
      {"emulatedServicePackMinor",
       [](const VersionRecord& r) { return std::to_string(r.emulatedServicePackMinor); }},
      {"underlyingMajor", [](const VersionRecord& r) { return std::to_string(r.underlyingMajor); }},
      {"underlyingMinor", [](const VersionRecord& r) { return std::to_string(r.underlyingMinor); }},
      {"underlyingBuild", [](const VersionRecord& r) { return std::to_string(r.underlyingBuild); }},
      {"underlyingPlatform",
       [](const VersionRecord& r) { return std::to_string(r.underlyingPlatform); }},
      {"underlyingServicePackText",
       [](const VersionRecord& r) {
         // The text fields are quoted like T's expectations, so an empty text and a missing field
         // stay distinct.
         return "\"" + std::string(r.underlyingServicePackText) + "\"";
       }},
      {"underlyingServicePackMajor",
       [](const VersionRecord& r) { return std::to_string(r.underlyingServicePackMajor); }},
      {"underlyingServicePackMinor",
       [](const VersionRecord& r) { return std::to_string(r.underlyingServicePackMinor); }},
      {"suiteFlags", [](const VersionRecord& r) { return std::to_string(r.suiteFlags); }},
      {"productType", [](const VersionRecord& r) { return std::to_string(r.productType); }},
      {"nativeProcessor", [](const VersionRecord& r) { return std::to_string(r.nativeProcessor); }},
  };
  auto it = fields.find(name);
  if (it == fields.end()) {
    ADD_FAILURE() << "no record field " << name;
    return "";
  }
  return it->second(r);
}

// Record fields that a row does not list are not checked for that row.
struct Row {
  const char* label;
  std::vector<Entry> registry;
  // Also decides what ReadVersionRecord must return: true when this is nonzero, false when it is
  // 0, as in the last row.
  int exitCode;
  std::vector<Field> fields;
};

// gtest prints a failing row's parameter by its label rather than as raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.label; }

// The default identity takes this machine's processor.
#if defined(__x86_64__)
constexpr int kMachineBase = 30;
// The defaults row expects kMachineBase as its exit code and kMachineProcessor for both processor
// fields; which pair applies depends only on whether the build defines __x86_64__.
constexpr uint32_t kMachineProcessor = 6;
#else
constexpr int kMachineBase = 10;
constexpr uint32_t kMachineProcessor = 0;
#endif

// Takes a by value and appends b, so a's entries are written first; a later entry for the same
// value in b wins.
std::vector<Entry> Join(std::vector<Entry> a, const std::vector<Entry>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Rows joined with this have ExtendedVersionInfo set to 0 before their identity; the labels call
// these rows plain.
const std::vector<Entry> kPlainPath = {Id("ExtendedVersionInfo", 0)};

// Rows are applied in the order their entries are listed. For example, "architectures 10 and
// 0xFFFF" expects emulated 1 and native 0, the same codes that the ProcessorCode table at the end
// gives for those architectures. "suite list without its closing zeros" passes an explicit length
// of 19 so the embedded zero byte is kept.
const Row kRows[] = {
    {"defaults: NT 10.0 on this machine's processor",
     {},
     kMachineBase + 0,
     {F("emulatedPlatform", 3), F("underlyingPlatform", 3), F("underlyingMajor", 10),
      F("underlyingMinor", 0), F("underlyingBuild", 19045), F("productType", 0),
      F("nativeProcessor", kMachineProcessor), F("emulatedProcessor", kMachineProcessor)}},

    // Only GetVersion: no probe but CSDVersion runs.
    {"GetVersion only, CSDVersion as dword 0x0300",
     Nt(5, 1, 9, 9,
        {Missing({"GetVersionExA"}), Id("BuildNumber", 2600),
         Dword(kCurrentVersion, "CSDVersion", 0x0300),
         Text(kProductOptions, "ProductType", "LANMANNT"),
         Multi(kProductOptions, "ProductSuite", {"Personal"}),
         Text(kCurrentVersion, "CurrentType", "Uniprocessor Free")}),
     32,
     {F("emulatedPlatform", 3), F("underlyingPlatform", 3), F("emulatedBuild", 0),
      F("underlyingBuild", 0), F("emulatedMajor", 5), F("underlyingMinor", 1),
      T("emulatedServicePackText", ""), T("underlyingServicePackText", ""),
      F("emulatedServicePackMajor", 3), F("underlyingServicePackMajor", 3), F("suiteFlags", 0),
      F("productType", 0)}},
    {"GetVersion only, CSDVersion as text with 6a",
     Nt(4, 0, 0, 0,
        {Missing({"GetVersionExA"}), Text(kCurrentVersion, "CSDVersion", "Service Pack 6a")}),
     10,
     {F("emulatedServicePackMajor", 6), F("underlyingServicePackMajor", 6),
      F("underlyingServicePackMinor", 0)}},
    {"GetVersion only, CSDVersion of another type",
     Nt(4, 0, 0, 0,
        {Missing({"GetVersionExA"}),
         Bytes(kCurrentVersion, "CSDVersion", reg::kBinary, "\x00\x03\x00\x00")}),
     10,
     {F("emulatedServicePackMajor", 0), F("underlyingServicePackMajor", 0)}},

    // Service packs.
    {"plain NT 4.0 SP6 with the Q246009 hotfix",
     Join(kPlainPath, Nt(4, 0, 0, 0, {IdText("CSDVersion", "Service Pack 6"), Key(kHotfix)})),
     10,
     {T("emulatedServicePackText", "Service Pack 6"),
      T("underlyingServicePackText", "Service Pack 6"), F("emulatedServicePackMajor", 6),
      F("underlyingServicePackMajor", 6), F("emulatedServicePackMinor", 1),
      F("underlyingServicePackMinor", 1)}},
    {"plain NT 4.0 SP6 without the hotfix",
     Join(kPlainPath, Nt(4, 0, 0, 0, {IdText("CSDVersion", "Service Pack 6")})),
     10,
     {F("underlyingServicePackMajor", 6), F("emulatedServicePackMinor", 0),
      F("underlyingServicePackMinor", 0)}},
    {"extended NT 4.0 SP6 with the hotfix",
     Nt(4, 0, 0, 0, {Id("ServicePackMajor", 6), Key(kHotfix)}),
     10,
     {F("emulatedServicePackMajor", 6), F("underlyingServicePackMajor", 6),
      F("emulatedServicePackMinor", 1), F("underlyingServicePackMinor", 1)}},
    {"plain NT without digits in CSDVersion",
     Join(kPlainPath, Nt(5, 1, 0, 0, {IdText("CSDVersion", "Service Pack")})),
     12,
     {F("emulatedServicePackMajor", 0)}},
    {"NT 5.1 SP1 with SubVersionNumber A",
     Nt(5, 1, 0, 0, {Id("ServicePackMajor", 1), Text(kCurrentVersion, "SubVersionNumber", "A")}),
     12,
     {F("emulatedServicePackMinor", 1), F("underlyingServicePackMinor", 1),
      F("underlyingServicePackMajor", 1)}},
    {"NT 5.1 SP1 with SubVersionNumber B",
     Nt(5, 1, 0, 0, {Id("ServicePackMajor", 1), Text(kCurrentVersion, "SubVersionNumber", "B")}),
     12,
     {F("emulatedServicePackMinor", 0), F("underlyingServicePackMinor", 0)}},
    {"NT 5.0 SP1 is not probed for SubVersionNumber",
     Nt(5, 0, 0, 0, {Id("ServicePackMajor", 1), Text(kCurrentVersion, "SubVersionNumber", "a")}),
     11,
     {F("underlyingServicePackMinor", 0)}},

    // Product type and suite.
    {"LANSECNT on the plain NT branch",
     Join(kPlainPath, Nt(5, 1, 0, 0, {Text(kProductOptions, "ProductType", "LANSECNT")})),
     13,
     {F("productType", 2), F("suiteFlags", 0x0008)}},
    {"LANSECNT on the extended path",
     Nt(5, 1, 0, 0, {Id("ProductType", 1), Text(kProductOptions, "ProductType", "LANSECNT")}),
     12,
     {F("productType", 0), F("suiteFlags", 0x0008)}},
    {"Small Business and Personal in the suite, SERVERNT",
     Join(kPlainPath, Nt(5, 1, 0, 0,
                         {Text(kProductOptions, "ProductType", "SERVERNT"),
                          Multi(kProductOptions, "ProductSuite", {"Small Business", "Personal"})})),
     12,
     {F("productType", 1), F("suiteFlags", 0x0041)}},
    {"suite entry that only begins with Small Business",
     Join(kPlainPath, Nt(5, 1, 0, 0,
                         {Text(kProductOptions, "ProductType", "WinNT"),
                          Multi(kProductOptions, "ProductSuite", {"Small Business Server"})})),
     12,
     {F("productType", 0), F("suiteFlags", 0)}},
    {"suite stored as text",
     Join(kPlainPath, Nt(5, 1, 0, 0, {Text(kProductOptions, "ProductSuite", "Personal")})),
     12,
     {F("suiteFlags", 0)}},
    {"suite list without its closing zeros",
     Join(kPlainPath, Nt(5, 1, 0, 0,
                         {Bytes(kProductOptions, "ProductSuite", reg::kMultiSz,
                                std::string("Enterprise\0Personal", 19))})),
     12,
     {F("suiteFlags", 0x0042)}},
    {"CurrentType in lower case",
     Nt(10, 0, 9, 9, {Text(kCurrentVersion, "CurrentType", "uniprocessor free")}),
     30,
     {F("suiteFlags", 0x0400)}},
    {"CurrentType with a trailing blank",
     Nt(10, 0, 9, 9, {Text(kCurrentVersion, "CurrentType", "Uniprocessor Free ")}),
     30,
     {F("suiteFlags", 0)}},
    {"one-byte TSAppCompat 0",
     Join(kPlainPath,
          Nt(5, 1, 0, 0,
             {Bytes(kTerminalServer, "TSAppCompat", reg::kDword, std::string(1, '\0'))})),
     12,
     {F("suiteFlags", 0x0200)}},
    {"TSAppCompat longer than 4 bytes",
     Join(kPlainPath,
          Nt(5, 1, 0, 0,
             {Bytes(kTerminalServer, "TSAppCompat", reg::kBinary, std::string(5, '\0'))})),
     12,
     {F("suiteFlags", 0)}},
    {"every carried suite mask bit and Media Center",
     Nt(10, 0, 9, 9, {Id("SuiteMask", 0xFFF), Dword(kMediaCenter, "Installed", 1)}),
     30,
     {F("suiteFlags", 0x43F3)}},

    // Other platforms.
    {"Win32s",
     Join(kPlainPath,
          Nt(1, 30, 0, 0, {Id("PlatformId", 0), Text(kProductOptions, "ProductType", "LANMANNT")})),
     10,
     {F("emulatedPlatform", 2), F("emulatedMajor", 1), F("emulatedMinor", 30),
      F("underlyingPlatform", 1), F("underlyingMajor", 3), F("underlyingMinor", 10),
      F("underlyingBuild", 0), T("underlyingServicePackText", ""), F("suiteFlags", 0),
      F("productType", 0)}},
    {"Windows 98 SE",
     Join(kPlainPath,
          Nt(4, 10, 0, 0,
             {Id("PlatformId", 1), Id("BuildNumber", 0x040A07D0), Id("SuiteMask", 0x0200),
              Text(kProductOptions, "ProductType", "LANMANNT")})),
     10,
     {F("emulatedPlatform", 2), F("underlyingPlatform", 2), F("emulatedBuild", 2000),
      F("underlyingBuild", 2000), F("emulatedServicePackMajor", 1),
      F("underlyingServicePackMajor", 1), F("suiteFlags", 0), F("productType", 0)}},
    {"Windows 95 OSR2",
     Join(kPlainPath, Nt(4, 0, 0, 0, {Id("PlatformId", 1), Id("BuildNumber", 1111)})),
     10,
     {F("underlyingServicePackMajor", 2), F("emulatedServicePackMajor", 2)}},
    {"Windows 95 build 999",
     Join(kPlainPath, Nt(4, 0, 0, 0, {Id("PlatformId", 1), Id("BuildNumber", 999)})),
     10,
     {F("underlyingServicePackMajor", 1)}},
    {"Windows CE",
     Join(kPlainPath, Nt(4, 0, 0, 0, {Id("PlatformId", 3)})),
     10,
     {F("emulatedPlatform", 4), F("underlyingPlatform", 4), F("productType", 0)}},

    // Processors.
    {"architectures 10 and 0xFFFF",
     Nt(10, 0, 10, 0xFFFF),
     10,
     {F("emulatedProcessor", 1), F("nativeProcessor", 0)}},
    {"without GetNativeSystemInfo",
     Nt(10, 0, 0, 9, {Missing({"GetNativeSystemInfo"})}),
     10,
     {F("emulatedProcessor", 1), F("nativeProcessor", 1)}},
    {"32-bit process on x64",
     Nt(10, 0, 0, 9),
     30,
     {F("emulatedProcessor", 1), F("nativeProcessor", 6)}},

    // Classification.
    {"NT 5.0 server on x86", Nt(5, 0, 0, 0, {Id("ProductType", 3)}), 11, {F("productType", 1)}},
    {"NT 5.0 domain controller on x86",
     Nt(5, 0, 0, 0, {Id("ProductType", 2)}),
     11,
     {F("productType", 2)}},
    {"NT 5.1 personal server on x86",
     Nt(5, 1, 0, 0, {Id("ProductType", 3), Id("SuiteMask", 0x0200)}),
     12,
     {F("productType", 1), F("suiteFlags", 0x0040)}},
    {"NT 5.1 domain controller on x86",
     Nt(5, 1, 0, 0, {Id("ProductType", 2)}),
     13,
     {F("productType", 2)}},
    {"NT 5.2 workstation on x64",
     Nt(5, 2, 0, 9, {Id("ProductType", 1)}),
     32,
     {F("productType", 0)}},
    {"NT 5.2 server on Itanium",
     Nt(5, 2, 0, 6, {Id("ProductType", 3)}),
     23,
     {F("nativeProcessor", 5)}},
    {"NT 4.0 on x86", Nt(4, 0, 0, 0), 10, {F("underlyingMajor", 4)}},
    {"NT 6.0 on x64", Nt(6, 0, 9, 9), 30, {F("underlyingMajor", 6), F("nativeProcessor", 6)}},
    {"version that cannot be read, on x64",
     Nt(10, 0, 9, 9, {Id("ExtendedVersionInfo", 0), Id("PlainVersionInfo", 0)}),
     0,
     {F("emulatedMajor", 0), F("underlyingPlatform", 0), F("nativeProcessor", 0)}},
};

// Every file under the root with its content.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  // Keyed by path, so a file that is created, deleted or changed makes two snapshots differ.
  // Directories appear too, with empty content, because only regular files are read.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream s;
    if (entry.is_regular_file()) s << in.rdbuf();
    files[entry.path().string()] = s.str();
  }
  return files;
}

struct ToolRun {
  // Starts at -1, so a run that never fills the result cannot match any row's exit code.
  int exitCode = -1;
  std::string output;
};

// Runs Threnk64 without arguments, its output and errors captured.
ToolRun RunTool() {
  // Output and errors are joined, so the test's empty-string check covers both streams.
  halvern::test::ProcessResult result = halvern::test::RunProcess({THRENK64_PATH});
  return {result.exitCode, result.out + result.err};
}

// Each row on a private registry store.
class Threnk64Table : public halvern::test::PrivateRootTest<::testing::TestWithParam<Row>> {};

// Runs one row: set up its registry, read the record in-process through VersionProbe, then run the
// program itself and compare its exit code with the row's.
TEST_P(Threnk64Table, RecordAndExitCode) {
  const Row& row = GetParam();
  // root_ comes from the PrivateRootTest base; the snapshots are taken under it.
  const fs::path root = root_;
  // Setup uses ASSERT, so a key or value that cannot be written ends the row before anything is
  // probed.
  for (const auto& e : row.registry) {
    ASSERT_EQ(reg::CreateKey(e.key), 0u) << e.key;
    if (!e.name.empty()) {
      ASSERT_EQ(reg::SetValue(e.key, e.name, e.value), 0u) << e.key << " " << e.name;
    }
  }
  // Taken after setup and before the probe and the program run, so any write either of them makes
  // under the root shows up in the last check.
  const auto before = Snapshot(root);

  VersionRecord record = {};
  VersionProbe probe;
  const bool read = probe.ReadVersionRecord(record);
  // The row's exit code doubles as the expected result of the in-process read: nonzero means the
  // read must succeed.
  EXPECT_EQ(read, row.exitCode != 0);
  for (const auto& field : row.fields)
    EXPECT_EQ(Read(record, field.name), field.expected) << field.name;

  // The program runs without arguments after the in-process probe; its exit code must equal the
  // row's and it must print nothing.
  const ToolRun run = RunTool();
  EXPECT_EQ(run.exitCode, row.exitCode);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(Snapshot(root), before);
}

// Test names may hold only letters, digits and underscores, so every other character becomes '_':
// "NT 4.0 on x86" becomes "NT_4_0_on_x86". Two labels that map to the same name would clash.
std::string RowName(const ::testing::TestParamInfo<Row>& info) {
  std::string name;
  // The cast to unsigned char keeps isalnum defined for bytes above 127.
  for (const char* p = info.param.label; *p; ++p)
    name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
  return name;
}

// One RecordAndExitCode test per row of kRows, each named by RowName.
INSTANTIATE_TEST_SUITE_P(Rows, Threnk64Table, ::testing::ValuesIn(kRows), RowName);

// Service-pack numbers from text, as the plain path and CSDVersion give them.
TEST(ServicePackFromText, Texts) {
  // Only the first run of digits counts and a letter ends it: "SP12 and 4" gives 12 and "Service
  // Pack 6a" gives 6. "Pack 65537" gives 1 because 65537 kept to 16 bits is 65537 - 65536 = 1.
  // Text without digits gives 0.
  const struct {
    const char* text;
    WORD expected;
  } rows[] = {
      {"", 0},
      {"Service Pack", 0},
      {"Service Pack 3", 3},
      {"Service Pack 6a", 6},
      {"SP12 and 4", 12},
      {"Pack 65537", 1},  // kept to 16 bits
  };
  VersionProbe probe;
  for (const auto& row : rows)
    EXPECT_EQ(probe.ServicePackFromText(row.text), row.expected) << row.text;
}

// Each architecture is paired with the code at the same index, and the loop counts only the
// architectures. So the two arrays must grow together: an architecture added without its code
// would read past the end of codes.
TEST(ProcessorCode, Architectures) {
  const WORD architectures[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xFFFF};
  const DWORD codes[] = {1, 2, 3, 4, 10, 9, 5, 7, 8, 6, 1, 0, 0, 0};
  for (size_t i = 0; i < std::size(architectures); ++i) {
    EXPECT_EQ(ProcessorCode(architectures[i]), codes[i]) << architectures[i];
  }
}

}  // namespace

// The registry value helpers on a private registry store: what each data type
// stores, what reads back as a text, deleting, and a write refused for lack of
// rights.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "RegistryHelpers.h"
#include "halvern/registry_store.h"
#include "halvern_test/process.h"
#include "halvern_test/scratch.h"

namespace reg = halvern::registry;

namespace {

// kKey is the path in the form the helpers take, with a leading backslash and no root; kStoreKey
// is the same key as the store's own calls name it, under HKEY_LOCAL_MACHINE.
const char kKey[] = "\\SOFTWARE\\Brimlet Test\\Settings";
const char kStoreKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Brimlet Test\\Settings";

class RegistryHelpers : public halvern::test::PrivateRootTest<> {
 protected:
  // Reads a value straight from the store, bypassing the helpers. If the query does not return 0,
  // a failure naming the value is recorded and a default-constructed Value comes back.
  reg::Value Stored(const char* name) {
    reg::Value v;
    EXPECT_EQ(reg::QueryValue(kStoreKey, name, &v), 0u) << name;
    return v;
  }
  static std::vector<uint8_t> Bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
  }
};

// One row per write: storedType and storedBytes are what the store must hold afterwards.
// storedBytes is built with an explicit length so that the trailing NUL of text types takes part
// in the comparison.
struct WriteCase {
  const char* name;
  RegistryDataType type;
  RegistryValue value;
  uint32_t storedType;
  std::string storedBytes;
};

TEST_F(RegistryHelpers, EachTypeStoresItsData) {
  // Text types store their bytes plus one NUL, so "" stores one byte. Integer stores four bytes,
  // low byte first: -2 is 0xFFFFFFFE, and the text "258" is 0x102, stored as 02 01 00 00. Binary
  // stores the text's bytes with no NUL. A number written as String is stored as its decimal text.
  const WriteCase cases[] = {
      {"Text", RegistryDataType::String, RegistryValue("C:\\Brimlet.exe -auto"), reg::kSz,
       std::string("C:\\Brimlet.exe -auto\0", 21)},
      {"Expandable", RegistryDataType::ExpandString, RegistryValue("%HOME%\\x"), reg::kExpandSz,
       std::string("%HOME%\\x\0", 9)},
      {"Number", RegistryDataType::Integer, RegistryValue(-2), reg::kDword,
       std::string("\xfe\xff\xff\xff", 4)},
      {"NumberFromText", RegistryDataType::Integer, RegistryValue("258"), reg::kDword,
       std::string("\x02\x01\0\0", 4)},
      {"Binary", RegistryDataType::Binary, RegistryValue("abc"), reg::kBinary, "abc"},
      {"NumberAsText", RegistryDataType::String, RegistryValue(42), reg::kSz,
       std::string("42\0", 3)},
      {"EmptyText", RegistryDataType::String, RegistryValue(""), reg::kSz, std::string("\0", 1)},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // create is true, so the first row's write also makes the key.
    WriteRegistryValue(HKEY_LOCAL_MACHINE, kKey, c.name, c.type, c.value, true);
    reg::Value v = Stored(c.name);
    EXPECT_EQ(v.type, c.storedType);
    EXPECT_EQ(v.data, Bytes(c.storedBytes));
  }
}

TEST_F(RegistryHelpers, ReadGivesTextsOnly) {
  WriteRegistryValue(HKEY_LOCAL_MACHINE, kKey, "Text", RegistryDataType::String, "hello", true);
  WriteRegistryValue(HKEY_LOCAL_MACHINE, kKey, "Expandable", RegistryDataType::ExpandString,
                     "%PATH%;x", true);
  WriteRegistryValue(HKEY_LOCAL_MACHINE, kKey, "Number", RegistryDataType::Integer, 7, true);
  WriteRegistryValue(HKEY_LOCAL_MACHINE, kKey, "Binary", RegistryDataType::Binary, "raw", true);
  // Only String and ExpandString values read back. A number, binary data, a missing value or a
  // missing key all give "". Expandable text comes back as written, the leading backslash is
  // optional, and key and value names match regardless of case.
  struct {
    const char* key;
    const char* name;
    std::string text;
  } cases[] = {
      {kKey, "Text", "hello"},
      {kKey, "Expandable", "%PATH%;x"},  // unexpanded
      {kKey, "Number", ""},              // not the number's text
      {kKey, "Binary", ""},
      {kKey, "Missing", ""},
      {"\\SOFTWARE\\No Such Key", "Text", ""},
      {"SOFTWARE\\Brimlet Test\\Settings", "Text", "hello"},  // without the leading backslash
      {"\\software\\BRIMLET TEST\\settings", "TEXT", "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.name);
    EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, c.key, c.name), c.text);
  }
}

TEST_F(RegistryHelpers, WriteWithoutCreateNeedsTheKey) {
  try {
    // With create false and the key absent, the write throws an ERegistryException whose text
    // names the value. 2 is what KeyExists gives for an absent key in these tests.
    WriteRegistryValue(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\Absent", "Tolvane",
                       RegistryDataType::String, "x", false);
    FAIL() << "no error";
  } catch (const ERegistryException& e) {
    EXPECT_STREQ(e.what(), "Failed to set data for 'Tolvane'");
  }
  EXPECT_EQ(reg::KeyExists("HKEY_LOCAL_MACHINE\\SOFTWARE\\Absent"), 2u) << "nothing was created";
}

TEST_F(RegistryHelpers, ATextThatIsNoNumberWritesNothing) {
  // Empty text, trailing non-digits, 4294967296 (one past 2^32 - 1) and -2147483649 (one below
  // -2^31) are all refused.
  for (const char* text : {"", "12x", "4294967296", "-2147483649"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(WriteRegistryValue(HKEY_LOCAL_MACHINE, kKey, "Number", RegistryDataType::Integer,
                                    text, true),
                 ERegistryException);
  }
  // Although create is true, no key was made, so a refused number throws before anything is
  // written.
  EXPECT_EQ(reg::KeyExists(kStoreKey), 2u);
}

TEST_F(RegistryHelpers, DeleteCreatesAMissingKeyAndReportsNothing) {
  // Deleting from a missing key creates the key, empty, and raises nothing.
  DeleteRegistryValue(HKEY_LOCAL_MACHINE, kKey, "Nothing");
  EXPECT_EQ(reg::KeyExists(kStoreKey), 0u) << "the key is made, empty";
  WriteRegistryValue(HKEY_LOCAL_MACHINE, kKey, "Tolvane", RegistryDataType::String, "x", true);
  WriteRegistryValue(HKEY_LOCAL_MACHINE, kKey, "Other", RegistryDataType::String, "y", true);
  // The name is given in lower case, yet "Tolvane" goes, so value names match regardless of case.
  DeleteRegistryValue(HKEY_LOCAL_MACHINE, kKey, "tolvane");
  reg::Value v;
  EXPECT_EQ(reg::QueryValue(kStoreKey, "Tolvane", &v), 2u);
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, kKey, "Other"), "y") << "only that value goes";
  DeleteRegistryValue(HKEY_LOCAL_MACHINE, kKey, "Tolvane");  // again: nothing to report
}

// An ordinary user may not write under HKEY_LOCAL_MACHINE: the write raises
// the error naming the value and changes nothing; a delete reports nothing.
TEST_F(RegistryHelpers, WriteWithoutRightsRaisesTheRegistryError) {
  // Written before rights are withdrawn, so that the child can show the value is unchanged.
  WriteRegistryValue(HKEY_LOCAL_MACHINE, kKey, "Tolvane", RegistryDataType::String, "before", true);
  const bool root = geteuid() == 0;
  // Lets others enter and read the private root, since the child may run under another uid.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  if (!root) {
    // Without root the store is made read-only instead.
    ASSERT_EQ(chmod((root_ + "/registry/HKLM.reg").c_str(), 0444), 0);
  }
  // Each non-zero exit code names the check that failed: 1 or 3 for a write that succeeded, 2 or 4
  // for a wrong message, 5 for a delete that removed the value.
  const int code = halvern::test::ExitCodeInChild(
      [] {
        // Both create settings must fail with the same message.
        for (bool create : {true, false}) {
          try {
            WriteRegistryValue(HKEY_LOCAL_MACHINE, kKey, "Tolvane", RegistryDataType::String,
                               "after", create);
            return 1;
          } catch (const ERegistryException& e) {
            if (std::strcmp(e.what(), "Failed to set data for 'Tolvane'") != 0) return 2;
          }
        }
        try {
          // A write that would first have to create a key fails as well, and the test's last check
          // confirms that key was not made.
          WriteRegistryValue(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\New Key", "Other",
                             RegistryDataType::Integer, 1, true);
          return 3;
        } catch (const ERegistryException& e) {
          if (std::strcmp(e.what(), "Failed to set data for 'Other'") != 0) return 4;
        }
        DeleteRegistryValue(HKEY_LOCAL_MACHINE, kKey, "Tolvane");
        return ReadRegistryString(HKEY_LOCAL_MACHINE, kKey, "Tolvane") == "before" ? 0 : 5;
      },
      root ? std::optional<uid_t>(65534) : std::nullopt);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, kKey, "Tolvane"), "before");
  EXPECT_EQ(reg::KeyExists("HKEY_LOCAL_MACHINE\\SOFTWARE\\New Key"), 2u);
}

// "Run on startup" as the main window does it: the current directory and
// "\Brimlet.exe" quoted, then " -auto", under the Run key, which the desktop
// also starts at logon (from a folder that only root can change).
TEST_F(RegistryHelpers, TheRunEntryIsAlsoAnAutostartEntry) {
  const char kRunKey[] = "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
  // The program is placed in a folder that only root can change. If no such folder can be made,
  // the test is skipped with the reason given.
  halvern::test::RootOnlyDir install("halvern-install-");
  if (install.path().empty()) GTEST_SKIP() << install.why();
  const std::string folder = install.path() + "/program folder";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  FILE* program = fopen((folder + "/Brimlet").c_str(), "w");
  ASSERT_NE(program, nullptr);
  fclose(program);
  ASSERT_EQ(chmod((folder + "/Brimlet").c_str(), 0755), 0);
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  // Going through SetCurrentDirectoryA and GetCurrentDirectoryA gives the folder in the form the
  // main window sees. The real working directory is restored before the registry is touched.
  ASSERT_TRUE(SetCurrentDirectoryA(folder.c_str()));
  char current[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryA(sizeof current, current), 0u);
  const std::string data = "\"" + std::string(current) + "\\Brimlet.exe\" -auto";
  ASSERT_EQ(chdir(saved), 0);

  const std::string entry = root_ + "/etc/xdg/autostart/halvern-run-tolvane.desktop";
  WriteRegistryValue(HKEY_LOCAL_MACHINE, kRunKey, "Tolvane", RegistryDataType::String, data, true);
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, kRunKey, "Tolvane"), data);
  const std::string text = halvern::test::ReadFileText(entry);
  // The entry's Exec line names the Unix path, with "/Brimlet" in place of "\Brimlet.exe", and
  // quotes each argument.
  EXPECT_NE(text.find("Exec=\"" + std::string(current) + "/Brimlet\" \"-auto\"\n"),
            std::string::npos)
      << text;

  DeleteRegistryValue(HKEY_LOCAL_MACHINE, kRunKey, "Tolvane");
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, kRunKey, "Tolvane"), "");
  // Deleting the value removes the desktop entry too.
  EXPECT_NE(access(entry.c_str(), F_OK), 0);

  // A program that is not there: the value is stored, as on Windows, and the
  // desktop gets no entry, since it would start nothing.
  WriteRegistryValue(HKEY_LOCAL_MACHINE, kRunKey, "Tolvane", RegistryDataType::String,
                     root_ + "\\Brimlet.exe -auto", true);
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, kRunKey, "Tolvane"),
            root_ + "\\Brimlet.exe -auto");
  EXPECT_NE(access(entry.c_str(), F_OK), 0);
}

}  // namespace

// The layer's module, version, system information and registry services on a
// private registry store.
#include <windows.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "halvern/registry_store.h"
#include "halvern_test/process.h"
#include "halvern_test/scratch.h"

namespace reg = halvern::registry;
namespace fs = std::filesystem;

// These are the record sizes the version tests pass in dwOSVersionInfoSize: RecordSizesThatFail
// probes one byte either side of 148 and 156, so the layout must match exactly.
static_assert(sizeof(OSVERSIONINFOA) == 148);
static_assert(sizeof(OSVERSIONINFOEXA) == 156);
// SYSTEM_INFO holds pointer-sized fields, so its size depends on the build's pointer width.
static_assert(sizeof(SYSTEM_INFO) == (sizeof(void*) == 8 ? 48 : 36));
static_assert(sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(WORD) == 2);

namespace {

// A function as GetProcAddress answers it; through void (*)(), the type that
// stands for any function, as a cast between two others would warn.
template <class Function>
FARPROC AsProc(Function* function) {
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

// The store key the layer reads identity values from; tests write to it to override the defaults.
const char kPlatform[] = "HKLM\\SOFTWARE\\Halvern\\Platform";

class Win32Core : public halvern::test::PrivateRootTest<> {
 protected:
  // CreateKey answers 0 even when the key already exists, which is why each call may create it
  // again.
  void Identity(const char* name, uint32_t v) {
    ASSERT_EQ(reg::CreateKey(kPlatform), 0u);
    ASSERT_EQ(reg::SetValue(kPlatform, name, reg::DwordValue(v)), 0u);
  }
  // Same as Identity, for values that are not DWORDs, such as text or multi-strings.
  void IdentityValue(const char* name, const reg::Value& v) {
    ASSERT_EQ(reg::CreateKey(kPlatform), 0u);
    ASSERT_EQ(reg::SetValue(kPlatform, name, v), 0u);
  }
};

// The architecture the layer reports by default follows the build's target; any target other than
// x86-64 and ARM64 expects INTEL.
WORD MachineArchitecture() {
#if defined(__x86_64__)
  return PROCESSOR_ARCHITECTURE_AMD64;
#elif defined(__aarch64__)
  return PROCESSOR_ARCHITECTURE_ARM64;
#else
  return PROCESSOR_ARCHITECTURE_INTEL;
#endif
}

// ---- Version --------------------------------------------------------------

TEST_F(Win32Core, VersionDefaults) {
  // The extended size is set so that the call also fills the service-pack, suite and product
  // fields.
  OSVERSIONINFOEXA ex = {};
  ex.dwOSVersionInfoSize = sizeof ex;
  ASSERT_TRUE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&ex)));
  EXPECT_EQ(ex.dwMajorVersion, 10u);
  EXPECT_EQ(ex.dwMinorVersion, 0u);
  EXPECT_EQ(ex.dwBuildNumber, 19045u);
  EXPECT_EQ(ex.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
  EXPECT_STREQ(ex.szCSDVersion, "");
  EXPECT_EQ(ex.wServicePackMajor, 0);
  EXPECT_EQ(ex.wSuiteMask, 0);
  EXPECT_EQ(ex.wProductType, VER_NT_WORKSTATION);
  // Worked example: 19045 is 0x4A65 in the high word, 0 for the minor version, 10 (0x0A) in the
  // low byte, and bit 31 stays clear for NT.
  EXPECT_EQ(GetVersion(), 0x4A65000Au);                    // build 19045 in bits 16-30, 10.0, NT
  EXPECT_FALSE(fs::exists(fs::path(root_) / "registry"));  // reading writes nothing
}

TEST_F(Win32Core, VersionFromTheStore) {
  // Each identity value in the store overrides the matching default field.
  Identity("MajorVersion", 5);
  Identity("MinorVersion", 1);
  Identity("BuildNumber", 2600);
  Identity("ServicePackMajor", 3);
  Identity("ServicePackMinor", 1);
  Identity("SuiteMask", 0x0200);
  Identity("ProductType", VER_NT_SERVER);
  IdentityValue("CSDVersion", reg::TextValue("Service Pack 3"));
  OSVERSIONINFOEXA ex = {};
  ex.dwOSVersionInfoSize = sizeof ex;
  ASSERT_TRUE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&ex)));
  EXPECT_EQ(ex.dwMajorVersion, 5u);
  EXPECT_EQ(ex.dwMinorVersion, 1u);
  EXPECT_EQ(ex.dwBuildNumber, 2600u);
  EXPECT_STREQ(ex.szCSDVersion, "Service Pack 3");
  EXPECT_EQ(ex.wServicePackMajor, 3);
  EXPECT_EQ(ex.wServicePackMinor, 1);
  EXPECT_EQ(ex.wSuiteMask, 0x0200);
  EXPECT_EQ(ex.wProductType, VER_NT_SERVER);
  // The plain record gets the same service-pack text as the extended one.
  OSVERSIONINFOA plain = {};
  plain.dwOSVersionInfoSize = sizeof plain;
  ASSERT_TRUE(GetVersionExA(&plain));
  EXPECT_STREQ(plain.szCSDVersion, "Service Pack 3");
  // Worked example: build 2600 is 0x0A28 in the high word, minor 1 in the second byte and major 5
  // in the low byte.
  EXPECT_EQ(GetVersion(), 0x0A280105u);
  // A value written after an earlier call shows up in the next GetVersion, so the store is read on
  // each call; the Windows platform id sets bit 31.
  Identity("PlatformId", VER_PLATFORM_WIN32_WINDOWS);
  EXPECT_EQ(GetVersion() & 0x80000000u, 0x80000000u);
}

TEST_F(Win32Core, LongServicePackTextIsCutAndTerminated) {
  // 300 characters do not fit szCSDVersion, which holds 128 bytes including the terminator.
  IdentityValue("CSDVersion", reg::TextValue(std::string(300, 'x')));
  OSVERSIONINFOA plain;
  // Filling with 0x55 leaves no zero byte in the buffer, so a length of 127 proves the call wrote
  // the terminator itself.
  std::memset(&plain, 0x55, sizeof plain);
  plain.dwOSVersionInfoSize = sizeof plain;
  ASSERT_TRUE(GetVersionExA(&plain));
  EXPECT_EQ(std::strlen(plain.szCSDVersion), 127u);
}

// Only the exact plain and extended sizes are accepted; 276 is the size of the wide record, which
// the A call refuses, and 156 fails once ExtendedVersionInfo is set to 0.
TEST_F(Win32Core, RecordSizesThatFail) {
  struct {
    const char* label;
    DWORD size;
    bool extendedOff;
  } rows[] = {
      {"zero", 0, false},
      {"one short of the plain record", 147, false},
      {"between the two", 150, false},
      {"one past the extended record", 157, false},
      {"the wide record", 276, false},
      {"extended record refused", 156, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Set again on every row, so each row leaves the switch in its own state.
    Identity("ExtendedVersionInfo", row.extendedOff ? 0 : 1);
    // The buffer starts zeroed, so dwMajorVersion still being 0 shows that a refused call wrote
    // nothing.
    unsigned char buffer[512] = {};
    auto* info = reinterpret_cast<LPOSVERSIONINFOA>(buffer);
    info->dwOSVersionInfoSize = row.size;
    SetLastError(0);
    EXPECT_FALSE(GetVersionExA(info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(info->dwMajorVersion, 0u);
  }
  // The plain record still works when the extended one is refused.
  OSVERSIONINFOA plain = {};
  plain.dwOSVersionInfoSize = sizeof plain;
  EXPECT_TRUE(GetVersionExA(&plain));
}

TEST_F(Win32Core, SystemInfo) {
  SYSTEM_INFO seen = {}, native = {};
  GetSystemInfo(&seen);
  GetNativeSystemInfo(&native);
  EXPECT_EQ(seen.wProcessorArchitecture, MachineArchitecture());
  EXPECT_EQ(native.wProcessorArchitecture, MachineArchitecture());
  EXPECT_GE(seen.dwNumberOfProcessors, 1u);
  // The page size comes from the host, while allocation granularity is fixed at 64 KiB.
  EXPECT_EQ(seen.dwPageSize, static_cast<DWORD>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(seen.dwAllocationGranularity, 65536u);

  // The reported and native architectures are separate store values, and each call reads only its
  // own.
  Identity("ProcessorArchitecture", PROCESSOR_ARCHITECTURE_INTEL);
  Identity("NativeProcessorArchitecture", PROCESSOR_ARCHITECTURE_IA64);
  GetSystemInfo(&seen);
  GetNativeSystemInfo(&native);
  EXPECT_EQ(seen.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_INTEL);
  EXPECT_EQ(native.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_IA64);
  // dwProcessorType follows the native architecture the store gave.
  EXPECT_EQ(native.dwProcessorType, static_cast<DWORD>(PROCESSOR_INTEL_IA64));
}

// ---- Modules --------------------------------------------------------------

TEST_F(Win32Core, Kernel32IsTheLayer) {
  // Module names match whatever their case and with or without the .dll suffix.
  HMODULE kernel = GetModuleHandleA("KERNEL32.DLL");
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(GetModuleHandleA("kernel32.dll"), kernel);
  EXPECT_EQ(GetModuleHandleA("Kernel32"), kernel);
  // Loading the layer by name gives back the same handle, and freeing it leaves the module in
  // place, as the lookup after FreeLibrary shows.
  EXPECT_EQ(LoadLibraryA("KERNEL32.dll"), kernel);
  EXPECT_TRUE(FreeLibrary(kernel));
  EXPECT_EQ(GetModuleHandleA("KERNEL32.DLL"), kernel);
  // A null name stands for the program itself.
  EXPECT_NE(GetModuleHandleA(NULL), nullptr);

  const struct {
    const char* name;
    FARPROC proc;
  } exports[] = {
      {"GetVersionExA", AsProc(&GetVersionExA)},
      {"GetVersion", AsProc(&GetVersion)},
      {"GetNativeSystemInfo", AsProc(&GetNativeSystemInfo)},
      {"GetSystemInfo", AsProc(&GetSystemInfo)},
      {"RegQueryValueExA", AsProc(&RegQueryValueExA)},
      {"lstrlenA", AsProc(&lstrlenA)},
      {"GetLastError", AsProc(&GetLastError)},
      // Not in the table: found among the library's own exports.
      {"FindWindowA", AsProc(&FindWindowA)},
  };
  // Each export resolves to the very function linked into this test, not to a copy.
  for (const auto& e : exports) EXPECT_EQ(GetProcAddress(kernel, e.name), e.proc) << e.name;

  // Export names are case-sensitive, a C++ symbol of the layer is not exported by its mangled
  // name, and the empty name matches nothing.
  const char* missing[] = {"NoSuchRoutine", "getversionexa", "_ZN7halvern8registry10DwordValueEj",
                           ""};
  for (const char* name : missing) {
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(kernel, name), nullptr) << name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND)) << name;
  }
}

TEST_F(Win32Core, MissingExportsAreReportedMissing) {
  reg::Value list;
  list.type = reg::kMultiSz;
  // The explicit length keeps the embedded zeros, which the C-string constructor would stop at: 13
  // bytes of the first name, its zero, 19 bytes of the second, its zero and the closing zero give
  // 35.
  const std::string names("GetVersionExA\0GetNativeSystemInfo\0\0", 35);
  list.data.assign(names.begin(), names.end());
  IdentityValue("MissingExports", list);
  HMODULE kernel = GetModuleHandleA("KERNEL32.DLL");
  // A name listed in MissingExports is hidden from GetProcAddress even though the layer has the
  // function.
  for (const char* name : {"GetVersionExA", "GetNativeSystemInfo"}) {
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(kernel, name), nullptr) << name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  }
  // Names not on the list still resolve as before.
  EXPECT_EQ(GetProcAddress(kernel, "GetVersion"), AsProc(&GetVersion));
}

TEST_F(Win32Core, LoadLibraryFindsLibBesideTheProgram) {
  HMODULE module = LoadLibraryA("Win32Core_Probe.DLL");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(GetModuleHandleA("win32core_probe.dll"), module);
  // The cast goes through void (*)() for the same reason AsProc does.
  auto answer = reinterpret_cast<int (*)()>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "ProbeAnswer")));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  // Lookups in a loaded library answer null for names it does not export.
  EXPECT_EQ(GetProcAddress(module, "NoSuchRoutine"), nullptr);
  EXPECT_TRUE(FreeLibrary(module));

  // Both a Windows-style name and a Unix path that does not exist fail with the same error.
  const char* absent[] = {"nosuchmodule.dll", "/nonexistent/libx.so"};
  for (const char* name : absent) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA(name), nullptr) << name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    SetLastError(0);
    EXPECT_EQ(GetModuleHandleA(name), nullptr) << name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  }
}

TEST(Win32String, LstrlenA) {
  EXPECT_EQ(lstrlenA("abc"), 3);
  EXPECT_EQ(lstrlenA(""), 0);
  // A null pointer counts as length 0.
  EXPECT_EQ(lstrlenA(NULL), 0);
  EXPECT_EQ(lstrlenA("\xc3\xa9"), 2);  // bytes, not characters
}

// ---- Registry -------------------------------------------------------------

TEST_F(Win32Core, RegistryValuesThroughHandles) {
  HKEY key = NULL;
  DWORD disposition = 0;
  ASSERT_EQ(
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                      NULL, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, NULL, &key, &disposition),
      ERROR_SUCCESS);
  // The key is new in this test's store, so the first create reports REG_CREATED_NEW_KEY.
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  // sizeof text counts the terminating zero, and that is the size the store records.
  const char text[] = "/opt/app\\Brimlet.exe -auto";
  ASSERT_EQ(
      RegSetValueExA(key, "Tolvane", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
      ERROR_SUCCESS);
  ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);

  HKEY again = NULL;
  // Key paths match whatever their case, so opening in lower case finds the same key.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "software\\microsoft\\windows\\currentversion\\run",
                            0, NULL, 0, KEY_READ, NULL, &again, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  RegCloseKey(again);

  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
                          0, KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  // Size query without a buffer.
  ASSERT_EQ(RegQueryValueExA(key, "TOLVANE", NULL, &type, NULL, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(size, sizeof text);
  // A buffer one byte short: ERROR_MORE_DATA and the size needed.
  char buffer[64];
  // A buffer one byte short: ERROR_MORE_DATA and the size needed.
  size = sizeof text - 1;
  EXPECT_EQ(RegQueryValueExA(key, "Tolvane", NULL, &type, reinterpret_cast<LPBYTE>(buffer), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, sizeof text);
  size = sizeof buffer;
  ASSERT_EQ(RegQueryValueExA(key, "Tolvane", NULL, NULL, reinterpret_cast<LPBYTE>(buffer), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(size, sizeof text);
  EXPECT_STREQ(buffer, text);
  // A read-only handle cannot change the key.
  EXPECT_EQ(RegSetValueExA(key, "Other", 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueA(key, "Tolvane"), ERROR_ACCESS_DENIED);
  RegCloseKey(key);

  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
                          0, KEY_SET_VALUE, &key),
            ERROR_SUCCESS);
  size = sizeof buffer;
  EXPECT_EQ(RegQueryValueExA(key, "Tolvane", NULL, NULL, reinterpret_cast<LPBYTE>(buffer), &size),
            ERROR_ACCESS_DENIED);
  // A handle opened for KEY_SET_VALUE may delete but not read; the second delete finds nothing
  // left.
  EXPECT_EQ(RegDeleteValueA(key, "tolvane"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(key, "Tolvane"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
}

TEST_F(Win32Core, RegistryErrors) {
  // Preset to a non-null value so the test can show that a failed open clears the out handle.
  HKEY key = reinterpret_cast<HKEY>(0x1234);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, NULL),
            ERROR_INVALID_PARAMETER);
  // A handle the layer never issued is refused rather than closed.
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(0x1234)), ERROR_INVALID_HANDLE);

  ASSERT_EQ(reg::CreateKey("HKLM\\SOFTWARE\\Halvern"), 0u);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halvern", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD size = 4;
  BYTE data[4];
  EXPECT_EQ(RegQueryValueExA(key, "Absent", NULL, NULL, data, &size), ERROR_FILE_NOT_FOUND);
  // A data buffer with no size to go with it is a parameter error even though the value is also
  // absent.
  EXPECT_EQ(RegQueryValueExA(key, "Absent", NULL, NULL, data, NULL), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);  // closed twice
  // Once closed, a handle is refused by every call, not only by a second close.
  EXPECT_EQ(RegQueryValueExA(key, "Absent", NULL, NULL, data, &size), ERROR_INVALID_HANDLE);
}

// HKEY_LOCAL_MACHINE is writable by root only: another user reads but cannot
// change it. As root the check runs in a child that has given up root.
TEST_F(Win32Core, RegistryWritesNeedRoot) {
  // The key and value are written before the root check, so this setup runs even when the test
  // skips.
  ASSERT_EQ(reg::CreateKey("HKLM\\SOFTWARE\\Halvern"), 0u);
  ASSERT_EQ(reg::SetValue("HKLM\\SOFTWARE\\Halvern", "Keep", reg::DwordValue(1)), 0u);
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the store and act as another user";
  // The child runs as another user and must be able to enter and read the store under root_.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  // The child's exit code carries the registry status back to the parent for comparison.
  auto asUser = [](const std::function<int()>& body) {
    return halvern::test::ExitCodeInChild(body, 65534);
  };
  EXPECT_EQ(asUser([] {
              HKEY key;
              LSTATUS rc =
                  RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halvern", 0, KEY_READ, &key);
              if (rc == ERROR_SUCCESS) RegCloseKey(key);
              return rc;
            }),
            ERROR_SUCCESS);
  // Reading is allowed, but asking for full access on the same key is refused outright rather than
  // granting a lesser access.
  EXPECT_EQ(asUser([] {
              HKEY key;
              return RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halvern", 0, KEY_ALL_ACCESS,
                                   &key);
            }),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(asUser([] {
              HKEY key;
              return RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halvern\\New", 0, NULL, 0,
                                     KEY_WRITE, NULL, &key, NULL);
            }),
            ERROR_ACCESS_DENIED);
  // Writing a value straight on HKEY_LOCAL_MACHINE is refused as well.
  EXPECT_EQ(asUser([] {
              const DWORD one = 1;
              return RegSetValueExA(HKEY_LOCAL_MACHINE, "Keep", 0, REG_DWORD,
                                    reinterpret_cast<const BYTE*>(&one), sizeof one);
            }),
            ERROR_ACCESS_DENIED);
  // Checked back in the parent: the refused create must have left no key behind in the store.
  EXPECT_EQ(reg::KeyExists("HKLM\\SOFTWARE\\Halvern\\New"), 2u);
}

}  // namespace

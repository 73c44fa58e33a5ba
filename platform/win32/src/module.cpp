// Modules on the dynamic loader. This library stands in for kernel32 (and the
// other system DLLs the programs name); its routines are found by their Windows
// names: first in the table below, then among the library's other exported
// functions, whose C++ symbols carry the Windows name.
#include <windows.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform_identity.h"

namespace {

struct Export {
  const char* name;
  FARPROC proc;
};

template <typename F>
FARPROC Proc(F* f) {
  return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(f));
}

const Export kExports[] = {
    {"GetLastError", Proc(&GetLastError)},
    {"SetLastError", Proc(&SetLastError)},
    {"lstrlenA", Proc(&lstrlenA)},
    {"LoadLibraryA", Proc(&LoadLibraryA)},
    {"FreeLibrary", Proc(&FreeLibrary)},
    {"GetModuleHandleA", Proc(&GetModuleHandleA)},
    {"GetProcAddress", Proc(&GetProcAddress)},
    {"GetVersionExA", Proc(&GetVersionExA)},
    {"GetVersion", Proc(&GetVersion)},
    {"GetSystemInfo", Proc(&GetSystemInfo)},
    {"GetNativeSystemInfo", Proc(&GetNativeSystemInfo)},
    {"RegOpenKeyExA", Proc(&RegOpenKeyExA)},
    {"RegCreateKeyExA", Proc(&RegCreateKeyExA)},
    {"RegQueryValueExA", Proc(&RegQueryValueExA)},
    {"RegSetValueExA", Proc(&RegSetValueExA)},
    {"RegDeleteValueA", Proc(&RegDeleteValueA)},
    {"RegCloseKey", Proc(&RegCloseKey)},
};

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

bool EndsWithDll(const std::string& lower) {
  return lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".dll") == 0;
}

// The system DLLs whose routines this library provides.
bool IsLayerName(const char* name) {
  std::string lower = Lower(name);
  if (EndsWithDll(lower)) lower.resize(lower.size() - 4);
  return lower == "kernel32" || lower == "advapi32" || lower == "user32" || lower == "shell32";
}

std::string LayerFile() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&GetProcAddress), &info) == 0 || info.dli_fname == NULL)
    return "";
  return info.dli_fname;
}

// The layer's loader handle; it stays loaded as long as the process runs.
HMODULE LayerHandle() {
  static HMODULE handle = [] {
    std::string file = LayerFile();
    return static_cast<HMODULE>(dlopen(file.empty() ? NULL : file.c_str(), RTLD_NOW | RTLD_NOLOAD));
  }();
  return handle;
}

std::string ProgramDirectory() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "";
  std::string exe(buf.data(), static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  return slash == std::string::npos ? "" : exe.substr(0, slash);
}

// Where a module name may be found: "x.dll" is libx.so beside the program, then
// libx.so where the loader looks (as written, then in lower case); other names
// as given.
std::vector<std::string> Candidates(const std::string& name) {
  std::string lower = Lower(name);
  if (name.find('/') != std::string::npos || !EndsWithDll(lower)) return {name};
  std::vector<std::string> bases = {"lib" + name.substr(0, name.size() - 4) + ".so"};
  std::string lowerBase = "lib" + lower.substr(0, lower.size() - 4) + ".so";
  if (lowerBase != bases[0]) bases.push_back(lowerBase);
  std::vector<std::string> out;
  std::string dir = ProgramDirectory();
  if (!dir.empty()) {
    for (const auto& b : bases) out.push_back(dir + "/" + b);
  }
  for (const auto& b : bases) out.push_back(b);
  return out;
}

// The Windows name a symbol carries: a C name as it is, a C++ function at
// namespace scope ("_Z<length><name>...") by its name; nothing for others.
std::string WindowsName(const char* symbol) {
  if (std::strncmp(symbol, "_Z", 2) != 0) return symbol;
  const char* p = symbol + 2;
  size_t length = 0;
  if (*p < '1' || *p > '9') return "";
  while (*p >= '0' && *p <= '9') length = length * 10 + static_cast<size_t>(*p++ - '0');
  if (std::strlen(p) < length) return "";
  return std::string(p, length);
}

// The layer's exported functions by Windows name, from the dynamic symbol table
// of its file.
const std::map<std::string, std::string>& LayerSymbols() {
  static const std::map<std::string, std::string> symbols = [] {
    std::map<std::string, std::string> out;
    std::string file = LayerFile();
    int fd = file.empty() ? -1 : open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    struct stat st {};
    void* map = MAP_FAILED;
    if (fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= sizeof(Elf64_Ehdr)) {
      map = mmap(NULL, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    }
    close(fd);
    if (map == MAP_FAILED) return out;
    const auto* base = static_cast<const unsigned char*>(map);
    const size_t size = static_cast<size_t>(st.st_size);
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64 &&
        eh->e_shoff != 0 &&
        eh->e_shoff + static_cast<size_t>(eh->e_shnum) * sizeof(Elf64_Shdr) <= size) {
      const auto* sh = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
      for (unsigned i = 0; i < eh->e_shnum; ++i) {
        if (sh[i].sh_type != SHT_DYNSYM || sh[i].sh_link >= eh->e_shnum) continue;
        const Elf64_Shdr& strs = sh[sh[i].sh_link];
        if (sh[i].sh_offset + sh[i].sh_size > size || strs.sh_offset + strs.sh_size > size)
          continue;
        const auto* sym = reinterpret_cast<const Elf64_Sym*>(base + sh[i].sh_offset);
        const char* names = reinterpret_cast<const char*>(base + strs.sh_offset);
        for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); ++k) {
          if (ELF64_ST_TYPE(sym[k].st_info) != STT_FUNC || sym[k].st_shndx == SHN_UNDEF ||
              sym[k].st_name >= strs.sh_size) {
            continue;
          }
          const char* symbol = names + sym[k].st_name;
          if (std::memchr(symbol, 0, strs.sh_size - sym[k].st_name) == NULL) continue;
          std::string name = WindowsName(symbol);
          if (!name.empty()) out.emplace(name, symbol);
        }
      }
    }
    munmap(map, size);
    return out;
  }();
  return symbols;
}

FARPROC LayerProc(const char* name) {
  for (const auto& e : kExports) {
    if (std::strcmp(e.name, name) == 0) return e.proc;
  }
  const auto& symbols = LayerSymbols();
  auto it = symbols.find(name);
  if (it == symbols.end()) return NULL;
  return reinterpret_cast<FARPROC>(dlsym(LayerHandle(), it->second.c_str()));
}

// Routines that the configured Windows does not have.
bool ReportedMissing(const char* name) {
  for (const auto& missing : halvern::win32::PlatformList("MissingExports")) {
    if (missing == name) return true;
  }
  return false;
}

}  // namespace

HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName) {
  if (lpLibFileName == NULL || lpLibFileName[0] == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return NULL;
  }
  if (IsLayerName(lpLibFileName)) {
    if (HMODULE layer = LayerHandle()) return layer;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return NULL;
  }
  for (const auto& candidate : Candidates(lpLibFileName)) {
    if (void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL))
      return static_cast<HMODULE>(handle);
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return NULL;
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
  if (hLibModule == NULL) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (hLibModule == LayerHandle()) return TRUE;  // the system library is never unloaded
  if (dlclose(hLibModule) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName) {
  if (lpModuleName == NULL) {
    static HMODULE program = static_cast<HMODULE>(dlopen(NULL, RTLD_NOW));
    return program;
  }
  if (IsLayerName(lpModuleName)) {
    if (HMODULE layer = LayerHandle()) return layer;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return NULL;
  }
  for (const auto& candidate : Candidates(lpModuleName)) {
    if (void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
      dlclose(handle);  // no reference is handed out; the module stays loaded
      return static_cast<HMODULE>(handle);
    }
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return NULL;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  if (hModule == NULL) {
    SetLastError(ERROR_INVALID_HANDLE);
    return NULL;
  }
  if (lpProcName == NULL || (reinterpret_cast<ULONG_PTR>(lpProcName) >> 16) == 0) {
    SetLastError(ERROR_PROC_NOT_FOUND);  // ordinals are not supported
    return NULL;
  }
  FARPROC proc = NULL;
  if (hModule == LayerHandle()) {
    if (!ReportedMissing(lpProcName)) proc = LayerProc(lpProcName);
  } else {
    proc = reinterpret_cast<FARPROC>(dlsym(hModule, lpProcName));
  }
  if (proc == NULL) SetLastError(ERROR_PROC_NOT_FOUND);
  return proc;
}

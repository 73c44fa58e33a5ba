#include "varnock_layer.h"

#include <windows.h>
#include <winioctl.h>

#include <cstdlib>
#include <cstring>

#include "ImageControl.h"

namespace varnock_layer {
namespace {

Model model;
thread_local DWORD lastError = 0;

// Handles: 0x100 + n for volume handles, 0x200 for standard output, 0x300 for the event log.
struct VolumeHandle {
  bool open = false;
  int letter = 0;
  int device = -1;
  bool write = false;
};
VolumeHandle handles[16];
char stdoutHandle, eventLogHandle;

const DWORD kErrors[] = {ERROR_ACCESS_DENIED,
                         ERROR_FILE_NOT_FOUND,
                         ERROR_NOT_ENOUGH_MEMORY,
                         ERROR_INVALID_PARAMETER,
                         ERROR_SHARING_VIOLATION,
                         ERROR_BUSY,
                         ERROR_NOT_READY,
                         ERROR_IO_DEVICE,
                         0xC0DE,
                         0};

// True when this call fails, with its error set.
bool Fated() {
  if (model.nextFate >= model.fates.size()) return false;
  uint8_t fate = model.fates[model.nextFate++];
  if (fate == 0) return false;
  lastError = kErrors[fate % (sizeof kErrors / sizeof kErrors[0])];
  return true;
}

BOOL Failure(DWORD error) {
  lastError = error;
  return FALSE;
}

int LetterOf(const char* dosName) {
  if (dosName == nullptr || strlen(dosName) != 2 || dosName[1] != ':') return -1;
  char c = dosName[0];
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return c >= 'A' && c <= 'Z' ? c - 'A' : -1;
}

// The driver's disk device that a target names, or -1.
int DeviceOf(const std::string& target) {
  if (target == "\\Device\\Halvern\\Halvern0") return 0;
  if (target == "\\Device\\Halvern\\Halvern1") return 1;
  return -1;
}

VolumeHandle* Volume(HANDLE h) {
  uintptr_t v = reinterpret_cast<uintptr_t>(h);
  if (v < 0x100 || v >= 0x100 + 16 || !handles[v - 0x100].open) return nullptr;
  return &handles[v - 0x100];
}

}  // namespace

void Reset(const std::vector<uint8_t>& fates) {
  model = Model();
  model.fates = fates;
  for (auto& h : handles) h = VolumeHandle();
  lastError = 0;
}

Model& State() {
  model.openHandles = 0;
  for (auto& h : handles) model.openHandles += h.open;
  return model;
}

}  // namespace varnock_layer

using namespace varnock_layer;

extern "C" {

DWORD WINAPI GetLastError(void) { return lastError; }
void WINAPI SetLastError(DWORD code) { lastError = code; }

HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                          HANDLE) {
  // Only volume paths "\\.\X:" reach anything here.
  if (name == nullptr || strncmp(name, "\\\\.\\", 4) != 0) {
    lastError = ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  int letter = LetterOf(name + 4);
  if (letter < 0 || model.bound[letter].empty() || DeviceOf(model.bound[letter]) < 0) {
    lastError = letter < 0 ? ERROR_INVALID_NAME : ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  if (Fated()) return INVALID_HANDLE_VALUE;
  for (int i = 0; i < 16; ++i) {
    if (!handles[i].open) {
      handles[i] = {true, letter, DeviceOf(model.bound[letter]), (access & GENERIC_WRITE) != 0};
      return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x100 + i));
    }
  }
  lastError = ERROR_TOO_MANY_OPEN_FILES;
  return INVALID_HANDLE_VALUE;
}

BOOL WINAPI CloseHandle(HANDLE h) {
  VolumeHandle* v = Volume(h);
  if (v == nullptr) return Failure(ERROR_INVALID_HANDLE);
  v->open = false;
  return TRUE;
}

BOOL WINAPI DefineDosDeviceA(DWORD flags, LPCSTR dosName, LPCSTR target) {
  int letter = LetterOf(dosName);
  if (letter < 0) return Failure(ERROR_INVALID_PARAMETER);
  if (Fated()) return FALSE;
  if (flags & DDD_REMOVE_DEFINITION) {
    if (model.bound[letter].empty()) return Failure(ERROR_FILE_NOT_FOUND);
    model.bound[letter].clear();
    return TRUE;
  }
  if (target == nullptr || target[0] == '\0') return Failure(ERROR_INVALID_PARAMETER);
  model.bound[letter] = target;
  return TRUE;
}

BOOL WINAPI DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                            DWORD outSize, LPDWORD returned, LPOVERLAPPED) {
  if (returned) *returned = 0;
  VolumeHandle* v = Volume(h);
  if (v == nullptr) return Failure(ERROR_INVALID_HANDLE);
  // Every byte the caller names must be there: copied as the host would.
  std::vector<uint8_t> input(inSize);
  if (inSize) memcpy(input.data(), in, inSize);
  if (outSize) memset(out, 0xEE, outSize);
  if (Fated()) return FALSE;
  int device = v->device;
  if (code == static_cast<DWORD>(IOCTL_IMAGE_MOUNT)) {
    model.mounts.push_back({input, device});
    if (!v->write) return Failure(ERROR_ACCESS_DENIED);
    if (!CheckMountRequest(input.data(), inSize)) return Failure(ERROR_INVALID_PARAMETER);
    if (model.mounted[device]) return Failure(ERROR_INVALID_FUNCTION);
    model.mounted[device] = true;
    const auto* request = reinterpret_cast<const MountRequest*>(input.data());
    const size_t nameAt = offsetof(MountRequest, imageName);
    model.mountedName[device].assign(input.begin() + nameAt,
                                     input.begin() + nameAt + request->nameLength);
    model.mountedSize[device] = request->imageSize;
    return TRUE;
  }
  if (code == static_cast<DWORD>(IOCTL_IMAGE_QUERY)) {
    if (!model.mounted[device]) return Failure(ERROR_NOT_READY);
    unsigned int bytes = 0;
    const std::vector<uint8_t>& name = model.mountedName[device];
    if (!BuildMountStatus(static_cast<unsigned char*>(out), outSize, model.mountedSize[device], 0,
                          name.data(), static_cast<unsigned short>(name.size()), &bytes))
      return Failure(ERROR_INSUFFICIENT_BUFFER);
    if (returned) *returned = bytes;
    return TRUE;
  }
  if (code == static_cast<DWORD>(IOCTL_IMAGE_UNMOUNT)) {
    if (!model.mounted[device]) return Failure(ERROR_NOT_READY);
    model.mounted[device] = false;
    return TRUE;
  }
  if (code == FSCTL_LOCK_VOLUME || code == FSCTL_UNLOCK_VOLUME || code == FSCTL_DISMOUNT_VOLUME)
    return TRUE;
  return Failure(ERROR_INVALID_FUNCTION);
}

BOOL WINAPI WriteFile(HANDLE h, LPCVOID buffer, DWORD length, LPDWORD written, LPOVERLAPPED) {
  if (written) *written = 0;
  if (h != static_cast<HANDLE>(&stdoutHandle)) return Failure(ERROR_INVALID_HANDLE);
  model.output.append(static_cast<const char*>(buffer), length);
  if (written) *written = length;
  return TRUE;
}

DWORD WINAPI FormatMessageA(DWORD flags, LPCVOID, DWORD code, DWORD, LPSTR buffer, DWORD,
                            va_list*) {
  if (!(flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) || buffer == nullptr)
    return Failure(ERROR_INVALID_PARAMETER);
  if (code == 0xC0DE || Fated()) {
    lastError = ERROR_MOD_NOT_FOUND;  // no text for the code
    return 0;
  }
  char* text = static_cast<char*>(malloc(64));
  if (text == nullptr) return 0;
  int n = snprintf(text, 64, "Error text %lu.\r\n", static_cast<unsigned long>(code));
  *reinterpret_cast<char**>(buffer) = text;
  ++model.messages;
  return static_cast<DWORD>(n);
}

HLOCAL WINAPI LocalFree(HLOCAL memory) {
  if (memory != nullptr) {
    free(memory);
    --model.messages;
  }
  return nullptr;
}

HANDLE WINAPI RegisterEventSourceA(LPCSTR, LPCSTR source) {
  if (source == nullptr || Fated()) return nullptr;
  ++model.eventSources;
  return static_cast<HANDLE>(&eventLogHandle);
}

BOOL WINAPI DeregisterEventSource(HANDLE h) {
  if (h != static_cast<HANDLE>(&eventLogHandle)) return Failure(ERROR_INVALID_HANDLE);
  --model.eventSources;
  return TRUE;
}

BOOL WINAPI ReportEventA(HANDLE h, WORD, WORD, DWORD, PSID, WORD count, DWORD, LPCSTR* strings,
                         LPVOID) {
  if (h != static_cast<HANDLE>(&eventLogHandle)) return Failure(ERROR_INVALID_HANDLE);
  std::string event;
  for (WORD i = 0; i < count; ++i) {
    event += strings[i];  // each must be a terminated text
    event += '\n';
  }
  model.events.push_back(event);
  return TRUE;
}

}  // extern "C"

// Declared with C++ linkage by the layer.
HANDLE WINAPI GetStdHandle(DWORD which) {
  return which == STD_OUTPUT_HANDLE ? static_cast<HANDLE>(&stdoutHandle) : INVALID_HANDLE_VALUE;
}

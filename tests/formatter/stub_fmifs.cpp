// A stand-in for libfmifs that reports what a test asks for, and writes down
// how it was called.
//   STUB_FMIFS_LOG      file that gets "enter ..." and "leave" lines per call
//   STUB_FMIFS_REPORTS  per call (counted in the log), separated by ';', reports
//   "command:value,..."
//                       (the last script serves every further call)
//   STUB_FMIFS_PAUSE_MS pause between reports, so that parallel calls overlap
// Built without FormatEx (STUB_WITHOUT_FORMATEX) it is a library that loads but
// lacks the function.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef STUB_WITHOUT_FORMATEX
namespace {

using FmifsCallback = BOOLEAN(WINAPI*)(int Command, DWORD SubAction, PVOID ActionInfo);

std::string Units(const WCHAR* text) {
  if (text == nullptr) return "null";
  std::string out;
  char unit[8];
  for (const WCHAR* p = text;; ++p) {
    std::snprintf(unit, sizeof unit, "%04x", static_cast<unsigned>(*p));
    out += unit;
    if (*p == 0) break;
    out += ".";
  }
  return out;
}

// Calls so far, from the log: the library is unloaded between calls.
int CallsSoFar() {
  const char* path = std::getenv("STUB_FMIFS_LOG");
  int calls = 0;
  if (FILE* f = path != nullptr ? std::fopen(path, "r") : nullptr) {
    char line[4096];
    while (std::fgets(line, sizeof line, f) != nullptr)
      if (std::strncmp(line, "enter", 5) == 0) ++calls;
    std::fclose(f);
  }
  return calls;
}

void Log(const std::string& line) {
  const char* path = std::getenv("STUB_FMIFS_LOG");
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

std::string ScriptForCall(int n) {
  const char* all = std::getenv("STUB_FMIFS_REPORTS");
  std::vector<std::string> scripts;
  std::stringstream in(all != nullptr ? all : "");
  for (std::string s; std::getline(in, s, ';');) scripts.push_back(s);
  if (scripts.empty()) return "";
  return scripts[static_cast<size_t>(n) < scripts.size() ? n : scripts.size() - 1];
}

}  // namespace

extern "C" VOID WINAPI FormatEx(WCHAR* DriveRoot, DWORD MediaType, WCHAR* FileSystemName,
                                WCHAR* Label, BOOL QuickFormat, DWORD ClusterSize,
                                FmifsCallback Callback) {
  int n = CallsSoFar();
  Log("enter root=" + Units(DriveRoot) + " media=" + std::to_string(MediaType) +
      " fs=" + Units(FileSystemName) + " label=" + Units(Label) +
      " quick=" + std::to_string(QuickFormat) + " cluster=" + std::to_string(ClusterSize));
  const char* pause = std::getenv("STUB_FMIFS_PAUSE_MS");
  std::stringstream script(ScriptForCall(n));
  for (std::string report; std::getline(script, report, ',');) {
    int command = std::stoi(report.substr(0, report.find(':')));
    DWORD value = static_cast<DWORD>(std::stoul(report.substr(report.find(':') + 1)));
    if (command == 11) {
      BOOLEAN success = static_cast<BOOLEAN>(value);
      Callback(command, 0, &success);
    } else {
      Callback(command, 0, &value);
    }
    if (pause != nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(pause)));
  }
  Log("leave");
}
#else
extern "C" VOID WINAPI FormatExNotHere(void) {}
#endif

#include <windows.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "Constants.h"
#include "FormatRequest.h"
#include "Kestra.h"

namespace brimlet {

std::atomic<LONG> FormatRequestPending{0};
std::atomic<FormatCall> FormatLibraryCall{&::Kestraume};
std::atomic<HWND> OutcomeWindow{nullptr};

namespace {

// The library keeps the running call's window and failure flag process-wide:
// workers call it one after another, first come first served.
struct LibraryTurns {
  std::mutex lock;
  std::condition_variable turn;
  unsigned long long nextTicket = 0;
  unsigned long long serving = 0;
};

LibraryTurns& Turns() {
  static LibraryTurns* turns = new LibraryTurns;  // workers may outlive static destructors
  return *turns;
}

}  // namespace

void StoreShortString(ShortString& target, const std::string& text) {
  const size_t length = text.size() < sizeof target.text ? text.size() : sizeof target.text;
  target.length = static_cast<BYTE>(length);
  std::memcpy(target.text, text.data(), length);
}

FormatRequest MakeFormatRequest(const std::string& windowClass, const std::string& windowTitle,
                                const std::string& rootPath, const std::string& volumeLabel) {
  FormatRequest request{};
  StoreShortString(request.windowClass, windowClass);
  StoreShortString(request.windowTitle, windowTitle);
  StoreShortString(request.rootPath, rootPath);
  StoreShortString(request.volumeLabel, volumeLabel);
  return request;
}

void ToWorkerText(const ShortString& source, char (&target)[WorkerTextSize]) {
  size_t length = source.length;
  if (length > WorkerTextSize - 1) length = WorkerTextSize - 1;
  std::memcpy(target, source.text, length);
  target[length] = '\0';
}

DWORD FormatThreadProc(void* parameter) {
  FormatRequest request;
  std::memcpy(&request, parameter, sizeof request);
  char windowClass[WorkerTextSize], windowTitle[WorkerTextSize], rootPath[WorkerTextSize],
      volumeLabel[WorkerTextSize];
  ToWorkerText(request.windowClass, windowClass);
  ToWorkerText(request.windowTitle, windowTitle);
  ToWorkerText(request.rootPath, rootPath);
  ToWorkerText(request.volumeLabel, volumeLabel);
  // The label must also fit the library's 127 wide characters.
  volumeLabel[127] = '\0';

  // The turn is taken before the starter goes on, so the turns follow the order
  // in which formats were started: the progress window counts on that order to
  // tell whose WM_FORMAT_DONE it handles.
  LibraryTurns& turns = Turns();
  std::unique_lock<std::mutex> guard(turns.lock);
  const unsigned long long ticket = turns.nextTicket++;
  FormatRequestPending.store(0);
  turns.turn.wait(guard, [&] { return turns.serving == ticket; });
  guard.unlock();

  FormatLibraryCall.load()(windowClass, windowTitle, rootPath, volumeLabel);

  // Posted after the library returned, so it is handled after every message
  // the library posted, WM_FORMAT_DONE among them.
  PostMessageA(OutcomeWindow.load(), WM_FORMAT_CHECK, 0, 0);

  guard.lock();
  ++turns.serving;
  guard.unlock();
  turns.turn.notify_all();
  return 0;
}

std::string ProgressText(WPARAM percent) {
  if (percent > static_cast<WPARAM>(CompletingThreshold)) return "Completing...";
  return std::to_string(percent) + "%";
}

}  // namespace brimlet

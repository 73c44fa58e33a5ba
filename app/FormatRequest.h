#pragma once
// A format request as the application holds it, and the format worker that
// hands it to the formatter library.
#include <windows.h>

#include <atomic>
#include <string>

namespace brimlet {

// A length byte and room for 255 characters.
struct ShortString {
  BYTE length;
  char text[255];
};

struct FormatRequest {
  ShortString windowClass;
  ShortString windowTitle;
  ShortString rootPath;
  ShortString volumeLabel;
};

// Stores the text, cut to 255 characters.
void StoreShortString(ShortString& target, const std::string& text);
FormatRequest MakeFormatRequest(const std::string& windowClass, const std::string& windowTitle,
                                const std::string& rootPath, const std::string& volumeLabel);

// The worker's zero-terminated copy: at most 254 characters and the terminator,
// so a 255-character string loses its last character.
constexpr int WorkerTextSize = 255;
void ToWorkerText(const ShortString& source, char (&target)[WorkerTextSize]);

// Set (-1) by the starter before the worker starts, cleared (0) by the worker
// once it holds its own copy of the request.
extern std::atomic<LONG> FormatRequestPending;

// The library call the worker makes; the formatter's Kestraume unless a test
// puts another in its place.
using FormatCall = LPCSTR (*)(LPCSTR windowClass, LPCSTR windowTitle, LPCSTR rootPath,
                              LPCSTR volumeLabel);
extern std::atomic<FormatCall> FormatLibraryCall;

// The window that gets the outcome check: the worker posts WM_FORMAT_CHECK to it
// once the library call has returned, behind every message the library posted.
extern std::atomic<HWND> OutcomeWindow;
constexpr UINT WM_FORMAT_CHECK = WM_USER + 2;

// The worker's thread function; `parameter` is the starter's FormatRequest,
// read only until FormatRequestPending is cleared. Formats take turns at the
// library, in the order they were started, since it serves one call at a time.
DWORD FormatThreadProc(void* parameter);

// The text of the status line for a progress report.
std::string ProgressText(WPARAM percent);

}  // namespace brimlet

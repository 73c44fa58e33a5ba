#include <stdio.h>

#include "Varnock.h"

const char DriverContext[] = "Halvern:";

void ReportLastError(const char* context) {
  DWORD code = GetLastError();
  LPSTR message = NULL;
  FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      NULL, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), (LPSTR)&message, 0, NULL);
  // The system may have no text for the code; the number still tells it.
  char fallback[40];
  snprintf(fallback, sizeof fallback, "Unknown error %lu", (unsigned long)code);

  HANDLE eventLog = RegisterEventSourceA(NULL, "Halvern");
  if (eventLog != NULL) {
    LPCSTR strings[2] = {context, message != NULL ? message : fallback};
    ReportEventA(eventLog, EVENTLOG_ERROR_TYPE, 0, 0, NULL, 2, 0, strings, NULL);
    DeregisterEventSource(eventLog);
  }
  if (message != NULL) LocalFree(message);
}

#pragma once
// The event log: an event goes to the system journal through syslog, under the
// source name as its identifier, with its strings in order. When HALVERN_EVENTLOG
// names a file, each event is also appended to it as one line: source, type
// ("error", "warning", "information", "audit-success", "audit-failure") and the
// strings, tab-separated; a string's trailing line end is dropped, and a tab, line
// end or backslash inside it is written as \t, \r, \n or \\. A log that cannot be
// written loses the event silently.
#include "win32/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef PVOID PSID;

#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
#define EVENTLOG_AUDIT_SUCCESS 0x0008
#define EVENTLOG_AUDIT_FAILURE 0x0010

HANDLE WINAPI RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName);
BOOL WINAPI DeregisterEventSource(HANDLE hEventLog);
BOOL WINAPI ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID,
                         PSID lpUserSid, WORD wNumStrings, DWORD dwDataSize, LPCSTR* lpStrings,
                         LPVOID lpRawData);

#ifdef __cplusplus
}
#endif

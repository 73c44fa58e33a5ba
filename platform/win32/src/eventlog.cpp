// The event log: syslog under the source name, and the HALVERN_EVENTLOG file.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "handles.h"

namespace {

class EventSource : public halvern::win32::HandleObject {
 public:
  explicit EventSource(std::string name) : name(std::move(name)) {}
  const std::string name;
};

std::mutex syslogLock;  // openlog's identifier is process-wide

const char* TypeName(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
      return "error";
    case EVENTLOG_WARNING_TYPE:
      return "warning";
    case EVENTLOG_AUDIT_SUCCESS:
      return "audit-success";
    case EVENTLOG_AUDIT_FAILURE:
      return "audit-failure";
    default:
      return "information";
  }
}

int Priority(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
      return LOG_ERR;
    case EVENTLOG_WARNING_TYPE:
      return LOG_WARNING;
    case EVENTLOG_AUDIT_FAILURE:
      return LOG_NOTICE;
    default:
      return LOG_INFO;
  }
}

std::string WithoutLineEnd(const char* s) {
  std::string t(s ? s : "");
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t;
}

std::string Escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

extern "C" {

HANDLE WINAPI RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName) {
  // Only the local computer's log exists here.
  if (lpSourceName == nullptr || (lpUNCServerName != nullptr && lpUNCServerName[0] != '\0')) {
    SetLastError(lpSourceName == nullptr ? ERROR_INVALID_PARAMETER : ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  return halvern::win32::InsertHandle(std::make_shared<EventSource>(lpSourceName));
}

BOOL WINAPI DeregisterEventSource(HANDLE hEventLog) {
  if (!halvern::win32::LookupHandleAs<EventSource>(hEventLog)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  halvern::win32::RemoveHandle(hEventLog);
  return TRUE;
}

BOOL WINAPI ReportEventA(HANDLE hEventLog, WORD wType, WORD, DWORD, PSID, WORD wNumStrings, DWORD,
                         LPCSTR* lpStrings, LPVOID) {
  auto source = halvern::win32::LookupHandleAs<EventSource>(hEventLog);
  if (!source) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (wNumStrings != 0 && lpStrings == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string message;
  std::string line = Escaped(source->name) + "\t" + TypeName(wType);
  for (WORD i = 0; i < wNumStrings; ++i) {
    std::string s = WithoutLineEnd(lpStrings[i]);
    if (i) message += " ";
    message += s;
    line += "\t" + Escaped(s);
  }
  line += "\n";
  {
    std::lock_guard<std::mutex> guard(syslogLock);
    openlog(source->name.c_str(), LOG_PID, LOG_USER);
    syslog(Priority(wType), "%s", message.c_str());
    closelog();
  }
  if (const char* file = getenv("HALVERN_EVENTLOG"); file != nullptr && file[0] != '\0') {
    int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // One write: appended lines of several processes do not interleave.
      (void)!write(fd, line.data(), line.size());
      close(fd);
    }
  }
  return TRUE;
}

}  // extern "C"

#include "event_log.h"

#include <windows.h>

#include <fstream>
#include <sstream>

namespace varnock_test {
namespace {

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t')) fields.push_back(field);
  if (!line.empty() && line.back() == '\t') fields.emplace_back();
  return fields;
}

// A tab, line end or backslash inside a string is written as \t, \r, \n or \\.
std::string Unescape(const std::string& text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      plain += text[i];
      continue;
    }
    char next = text[++i];
    plain += next == 't' ? '\t' : next == 'r' ? '\r' : next == 'n' ? '\n' : next;
  }
  return plain;
}

}  // namespace

std::vector<Event> ReadEvents(const std::string& path) {
  std::vector<Event> events;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields = SplitTabs(line);
    if (fields.size() < 2) continue;
    Event event;
    event.source = fields[0];
    event.type = fields[1];
    for (size_t i = 2; i < fields.size(); ++i) event.strings.push_back(Unescape(fields[i]));
    events.push_back(event);
  }
  return events;
}

std::string SystemText(unsigned long code) {
  LPSTR message = NULL;
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      NULL, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<LPSTR>(&message), 0, NULL);
  std::string text = length != 0 && message != NULL ? std::string(message, length) : std::string();
  if (message != NULL) LocalFree(message);
  // The log drops a string's trailing line end.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace varnock_test

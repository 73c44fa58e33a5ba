#pragma once
// The tool's error events as the layer appends them to the file that
// HALVERN_EVENTLOG names: one line per event, source, type and the strings,
// tab-separated, with tabs, line ends and backslashes inside a string escaped.
#include <string>
#include <vector>

namespace varnock_test {

struct Event {
  std::string source;
  std::string type;
  std::vector<std::string> strings;
};

// Every event in the file, oldest first; none when it does not exist.
std::vector<Event> ReadEvents(const std::string& path);

// The system's message text for a Win32 error code, as the tool's second event
// string carries it.
std::string SystemText(unsigned long code);

}  // namespace varnock_test

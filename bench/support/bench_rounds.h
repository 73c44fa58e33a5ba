#pragma once
// What the hand-run benchmarks print about their rounds and the machine they
// ran on: one figure's median and spread over the rounds, the processor, and
// the load average (figures taken on a busy machine say so).
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

// Values of one figure over the rounds.
struct Figure {
  std::vector<double> values;
  void Add(double value) { values.push_back(value); }
  double Median() const {
    if (values.empty()) return 0;
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
  double Low() const {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
  }
  double High() const {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
  }
  // "median (low-high)", each written with the printf format.
  std::string Text(const char* format) const {
    return Formatted(format, Median()) + " (" + Formatted(format, Low()) + "-" +
           Formatted(format, High()) + ")";
  }
  static std::string Formatted(const char* format, double value) {
    char text[32];
    snprintf(text, sizeof text, format, value);
    return text;
  }
};

inline std::string Processor() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      size_t colon = line.find(':');
      return colon == std::string::npos ? line : line.substr(colon + 2);
    }
  }
  return "unknown processor";
}

inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace bench

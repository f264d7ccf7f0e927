#pragma once
// What a command-line tool wrote, made comparable: its log lines start with a timestamp.

#include <string>

namespace tavrin::testing {

// The text with the timestamp taken off every log line; other lines stay as they are.
inline std::string without_timestamps(const std::string& out) {
  std::string result;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size() - 1;
    std::string line = out.substr(start, end + 1 - start);
    if (line.size() > 20 && line[4] == '-' && line[10] == 'T') line = line.substr(line.find(' ') + 1);
    result += line;
    start = end + 1;
  }
  return result;
}

}  // namespace tavrin::testing

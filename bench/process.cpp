/*
 * Reads a process's CPU time and memory from /proc, giving 0 when they are unreadable, and reduces
 * samples to a median.
 */
#include "process.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace tavrin::bench {

double cpu_seconds(pid_t pid) {
  double total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(entry.path() / "schedstat");
    double ns = 0;
    // The first schedstat field is nanoseconds on the CPU; a thread that ended since the listing
    // fails the read and adds nothing.
    if (in >> ns) total += ns / 1e9;
  }
  return total;
}

double rss_bytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == field + ":") {
      double kib = 0;
      in >> kib;
      // The value is in KiB, so 1234 gives 1263616 bytes.
      return kib * 1024;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  // An even count averages the middle pair: 3, 1, 2, 10 sorts to 1, 2, 3, 10 and gives 2.5.
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace tavrin::bench

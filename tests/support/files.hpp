#pragma once
// Files a test hands to a program, and reads back.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tavrin::testing {

// Writes `text` beside `path`, then renames it over: a watcher polling the file never sees half of it.
inline void replace_file(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path next = path.string() + ".next";
  std::ofstream(next) << text;
  std::filesystem::rename(next, path);
}

// The whole file, byte for byte; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace tavrin::testing

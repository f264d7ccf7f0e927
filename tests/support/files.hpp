#pragma once
// Files a test hands to a program that watches them.

#include <filesystem>
#include <fstream>
#include <string>

namespace tavrin::testing {

// Writes `text` beside `path`, then renames it over: a watcher polling the file never sees half of it.
inline void replace_file(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path next = path.string() + ".next";
  std::ofstream(next) << text;
  std::filesystem::rename(next, path);
}

}  // namespace tavrin::testing

#pragma once
// What a watched file looked like, from its metadata alone. The configuration notes it for each file
// it reads, just before the read; the daemon's file watchers compare against that, so an edit landing
// after a read is reported however late its watcher starts. Blocking (one metadata call); any thread.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tavrin::config {

// Modification time to the nanosecond and length in bytes; contents are never read.
struct FileFingerprint {
  std::int64_t mtime_seconds = 0;
  std::int64_t mtime_nanoseconds = 0;
  std::uint64_t length = 0;

  bool operator==(const FileFingerprint&) const = default;
};

// The file's fingerprint, symbolic links followed; empty when its metadata cannot be read (missing
// file, no permission). An unreadable file is a state of its own, never an error.
std::optional<FileFingerprint> file_fingerprint(const std::filesystem::path& path);

// A file as one read found it: its fingerprint taken just before the read. An edit made during the
// read then costs one more reload rather than going unnoticed.
struct FileAsRead {
  std::filesystem::path path;
  std::optional<FileFingerprint> fingerprint;

  // Fingerprints `path` now; call it before reading.
  static FileAsRead before_reading(std::filesystem::path path);
};

}  // namespace tavrin::config

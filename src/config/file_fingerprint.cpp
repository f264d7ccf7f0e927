/*
 * Fingerprints a file through one stat call and pairs that fingerprint with the path of a read
 * that is about to happen.
 */
#include "config/file_fingerprint.hpp"

#include <sys/stat.h>

#include <utility>

namespace tavrin::config {

std::optional<FileFingerprint> file_fingerprint(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows symbolic links; any failure, whatever its cause, yields an empty result.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileFingerprint fp;
  fp.mtime_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  // st_mtim is the POSIX timespec form of the modification time, which keeps its nanosecond part.
  fp.mtime_nanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  fp.length = static_cast<std::uint64_t>(st.st_size);
  return fp;
}

FileAsRead FileAsRead::before_reading(std::filesystem::path path) {
  // The fingerprint is taken before `path` is moved into the record, so it describes the same
  // path.
  auto fingerprint = file_fingerprint(path);
  return FileAsRead{std::move(path), fingerprint};
}

}  // namespace tavrin::config

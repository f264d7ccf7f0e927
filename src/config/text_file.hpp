#pragma once
// Whole-file text reads for the configuration and the machine-configuration file, with the
// operating system's error texts. Blocking; any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace tavrin::config {

// Larger files are refused before they are parsed: a real file is a few kilobytes, a refused reload of
// a huge one would leave its memory with the daemon, and a path pointing at a device must not make a
// load read forever.
inline constexpr std::size_t kMaxTextFileSize = 1024 * 1024;

// Which files a read takes. The daemon reads regular files only: a FIFO whose writer never writes
// would hold its reload for ever. The tools also read pipes (`--config <(...)`).
enum class AcceptedFiles : std::uint8_t { kRegular, kAny };

// The whole file as UTF-8 text. Errors: the operating system's text ("No such file or directory"),
// "not a regular file" (with kRegular), "stream did not contain valid UTF-8", "larger than 1 MiB", or
// "file name contained an unexpected NUL byte". With kAny a FIFO without a writer reads as
// empty instead of blocking.
Result<std::string> read_text_file(const std::filesystem::path& path, AcceptedFiles accepted);

}  // namespace tavrin::config

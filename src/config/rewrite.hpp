#pragma once
// Rewriting the configuration file by a line edit, for the tools that change it (the bridge tool's
// adopt): the YAML is not parsed, so every other line, comment and blank stays as the operator wrote it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tavrin::config {

// The text with the first `host:` line of the top-level `connection:` block replaced by
// "host: {new_ip}" (indentation kept as blanks, a trailing comment kept), lines joined with "\n" and
// ending in one; nothing when the block holds no such line. A line edit: the YAML is not parsed.
std::optional<std::string> rewrite_connection_host(std::string_view text, std::string_view new_ip);

// How the configuration file is rewritten.
enum class RewriteMethod {
  kReplace,  // a temporary file beside it, synced and renamed over it: never seen half written
  kInPlace,  // the file itself overwritten and cut to length: it stays the same file
};

// How the file at `path` (a symbolic link followed) would be rewritten: kReplace only where a new file
// can take its place unnoticed (a regular file with one link, no extended attributes or ACLs, not a
// mount point of its own, in a directory the process may write, with an owner the process can give to
// a new file), else kInPlace. Error: the system's text when the process may not write the file
// ("Permission denied", "Read-only file system") or cannot reach it ("No such file or directory"),
// "Invalid argument" when it is no regular file. Blocking.
Result<RewriteMethod> rewrite_method(const std::filesystem::path& path);

// Replaces the file's contents the way rewrite_method says (in place after all when the rename is
// refused, as for a file mounted on its own). The file keeps its owner, permissions and other names.
// Error: the system's text; after a failed replace the original is untouched and no temporary file is
// left. Blocking.
Result<void> replace_file_contents(const std::filesystem::path& path, std::string_view text);

}  // namespace tavrin::config

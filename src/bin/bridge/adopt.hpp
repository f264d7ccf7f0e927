#pragma once
// Adopting a factory-fresh bridge module: find exactly one by a sweep, give it a static address
// through its web pages (through a temporary alias when it sits on a network the host is not on),
// wait for it at that address and point the configuration file's connection.host at it.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "bridge/discovery/temp_alias.hpp"
#include "commands.hpp"
#include "common/result.hpp"
#include "common/task.hpp"

namespace tavrin::bridge_tool {

// The range through which the found module is reached: `from` as typed, else "{ip}/24".
std::string adopt_search_range(const std::optional<std::string>& from, std::string_view ip);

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

// The adopt command. Errors: "invalid IP: {new_ip}", "no bridge found to adopt; narrow the search
// with --from", "{n} bridges found; use --from to pick one: {addresses}", the configuration error,
// "could not read {path}: {error}", "could not find `host:` under `connection:` in {path}", "could
// not write {path}: {error}" (these four also before the module is touched, which they then stop),
// the alias and web client errors. Stop signals go through `stop` (see bridge::discovery).
Task<Result<void>> adopt(std::optional<std::filesystem::path> config_path, Adopt request,
                         bridge::discovery::StopSignals& stop, std::ostream& out);

}  // namespace tavrin::bridge_tool

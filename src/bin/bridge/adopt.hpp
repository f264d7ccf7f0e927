#pragma once
// Adopting a factory-fresh bridge module: find exactly one by a sweep, give it a static address
// through its web pages (through a temporary alias when it sits on a network the host is not on),
// wait for it at that address and point the configuration file's connection.host at it.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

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

// Replaces the file's contents without a moment in which it is missing or half written: the text goes
// to a temporary file beside it with the original's permissions (and owner, where allowed), is synced
// and renamed over it. A symbolic link is followed, so the link stays. Error: the system's text; the
// original is then untouched and no temporary file is left.
Result<void> replace_file_contents(const std::filesystem::path& path, std::string_view text);

// The adopt command. Errors: "invalid IP: {new_ip}", "no bridge found to adopt; narrow the search
// with --from", "{n} bridges found; use --from to pick one: {addresses}", the alias and web client
// errors, the configuration error, "could not read {path}: {error}", "could not find `host:` under
// `connection:` in {path}", "could not write {path}: {error}".
Task<Result<void>> adopt(std::optional<std::filesystem::path> config_path, Adopt request, std::ostream& out);

}  // namespace tavrin::bridge_tool

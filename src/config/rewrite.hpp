#pragma once
// Rewriting the configuration file by a line edit, for the tools that change it (the bridge tool's
// adopt): the YAML is not parsed, so every other line, comment and blank stays as the operator wrote it.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "common/result.hpp"

namespace tavrin::config {

// The text with the first `host:` line of the top-level `connection:` block replaced by
// "host: {new_ip}" (indentation kept as blanks, a trailing comment kept), lines joined with "\n" and
// ending in one; nothing when the block holds no such line. A line edit: the YAML is not parsed.
std::optional<std::string> rewrite_connection_host(std::string_view text, std::string_view new_ip);

// Why a configuration text cannot take a new connection.host by the line edit.
enum class HostRewriteProblem {
  kNoHostLine,  // no `host:` line under `connection:`
  // The edit would change more than the host or break the file (a flow mapping, a value on the line
  // after the key, a key given twice, a text that is no YAML): the line must be rewritten by hand.
  kLayout,
};

// rewrite_connection_host, accepted only when the result parses as YAML and differs from the text's
// own reading in nothing but connection.host, which then reads as `new_ip`.
tl::expected<std::string, HostRewriteProblem> checked_host_rewrite(std::string_view text,
                                                                   std::string_view new_ip);

// How the configuration file is rewritten.
enum class RewriteMethod {
  kReplace,  // a temporary file beside it, synced and renamed over it: never seen half written
  kInPlace,  // the file itself overwritten and cut to length: it stays the same file
};

// How the file at `path` (a symbolic link followed) would be rewritten: kReplace only where a new file
// can take its place unnoticed (a regular file with one link, no extended attributes or ACLs, not a
// mount point of its own, in a directory the process may write and that is neither append-only nor
// immutable, so the new file can be both renamed and removed, with an owner the process can give to
// a new file), else kInPlace. Error: the system's text when the process may not write the file
// ("Permission denied", "Read-only file system", "Operation not permitted" for an append-only or
// immutable file) or cannot reach it ("No such file or directory"), "Invalid argument" when it is no
// regular file. Blocking.
Result<RewriteMethod> rewrite_method(const std::filesystem::path& path);

// A rewrite made ready so that putting it in place cannot fail for want of space or permission: the
// new file written and synced beside the old one (kReplace), or the file itself opened with the space
// for its new text reserved (kInPlace). commit() puts the text in place; a rewrite dropped or
// discarded uncommitted leaves the file as it was and no temporary file behind. Blocking calls.
class PreparedRewrite {
 public:
  // Errors: rewrite_method's, and the system's text when the new file cannot be written in full or
  // the space cannot be reserved ("No space left on device").
  static Result<PreparedRewrite> prepare(const std::filesystem::path& path, std::string text);

  PreparedRewrite(PreparedRewrite&& other) noexcept;
  PreparedRewrite& operator=(PreparedRewrite&&) = delete;
  ~PreparedRewrite();

  // Called right before commit(), so that the commit lands in the file the path names now and keeps
  // an edit made since the file was read: when the path names another file than the one prepared on
  // (an editor saved by renaming a new file over it, the path became a symbolic link) or that file
  // now calls for the other way of rewriting, the rewrite is prepared again on the file there; when
  // the file no longer holds `source`, the text the rewrite was prepared from, it takes
  // redo(current text) instead. A new file takes the owner, group and mode the file has now. Errors:
  // "it could not be read again ({e})", redo's error, "the file there cannot be written ({e})" for
  // another file at the path, the system's text when the new text cannot be made ready ("No space
  // left on device"); the file is then as it was and commit() must not be called.
  Result<void> rebase(std::string_view source,
                      const std::function<Result<std::string>(std::string_view current)>& redo);

  // Puts the text in place: renames the new file over the old one, or overwrites the file and cuts
  // it to length, restoring its bytes when that fails part-way. Writes nothing when the path no
  // longer leads to the file prepared on ("the path was given another file while it was written").
  // Error: the system's text; the file then holds its old text. Once only.
  Result<void> commit();

  // Removes the new file of an uncommitted kReplace rewrite; only async-signal-safe calls, so that a
  // process that is ending anyway leaves nothing behind.
  void discard() noexcept;

 private:
  PreparedRewrite() = default;
  void take_over(PreparedRewrite&& other) noexcept;
  Result<void> commit_in_place();
  Result<void> take_text(std::string text, std::string current);

  std::filesystem::path given_;  // the path as given
  std::filesystem::path path_;   // the file itself, a symbolic link resolved
  dev_t device_ = 0;             // the file prepared on
  ino_t inode_ = 0;
  std::string text_;
  std::string original_;   // kInPlace: the bytes to restore
  std::string temporary_;  // kReplace: the new file, until renamed or removed
  int temporary_fd_ = -1;  // kReplace: the new file, open until renamed
  int fd_ = -1;            // kInPlace: the file, opened for writing
  bool committed_ = false;
};

// Replaces the file's contents the way rewrite_method says (in place after all when the rename is
// refused, as for a file mounted on its own). The file keeps its owner, permissions and other names.
// Error: the system's text; after a failed replace the original is untouched and no temporary file is
// left. Blocking.
Result<void> replace_file_contents(const std::filesystem::path& path, std::string_view text);

}  // namespace tavrin::config

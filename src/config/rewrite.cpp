#include "config/rewrite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "common/white_space.hpp"

namespace tavrin::config {

namespace {

namespace fs = std::filesystem;

std::string system_error_text(int error) { return std::system_category().message(error); }

// The byte length of the line's leading white space.
std::size_t leading_white_space(std::string_view line) {
  const std::string_view trimmed = trim_white_space(line);
  if (trimmed.empty()) return line.size();
  return static_cast<std::size_t>(trimmed.data() - line.data());
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; gives the close's error, which for a written file can be the write's.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

Result<void> write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(system_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The temporary file's contents, owner and permissions, on disk. `kept_owner` false: the owner could
// not be given to it (the caller then writes in place instead).
Result<void> write_temporary(int fd, std::string_view text, const struct stat& original, bool& kept_owner) {
  kept_owner = ::fchown(fd, original.st_uid, original.st_gid) == 0;
  if (!kept_owner) return unexpected(system_error_text(errno));
  if (::fchmod(fd, original.st_mode & 07777) != 0) return unexpected(system_error_text(errno));
  if (auto written = write_all(fd, text); !written) return written;
  if (::fsync(fd) != 0) return unexpected(system_error_text(errno));
  return {};
}

bool in_group(gid_t group) {
  if (group == ::getegid()) return true;
  const int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  const int got = ::getgroups(n, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, group) != groups.begin() + got;
}

bool is_mount_point(const fs::path& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &info) != 0) return false;
  return (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// The file a path names, a symbolic link followed, with its status.
Result<std::pair<fs::path, struct stat>> target_of(const fs::path& given) {
  std::error_code ec;
  // Replacing a symbolic link by a file would cut the configuration off from where it really lives.
  fs::path path = given;
  if (fs::is_symlink(given, ec)) {
    path = fs::canonical(given, ec);
    if (ec) return unexpected(ec.message());
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return unexpected(system_error_text(errno));
  if (!S_ISREG(info.st_mode)) return unexpected(system_error_text(EINVAL));
  // Whatever way it is rewritten, the file itself must be ours to write: its mode, a read-only mount.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return unexpected(system_error_text(errno));
  return std::pair{path, info};
}

RewriteMethod method_for(const fs::path& path, const struct stat& info) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const bool owner_kept = ::geteuid() == 0 || (info.st_uid == ::geteuid() && in_group(info.st_gid));
  // A new file would lose the other names of the file, its ACLs and extended attributes, or could
  // not be renamed over a file mounted on its own.
  const bool replaceable = info.st_nlink == 1 && owner_kept &&
                           ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0 &&
                           ::listxattr(path.c_str(), nullptr, 0) <= 0 && !is_mount_point(path);
  return replaceable ? RewriteMethod::kReplace : RewriteMethod::kInPlace;
}

// Overwrites the file and cuts it to the new length: the file stays the same file, whatever else
// refers to it.
Result<void> write_in_place(const fs::path& path, std::string_view text) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return unexpected(system_error_text(errno));
  if (auto written = write_all(fd.get(), text); !written) return written;
  if (::ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0)
    return unexpected(system_error_text(errno));
  if (::fsync(fd.get()) != 0) return unexpected(system_error_text(errno));
  if (const int error = fd.close(); error != 0) return unexpected(system_error_text(error));
  return {};
}

// On a failure `retry_in_place` says whether the original was left untouched for a reason of where it
// lives (a mount point of its own) or whose it is (its owner cannot be given), so that writing it in
// place may still work.
Result<void> write_replacing(const fs::path& path, std::string_view text, const struct stat& original,
                             bool& retry_in_place) {
  retry_in_place = false;
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string temporary = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  Fd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return unexpected(system_error_text(errno));
  bool kept_owner = true;
  auto written = write_temporary(fd.get(), text, original, kept_owner);
  if (written) {
    if (const int error = fd.close(); error != 0) written = unexpected(system_error_text(error));
  }
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
    // A file mounted on its own cannot be renamed over.
    retry_in_place = errno == EBUSY || errno == EXDEV;
    written = unexpected(system_error_text(errno));
  }
  if (!written) {
    retry_in_place = retry_in_place || !kept_owner;
    ::unlink(temporary.c_str());
    return written;
  }
  // The rename itself survives a power loss only once the directory is on disk too.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

}  // namespace

std::optional<std::string> rewrite_connection_host(std::string_view text, std::string_view new_ip) {
  bool in_block = false;
  bool pending = true;
  std::string result;
  for (const std::string_view line : split_lines(text)) {
    const std::size_t indent = leading_white_space(line);
    const bool blank = indent == line.size();
    if (indent == 0 && !blank) in_block = line.starts_with("connection:");
    const std::string_view rest = line.substr(indent);
    if (in_block && pending && rest.starts_with("host:")) {
      pending = false;
      result.append(indent, ' ');
      result += "host: ";
      result += new_ip;
      const std::string_view after = rest.substr(5);
      if (const std::size_t hash = after.find('#'); hash != std::string_view::npos) {
        result += "  ";
        result += after.substr(hash);
      }
    } else {
      result += line;
    }
    result += '\n';
  }
  if (pending) return std::nullopt;
  return result;
}

Result<RewriteMethod> rewrite_method(const fs::path& path) {
  auto target = target_of(path);
  if (!target) return unexpected(target.error());
  return method_for(target->first, target->second);
}

Result<void> replace_file_contents(const fs::path& given, std::string_view text) {
  auto target = target_of(given);
  if (!target) return unexpected(target.error());
  const auto& [path, original] = *target;
  if (method_for(path, original) == RewriteMethod::kReplace) {
    bool retry_in_place = false;
    auto replaced = write_replacing(path, text, original, retry_in_place);
    if (replaced || !retry_in_place) return replaced;
  }
  return write_in_place(path, text);
}

}  // namespace tavrin::config

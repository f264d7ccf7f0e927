#include "config/rewrite.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "common/white_space.hpp"
#include "config/text_file.hpp"
#include "config/yaml_tree.hpp"

namespace tavrin::config {

namespace {

namespace fs = std::filesystem;

std::string system_error_text(int error) { return std::system_category().message(error); }

constexpr std::string_view kReplacedMeanwhile = "the path was given another file while it was written";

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
  int release() { return std::exchange(fd_, -1); }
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

// Whether the file system flags of what the path names hold any of `mask`; a file system without
// such flags has none set.
bool has_flags(const fs::path& path, int mask) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  int flags = 0;
  return fd.get() >= 0 && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & mask) != 0;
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
  // Such a file can be neither overwritten nor renamed over, even by root.
  if (has_flags(path, FS_APPEND_FL | FS_IMMUTABLE_FL)) return unexpected(system_error_text(EPERM));
  return std::pair{path, info};
}

RewriteMethod method_for(const fs::path& path, const struct stat& info) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // An append-only or immutable directory takes a new file but neither renames it nor removes it
  // again: the file would stay behind.
  if (has_flags(dir, FS_APPEND_FL | FS_IMMUTABLE_FL)) return RewriteMethod::kInPlace;
  const bool owner_kept = ::geteuid() == 0 || (info.st_uid == ::geteuid() && in_group(info.st_gid));
  // A new file would lose the other names of the file, its ACLs and extended attributes, or could
  // not be renamed over a file mounted on its own.
  const bool replaceable = info.st_nlink == 1 && owner_kept &&
                           ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0 &&
                           ::listxattr(path.c_str(), nullptr, 0) <= 0 && !is_mount_point(path);
  return replaceable ? RewriteMethod::kReplace : RewriteMethod::kInPlace;
}

Result<void> pwrite_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(system_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::string> read_all(int fd) {
  std::string text;
  char buffer[16 * 1024];
  while (true) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(system_error_text(errno));
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<void> overwrite(int fd, std::string_view text) {
  if (auto written = pwrite_all(fd, text); !written) return written;
  if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) return unexpected(system_error_text(errno));
  if (::fsync(fd) != 0) return unexpected(system_error_text(errno));
  return {};
}

// Compares two YAML trees, the node pair (host_a, host_b) excepted, where b must be the plain text
// `host`. Pairs already compared are not walked again: aliases may name one node many times.
class TreeComparison {
 public:
  TreeComparison(const YamlNode* host_a, const YamlNode* host_b, std::string_view host)
      : host_a_(host_a), host_b_(host_b), host_(host) {}

  bool same(const YamlNode& a, const YamlNode& b) {
    if (&a == host_a_ || &b == host_b_) {
      return &a == host_a_ && &b == host_b_ && b.is_plain() && b.tag.empty() && b.text == host_;
    }
    if (!seen_.insert({&a, &b}).second) return true;
    if (a.kind != b.kind || a.tag != b.tag) return false;
    if (a.is_scalar()) return a.style == b.style && a.text == b.text;
    if (a.items.size() != b.items.size() || a.entries.size() != b.entries.size()) return false;
    for (std::size_t i = 0; i < a.items.size(); ++i) {
      if (!same(*a.items[i], *b.items[i])) return false;
    }
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
      if (!same(*a.entries[i].first, *b.entries[i].first)) return false;
      if (!same(*a.entries[i].second, *b.entries[i].second)) return false;
    }
    return true;
  }

 private:
  const YamlNode* host_a_;
  const YamlNode* host_b_;
  std::string_view host_;
  std::set<std::pair<const YamlNode*, const YamlNode*>> seen_;
};

// The connection.host node the configuration reader takes from a document.
const YamlNode* host_node(const YamlNode& document) {
  const YamlNode* connection = document.find("connection");
  return connection != nullptr ? connection->find("host") : nullptr;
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

tl::expected<std::string, HostRewriteProblem> checked_host_rewrite(std::string_view text,
                                                                   std::string_view new_ip) {
  auto rewritten = rewrite_connection_host(text, new_ip);
  if (!rewritten) return tl::unexpected(HostRewriteProblem::kNoHostLine);
  const auto before = parse_yaml_stream(text);
  const auto after = parse_yaml_stream(*rewritten);
  const auto layout = tl::unexpected(HostRewriteProblem::kLayout);
  if (!before || !after || before->size() != 1 || after->size() != 1) return layout;
  const YamlNode* old_host = host_node(*before->front());
  const YamlNode* new_host = host_node(*after->front());
  if (old_host == nullptr || new_host == nullptr) return layout;
  TreeComparison comparison(old_host, new_host, new_ip);
  if (!comparison.same(*before->front(), *after->front())) return layout;
  return std::move(*rewritten);
}

Result<PreparedRewrite> PreparedRewrite::prepare(const fs::path& given, std::string text) {
  auto target = target_of(given);
  if (!target) return unexpected(target.error());
  const auto& [path, original] = *target;
  PreparedRewrite prepared;
  prepared.given_ = given;
  prepared.path_ = path;
  prepared.device_ = original.st_dev;
  prepared.inode_ = original.st_ino;
  prepared.text_ = std::move(text);
  if (method_for(path, original) == RewriteMethod::kReplace) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::string temporary = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    Fd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) return unexpected(system_error_text(errno));
    prepared.temporary_ = temporary;
    bool kept_owner = true;
    auto written = write_temporary(fd.get(), prepared.text_, original, kept_owner);
    if (written) {
      // Kept open: a rebase may write it again.
      prepared.temporary_fd_ = fd.release();
      return prepared;
    }
    prepared.discard();
    prepared.temporary_.clear();
    // A new file that cannot have the old one's owner must not take its place; the old file can
    // still be written where it is.
    if (kept_owner) return unexpected(written.error());
  }
  prepared.fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (prepared.fd_ < 0) return unexpected(system_error_text(errno));
  auto bytes = read_all(prepared.fd_);
  if (!bytes) return unexpected(bytes.error());
  prepared.original_ = std::move(*bytes);
  // Blocks past the end, the size unchanged: the overwrite then cannot run out of space half way.
  if (!prepared.text_.empty() &&
      ::fallocate(prepared.fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(prepared.text_.size())) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS) {
    return unexpected(system_error_text(errno));
  }
  return prepared;
}

PreparedRewrite::PreparedRewrite(PreparedRewrite&& other) noexcept
    : given_(std::move(other.given_)),
      path_(std::move(other.path_)),
      device_(other.device_),
      inode_(other.inode_),
      text_(std::move(other.text_)),
      original_(std::move(other.original_)),
      temporary_(std::exchange(other.temporary_, std::string())),
      temporary_fd_(std::exchange(other.temporary_fd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      committed_(other.committed_) {}

PreparedRewrite::~PreparedRewrite() {
  discard();
  if (fd_ >= 0) ::close(fd_);
  if (temporary_fd_ >= 0) ::close(temporary_fd_);
}

void PreparedRewrite::take_over(PreparedRewrite&& other) noexcept {
  discard();
  if (fd_ >= 0) ::close(fd_);
  if (temporary_fd_ >= 0) ::close(temporary_fd_);
  given_ = std::move(other.given_);
  path_ = std::move(other.path_);
  device_ = other.device_;
  inode_ = other.inode_;
  text_ = std::move(other.text_);
  original_ = std::move(other.original_);
  temporary_ = std::exchange(other.temporary_, std::string());
  temporary_fd_ = std::exchange(other.temporary_fd_, -1);
  fd_ = std::exchange(other.fd_, -1);
  committed_ = other.committed_;
}

void PreparedRewrite::discard() noexcept {
  if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

Result<void> PreparedRewrite::commit_in_place() {
  // The last look before writing: a file no longer at the path must not take the text.
  struct stat open_file {
  }, named{};
  if (::fstat(fd_, &open_file) != 0 || ::stat(given_.c_str(), &named) != 0 ||
      open_file.st_dev != named.st_dev || open_file.st_ino != named.st_ino) {
    return unexpected(std::string(kReplacedMeanwhile));
  }
  if (auto written = overwrite(fd_, text_); !written) {
    // Whatever got written goes: the old text takes no more space than it had.
    (void)overwrite(fd_, original_);
    return written;
  }
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return unexpected(system_error_text(errno));
  return {};
}

Result<void> PreparedRewrite::rebase(std::string_view source,
                                     const std::function<Result<std::string>(std::string_view)>& redo) {
  std::string basis(source);
  // Each round follows one change of the file the path names; more in a row than this is an
  // editor that keeps saving, and the rewrite is not worth racing it.
  for (int round = 0; round < 4; ++round) {
    auto target = target_of(given_);
    if (!target) return unexpected("it could not be read again (" + target.error() + ")");
    const auto& [path, info] = *target;
    auto current = read_text_file(path, AcceptedFiles::kRegular);
    if (!current) return unexpected("it could not be read again (" + current.error() + ")");
    const RewriteMethod method = fd_ >= 0 ? RewriteMethod::kInPlace : RewriteMethod::kReplace;
    struct stat open_file {};
    const bool same_file = path == path_ && info.st_dev == device_ && info.st_ino == inode_ &&
                           (fd_ < 0 || (::fstat(fd_, &open_file) == 0 && open_file.st_dev == info.st_dev &&
                                        open_file.st_ino == info.st_ino));
    if (same_file && method_for(path, info) == method) {
      if (*current != basis) {
        auto text = redo(*current);
        if (!text) return unexpected(text.error());
        if (auto taken = take_text(std::move(*text), std::move(*current)); !taken) return taken;
      }
      if (temporary_fd_ < 0) return {};
      // The new file takes the place of the file as it is now, whatever was changed on it meanwhile.
      if (::fchown(temporary_fd_, info.st_uid, info.st_gid) != 0 ||
          ::fchmod(temporary_fd_, info.st_mode & 07777) != 0) {
        return unexpected(system_error_text(errno));
      }
      return {};
    }
    // Another file is there now: the rewrite starts over on it, from the text it holds.
    std::string text = text_;
    if (*current != basis) {
      auto redone = redo(*current);
      if (!redone) return unexpected(redone.error());
      text = std::move(*redone);
    }
    auto fresh = prepare(given_, std::move(text));
    if (!fresh) return unexpected("the file there cannot be written (" + fresh.error() + ")");
    take_over(std::move(*fresh));
    basis = std::move(*current);
  }
  return unexpected(std::string("it kept changing while it was being written"));
}

Result<void> PreparedRewrite::take_text(std::string text, std::string current) {
  if (fd_ < 0) {
    const int fd = temporary_fd_;
    if (::ftruncate(fd, 0) != 0) return unexpected(system_error_text(errno));
    if (auto written = pwrite_all(fd, text); !written) return written;
    if (::fsync(fd) != 0) return unexpected(system_error_text(errno));
    text_ = std::move(text);
    return {};
  }
  if (!text.empty() && ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(text.size())) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS) {
    return unexpected(system_error_text(errno));
  }
  original_ = std::move(current);
  text_ = std::move(text);
  return {};
}

Result<void> PreparedRewrite::commit() {
  committed_ = true;
  if (fd_ >= 0) return commit_in_place();
  if (temporary_fd_ >= 0) ::close(std::exchange(temporary_fd_, -1));
  // The last look before the rename: the path must still lead to the file it replaces.
  if (auto target = target_of(given_); !target || target->first != path_) {
    ::unlink(temporary_.c_str());
    return unexpected(std::string(kReplacedMeanwhile));
  }
  if (::rename(temporary_.c_str(), path_.c_str()) == 0) {
    // The rename itself survives a power loss only once the directory is on disk too.
    const fs::path dir = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
    Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
    return {};
  }
  // Refused after all (a file mounted on its own, a directory that changed): write it where it is.
  const int error = errno;
  ::unlink(temporary_.c_str());
  fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd_ < 0) return unexpected(system_error_text(error));
  auto bytes = read_all(fd_);
  if (!bytes) return unexpected(bytes.error());
  original_ = std::move(*bytes);
  return commit_in_place();
}

Result<void> replace_file_contents(const fs::path& path, std::string_view text) {
  auto prepared = PreparedRewrite::prepare(path, std::string(text));
  if (!prepared) return unexpected(prepared.error());
  return prepared->commit();
}

}  // namespace tavrin::config

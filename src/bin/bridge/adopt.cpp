#include "adopt.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/admin/network.hpp"
#include "bridge/discovery/local_network.hpp"
#include "bridge/discovery/range.hpp"
#include "bridge/discovery/temp_alias.hpp"
#include "common/white_space.hpp"
#include "config/config_error.hpp"
#include "config/text_file.hpp"
#include "runtime/blocking.hpp"

namespace tavrin::bridge_tool {

namespace {

namespace fs = std::filesystem;
namespace discovery = bridge::discovery;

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

Task<Result<std::filesystem::path>> configuration_path(std::optional<fs::path> given) {
  if (given) co_return *given;
  auto loading =
      runtime::spawn_blocking([] { return config::load_config(std::nullopt, config::AcceptedFiles::kAny); });
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return unexpected(loaded.error().message());
  co_return loaded->path;
}

// The rewritten text of the configuration file, once it is known that the file can take it.
Task<Result<std::string>> prepare_rewrite(fs::path path, std::string new_ip) {
  const std::string shown = config::path_text(path);
  auto reading =
      runtime::spawn_blocking([path] { return config::read_text_file(path, config::AcceptedFiles::kAny); });
  auto text = co_await std::move(reading);
  if (!text) co_return unexpected(fmt::format("could not read {}: {}", shown, text.error()));
  auto rewritten = rewrite_connection_host(*text, new_ip);
  if (!rewritten) {
    co_return unexpected(fmt::format("could not find `host:` under `connection:` in {}", shown));
  }
  auto checking = runtime::spawn_blocking([path] { return rewrite_method(path); });
  auto method = co_await std::move(checking);
  if (!method) co_return unexpected(fmt::format("could not write {}: {}", shown, method.error()));
  co_return std::move(*rewritten);
}

// Points the configuration file at the module's new address; read afresh, as it may have changed
// while the module rebooted.
Task<Result<void>> rewrite_configuration(fs::path path, std::string new_ip, std::ostream& out) {
  auto preparing = prepare_rewrite(path, new_ip);
  auto rewritten = co_await std::move(preparing);
  if (!rewritten) co_return unexpected(rewritten.error());
  const std::string shown = config::path_text(path);
  auto writing =
      runtime::spawn_blocking([path, t = std::move(*rewritten)] { return replace_file_contents(path, t); });
  auto written = co_await std::move(writing);
  if (!written) co_return unexpected(fmt::format("could not write {}: {}", shown, written.error()));
  out << "updated connection.host in " << shown << " to " << new_ip << "\n";
  co_return Result<void>();
}

}  // namespace

std::string adopt_search_range(const std::optional<std::string>& from, std::string_view ip) {
  if (from) return *from;
  return fmt::format("{}/24", ip);
}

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

Task<Result<void>> adopt(std::optional<fs::path> config_path, Adopt request, discovery::StopSignals& stop,
                         std::ostream& out) {
  if (!bridge::admin::parse_ipv4(request.new_ip)) co_return unexpected("invalid IP: " + request.new_ip);

  std::vector<std::string> ranges;
  if (request.from) ranges.push_back(*request.from);
  auto sweeping = print_sweep(std::move(ranges), request.iface, stop, out);
  const auto bridges = co_await std::move(sweeping);
  if (bridges.empty())
    co_return unexpected(std::string("no bridge found to adopt; narrow the search with --from"));
  if (bridges.size() > 1) {
    std::string addresses;
    for (const auto& bridge : bridges) addresses += (addresses.empty() ? "" : ", ") + bridge.ip;
    co_return unexpected(
        fmt::format("{} bridges found; use --from to pick one: {}", bridges.size(), addresses));
  }
  const std::string ip = bridges.front().ip;
  out << "adopting " << ip << " -> " << request.new_ip << "\n";
  if (request.dry_run) {
    out << "(dry run: nothing was changed)\n";
    co_return Result<void>();
  }
  const auto address = discovery::parse_dotted_decimal(ip);
  if (!address) co_return unexpected("discovery reported an unparseable address: " + ip);

  // The module moves for good once it is written to: find out now whether the configuration can
  // follow it, and leave the module alone when it cannot.
  auto finding = configuration_path(std::move(config_path));
  auto path = co_await std::move(finding);
  if (!path) co_return unexpected(path.error());
  auto checking = prepare_rewrite(*path, request.new_ip);
  if (auto checked = co_await std::move(checking); !checked) co_return unexpected(checked.error());

  bridge::admin::BridgeAdmin admin;
  admin.host = ip;
  bridge::admin::StaticNetwork target;
  target.ip = request.new_ip;

  Result<void> written;
  if (discovery::network_containing(*address)) {
    auto writing = admin.write_static(std::move(target));
    written = co_await std::move(writing);
  } else {
    const auto candidates = discovery::up_interfaces(request.iface);
    auto interface = discovery::pick_alias_interface(
        candidates.empty() ? std::nullopt : std::optional<std::string>(candidates.front()));
    if (!interface) co_return unexpected(interface.error());
    const std::string range = adopt_search_range(request.from, ip);
    out << "holding a temporary alias on " << *interface << " to reach " << ip << "\n" << std::flush;
    auto write_through = [&admin, target = std::move(target)](const discovery::TempAlias&) mutable {
      return admin.write_static(std::move(target));
    };
    auto holding = discovery::with_temp_alias<void>(stop, range, *interface, std::move(write_through));
    written = co_await std::move(holding);
  }
  if (!written) co_return unexpected(written.error());

  out << "waiting for the module to come back at " << request.new_ip << "\n" << std::flush;
  bridge::admin::BridgeAdmin at_new_address = admin;
  at_new_address.host = request.new_ip;
  auto waiting = at_new_address.wait_until_answering();
  const bool answered = co_await std::move(waiting);
  if (answered) {
    out << "bridge is answering at " << request.new_ip << "\n";
  } else {
    out << "WARNING: " << request.new_ip << " did not answer within the reboot timeout\n";
  }
  auto rewriting = rewrite_configuration(std::move(*path), request.new_ip, out);
  co_return co_await std::move(rewriting);
}

}  // namespace tavrin::bridge_tool

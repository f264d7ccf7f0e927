#include "adopt.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>
#include <vector>

#include "bridge/admin/network.hpp"
#include "bridge/discovery/local_network.hpp"
#include "bridge/discovery/range.hpp"
#include "bridge/discovery/temp_alias.hpp"
#include "config/config_error.hpp"
#include "config/text_file.hpp"
#include "runtime/blocking.hpp"

namespace tavrin::bridge_tool {

namespace {

namespace fs = std::filesystem;
namespace discovery = bridge::discovery;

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

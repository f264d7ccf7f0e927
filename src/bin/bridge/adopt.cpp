#include "adopt.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/admin/network.hpp"
#include "bridge/discovery/local_network.hpp"
#include "bridge/discovery/range.hpp"
#include "bridge/discovery/temp_alias.hpp"
#include "common/ipv4.hpp"
#include "config/bridge_admin_settings.hpp"
#include "config/config_error.hpp"
#include "config/text_file.hpp"
#include "run_lock.hpp"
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

// The configuration file made ready to point at the new address before the module is touched: the
// new text computed and checked, and written beside the old file or its space reserved.
struct HostRewrite {
  config::PreparedRewrite prepared;
  std::string source;  // the text it was prepared from
};

std::string host_rewrite_problem(config::HostRewriteProblem problem, const std::string& shown) {
  if (problem == config::HostRewriteProblem::kNoHostLine) {
    return fmt::format("could not find `host:` under `connection:` in {}", shown);
  }
  return fmt::format(
      "could not rewrite connection.host in {} by changing its `host:` line alone; write it as one plain "
      "`host: <address>` line under `connection:` and run adopt again",
      shown);
}

Task<Result<std::shared_ptr<HostRewrite>>> prepare_rewrite(fs::path path, std::string new_ip) {
  const std::string shown = config::path_text(path);
  auto reading =
      runtime::spawn_blocking([path] { return config::read_text_file(path, config::AcceptedFiles::kAny); });
  auto text = co_await std::move(reading);
  if (!text) co_return unexpected(fmt::format("could not read {}: {}", shown, text.error()));
  auto rewritten = config::checked_host_rewrite(*text, new_ip);
  if (!rewritten) co_return unexpected(host_rewrite_problem(rewritten.error(), shown));
  auto preparing =
      runtime::spawn_blocking([path, t = std::move(*rewritten),
                               source = std::move(*text)]() mutable -> Result<std::shared_ptr<HostRewrite>> {
        auto prepared = config::PreparedRewrite::prepare(path, std::move(t));
        if (!prepared) return unexpected(prepared.error());
        return std::make_shared<HostRewrite>(HostRewrite{std::move(*prepared), std::move(source)});
      });
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return unexpected(fmt::format("could not write {}: {}", shown, prepared.error()));
  co_return std::move(*prepared);
}

// Puts the new host into the file, over the text it holds now: an edit made while the module was
// written to is kept, the `host:` edit made again on it with the same checks.
Result<void> commit_host(HostRewrite& rewrite, const fs::path& path, const std::string& new_ip) {
  const std::string shown = config::path_text(path);
  auto redo = [&](std::string_view current) -> Result<std::string> {
    auto rewritten = config::checked_host_rewrite(current, new_ip);
    if (rewritten) return std::move(*rewritten);
    if (rewritten.error() == config::HostRewriteProblem::kNoHostLine) {
      return unexpected(std::string("it has no `host:` line under `connection:` any more"));
    }
    return unexpected(std::string("its `host:` line can no longer be changed alone"));
  };
  if (auto rebased = rewrite.prepared.rebase(rewrite.source, redo); !rebased) {
    return unexpected(
        fmt::format("{} changed while the module was written to, and {}; the module holds {} and "
                    "the file was not changed",
                    shown, rebased.error(), new_ip));
  }
  if (auto committed = rewrite.prepared.commit(); !committed) {
    return unexpected(fmt::format("could not write {}: {} (the module already holds {})", shown,
                                  committed.error(), new_ip));
  }
  return {};
}

// Whether the address is one of the host's own: a module given it would be unreachable, and the
// configuration would point the daemon at the host.
bool is_local_address(std::uint32_t address) {
  if (discovery::network_of(address, 8) == 0x7F000000u) return true;
  for (const auto& network : discovery::local_networks()) {
    if (network.address == address) return true;
  }
  return false;
}

// What must finish once begun: the module takes the new settings (shown when read back), the file follows at
// once, and the module reboots onto them. A stop signal meanwhile waits until all three are done.
Task<Result<void>> move_module(const bridge::admin::BridgeAdmin& admin, bridge::admin::StaticWrite write,
                               std::shared_ptr<HostRewrite> rewrite, fs::path path, std::string new_ip,
                               discovery::StopSignals& stop, std::ostream& out) {
  stop.shield();
  struct Unshield {
    discovery::StopSignals& stop;
    ~Unshield() { stop.unshield(); }
  } unshield{stop};
  auto submitting = admin.submit_system_form(std::move(write));
  if (auto submitted = co_await std::move(submitting); !submitted) co_return submitted;
  auto committing =
      runtime::spawn_blocking([rewrite, path, new_ip] { return commit_host(*rewrite, path, new_ip); });
  auto committed = co_await std::move(committing);
  // A file that was not put in place goes now: a stop from here on ends the process at once.
  rewrite->prepared.discard();
  stop.on_stop({});
  if (!committed) co_return unexpected(committed.error());
  out << "updated connection.host in " << config::path_text(path) << " to " << new_ip << "\n" << std::flush;
  auto rebooting = admin.reboot();
  co_return co_await std::move(rebooting);
}

// The line that follows the result when the gateway the module keeps lies outside its new subnet: the
// move is the operator's choice, the gateway is theirs to give.
std::optional<std::string> kept_gateway_note(const bridge::admin::BridgeNetwork& kept,
                                             std::uint32_t new_address, const std::string& new_ip) {
  const auto gateway = parse_dotted_quad(kept.gateway, LeadingZeros::kAccepted);
  const auto netmask = parse_dotted_quad(kept.netmask, LeadingZeros::kAccepted);
  if (!gateway || *gateway == 0 || !netmask) return std::nullopt;
  const auto prefix = usable_prefix(*netmask);
  if (!prefix) return std::nullopt;
  const Subnet subnet = Subnet::of(new_address, *prefix);
  if (subnet.contains(*gateway)) return std::nullopt;
  return fmt::format(
      "note: the module keeps gateway {}, outside {}; set gateway and netmask with `bridge set-ip {} "
      "<GATEWAY> <NETMASK>`\n",
      kept.gateway, subnet.text(), new_ip);
}

}  // namespace

std::string adopt_search_range(const std::optional<std::string>& from, std::string_view ip) {
  if (from) return *from;
  return fmt::format("{}/24", ip);
}

Task<Result<void>> adopt(std::optional<fs::path> config_path, Adopt request, discovery::StopSignals& stop,
                         std::ostream& out) {
  const auto new_address = parse_dotted_quad(request.new_ip);
  if (!new_address) co_return unexpected("invalid IP: " + request.new_ip);
  if (is_local_address(*new_address)) {
    co_return unexpected(
        fmt::format("{} is an address of this host; give the module a free one", request.new_ip));
  }
  // What the address alone tells is refused before the sweep; its subnet only once the module's
  // netmask is read.
  bridge::admin::StaticNetwork wanted;
  wanted.ip = request.new_ip;
  if (auto usable = bridge::admin::check_static_network(wanted); !usable)
    co_return unexpected(usable.error());
  auto locking = take_run_lock(out);
  const auto lock = co_await std::move(locking);
  if (!lock) co_return unexpected(lock.error());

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
  const auto address = parse_dotted_quad(ip);
  if (!address) co_return unexpected("discovery reported an unparseable address: " + ip);

  // The module moves for good once it takes the new address: the configuration must be able to
  // follow it before it is asked to.
  auto finding = configuration_path(std::move(config_path));
  auto path = co_await std::move(finding);
  if (!path) co_return unexpected(path.error());
  // A stop while the new file is being written waits until it can be removed again.
  stop.hold();
  auto preparing = prepare_rewrite(*path, request.new_ip);
  auto prepared = co_await std::move(preparing);
  if (prepared) stop.on_stop([rewrite = *prepared] { rewrite->prepared.discard(); });
  co_await stop.release();
  if (!prepared) co_return unexpected(prepared.error());
  auto rewrite = std::move(*prepared);

  bridge::admin::BridgeAdmin admin;
  admin.host = ip;
  admin.password = config::kFactoryDefaultPassword;
  bridge::admin::StaticNetwork target;
  target.ip = request.new_ip;
  std::optional<bridge::admin::BridgeNetwork> kept;
  auto write = [&, rewrite, path = *path, target]() mutable -> Task<Result<void>> {
    auto preparing_write = admin.prepare_static_write(std::move(target));
    auto prepared_write = co_await std::move(preparing_write);
    if (!prepared_write) co_return unexpected(prepared_write.error());
    kept = prepared_write->expected;
    auto moving = move_module(admin, std::move(*prepared_write), rewrite, path, request.new_ip, stop, out);
    co_return co_await std::move(moving);
  };

  Result<void> written;
  if (discovery::network_containing(*address)) {
    auto writing = discovery::with_stop_held<void>(stop, std::move(write));
    written = co_await std::move(writing);
  } else {
    const auto candidates = discovery::up_interfaces(request.iface);
    auto interface = discovery::pick_alias_interface(
        candidates.empty() ? std::nullopt : std::optional<std::string>(candidates.front()));
    if (!interface) co_return unexpected(interface.error());
    const std::string range = adopt_search_range(request.from, ip);
    out << "holding a temporary alias on " << *interface << " to reach " << ip << "\n" << std::flush;
    auto write_through = [&write](const discovery::TempAlias&) { return write(); };
    auto holding =
        discovery::with_temp_alias<void>(stop, range, *interface, *address, std::move(write_through));
    written = co_await std::move(holding);
  }
  stop.on_stop({});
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
  if (kept) {
    if (const auto note = kept_gateway_note(*kept, *new_address, request.new_ip)) out << *note;
  }
  co_return Result<void>();
}

}  // namespace tavrin::bridge_tool

/*
 * Runs the bridge tool's parsed command. Discover and adopt catch the stop signals for as long as
 * they run: discover sweeps under the run lock, and adopt is handed over whole, since its own
 * errors include take_run_lock's. Every other command loads the configuration, builds one web
 * client from it and reads, checks, writes or reboots the module through it. Text read from the
 * module passes through shown before it is printed.
 */
#include "commands.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "adopt.hpp"
#include "common/ipv4.hpp"
#include "run_lock.hpp"

namespace tavrin::bridge_tool {

namespace {

using bridge::admin::BridgeAdmin;
using bridge::admin::BridgeNetwork;
using bridge::admin::StaticNetwork;

std::string_view mode_text(const BridgeNetwork& network) { return network.dhcp ? "dhcp" : "static"; }

// A value from the module's page as one line of text: control characters (an escape sequence, a line
// feed) are written as escapes, never sent to the terminal as they are.
std::string shown(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Cast to unsigned so bytes from 0x80 up compare as 128 to 255, not as negative values that
    // would fall into the control test below.
    const auto c = static_cast<unsigned char>(value[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:02X}}}", c);
    } else if (c == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(value[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, the C1 controls, some of which terminals obey too.
      out += fmt::format("\\u{{{:02X}}}", static_cast<unsigned char>(value[++i]));
    } else {
      // Every other byte is copied unchanged, the continuation bytes of UTF-8 sequences included.
      // So 0xC2 0xA0 passes through, while 0xC2 0x9B is escaped above.
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Reached only from run_bridge, after Discover and Adopt have been taken there. The configuration
// is loaded with any kind of file accepted, and it must load before any command touches the
// module.
Task<Result<void>> run_configured(std::optional<std::filesystem::path> path, BridgeCommand command,
                                  std::ostream& out) {
  auto loaded = config::load_config(path, config::AcceptedFiles::kAny);
  if (!loaded) co_return unexpected(loaded.error().message());
  const BridgeAdmin admin = admin_from_config(*loaded);
  if (std::holds_alternative<Show>(command)) {
    auto running = show(admin, out);
    co_return co_await std::move(running);
  }
  if (std::holds_alternative<Apply>(command)) {
    auto running = apply(admin, *loaded, out);
    co_return co_await std::move(running);
  }
  if (auto* set = std::get_if<SetIp>(&command)) {
    auto running = set_ip(admin, std::move(*set), out);
    co_return co_await std::move(running);
  }
  // Reset is the only alternative left at this point.
  auto running = reset(admin, out);
  co_return co_await std::move(running);
}

}  // namespace

// Copies only the host, the password and the web port. The gateway and netmask stay in the
// configuration for apply to read.
BridgeAdmin admin_from_config(const config::Config& config) {
  BridgeAdmin admin;
  admin.host = config.file.connection.host;
  admin.password = config.bridge_admin.password;
  admin.web_port = config.bridge_admin.web_port;
  return admin;
}

Task<Result<void>> show(const BridgeAdmin& admin, std::ostream& out) {
  auto reading = admin.read_network();
  auto network = co_await std::move(reading);
  if (!network) co_return unexpected(network.error());
  // Each field comes from the module's page, so each goes through shown. Only the mode is this
  // program's own text.
  out << "device name : " << shown(network->device_name) << "\n"
      << "mode        : " << mode_text(*network) << "\n"
      << "ip          : " << shown(network->ip) << "\n"
      << "gateway     : " << shown(network->gateway) << "\n"
      << "netmask     : " << shown(network->netmask) << "\n";
  co_return Result<void>();
}

Task<Result<void>> apply(const BridgeAdmin& admin, const config::Config& config, std::ostream& out) {
  StaticNetwork target;
  target.ip = config.file.connection.host;
  target.gateway = config.bridge_admin.gateway;
  target.netmask = config.bridge_admin.netmask;
  auto ensuring = admin.ensure_static_ip(std::move(target));
  auto outcome = co_await std::move(ensuring);
  if (!outcome) {
    out << "bridge unreachable: " << outcome.error() << "\n";
  } else if (const auto* verified = outcome->as_verified()) {
    const auto& n = verified->network;
    out << fmt::format("already correct: static {} gw {} mask {}\n", n.ip, n.gateway, n.netmask);
  } else if (const auto* updated = outcome->as_updated()) {
    out << fmt::format("rewritten: was {} {}, now static {}\n", mode_text(updated->before),
                       updated->before.ip, updated->written.ip);
  }
  co_return Result<void>();
}

Task<Result<void>> set_ip(const BridgeAdmin& admin, SetIp command, std::ostream& out) {
  // Only the new address is checked. An absent gateway or netmask is passed on empty, and
  // write_static decides what it means.
  if (!parse_dotted_quad(command.ip)) co_return unexpected("invalid IP: " + command.ip);
  StaticNetwork target;
  target.ip = command.ip;
  target.gateway = command.gateway;
  target.netmask = command.netmask;
  auto writing = admin.write_static(std::move(target));
  auto written = co_await std::move(writing);
  if (!written) co_return unexpected(written.error());
  // Flushed so the line shows before the silence of the reboot wait.
  out << "wrote static " << command.ip << " and rebooted the bridge\n" << std::flush;
  auto waiting = admin.wait_until_answering();
  const bool answered = co_await std::move(waiting);
  // A module that stays silent past the timeout is still a success. Only the write and the reboot
  // request can fail the command.
  out << (answered ? "bridge is answering again\n" : "bridge did not answer within the reboot timeout\n");
  co_return Result<void>();
}

Task<Result<void>> reset(const BridgeAdmin& admin, std::ostream& out) {
  auto rebooting = admin.reboot();
  auto rebooted = co_await std::move(rebooting);
  if (!rebooted) co_return unexpected(rebooted.error());
  out << "reboot requested\n";
  co_return Result<void>();
}

// Skipped ranges come first with their reasons, then one line per bridge; a bridge with no known
// MAC shows "unknown".
void print_report(const bridge::discovery::SweepReport& report, std::ostream& out) {
  for (const auto& skipped : report.skipped)
    out << "  skipped " << skipped.range << ": " << skipped.reason << "\n";
  for (const auto& bridge : report.bridges) {
    out << "  " << bridge.ip << " [" << bridge.mac.value_or("unknown") << "] " << bridge.signature
        << (bridge.via ? " via " + *bridge.via : std::string()) << "\n";
  }
  if (report.bridges.empty()) out << "no bridges found\n";
}

Task<std::vector<bridge::discovery::DiscoveredBridge>> print_sweep(std::vector<std::string> ranges,
                                                                   std::optional<std::string> iface,
                                                                   bridge::discovery::StopSignals& stop,
                                                                   std::ostream& out) {
  // Shown before the sweep's seconds of silence.
  out << "sweeping for bridges (port 80 only; 4001 is never probed)...\n" << std::flush;
  auto sweeping = bridge::discovery::sweep(std::move(ranges), std::move(iface), stop);
  auto report = co_await std::move(sweeping);
  print_report(report, out);
  out.flush();
  // Moved out of the report, which is not used again.
  co_return std::move(report.bridges);
}

Task<Result<void>> run_bridge(Cli cli, std::ostream& out) {
  if (auto* discover = std::get_if<Discover>(&cli.command)) {
    // The signals are caught from before the lock wait, so they cover the whole run, the wait for
    // another run included.
    bridge::discovery::StopSignals stop(co_await asio::this_coro::executor);
    auto locking = take_run_lock(out);
    // The lock stays held until this coroutine returns, so the whole sweep runs under it.
    const auto lock = co_await std::move(locking);
    if (!lock) co_return unexpected(lock.error());
    auto sweeping = print_sweep(std::move(discover->ranges), std::move(discover->iface), stop, out);
    co_await std::move(sweeping);
    co_return Result<void>();
  }
  if (auto* adopting = std::get_if<Adopt>(&cli.command)) {
    bridge::discovery::StopSignals stop(co_await asio::this_coro::executor);
    // No lock is taken here: adopt takes it itself.
    auto running = adopt(std::move(cli.config), std::move(*adopting), stop, out);
    co_return co_await std::move(running);
  }
  auto running = run_configured(std::move(cli.config), std::move(cli.command), out);
  co_return co_await std::move(running);
}

}  // namespace tavrin::bridge_tool

#include "bridge/admin/network.hpp"

#include <fmt/format.h>

#include "bridge/admin/bridge_admin.hpp"
#include "common/text.hpp"
#include "logging/log.hpp"

namespace tavrin::bridge::admin {

namespace {

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? text.npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

Result<void> check_address(std::string_view name, const std::string& value) {
  if (parse_ipv4(value)) return {};
  return unexpected(fmt::format("invalid {}: {}", name, quoted(value)));
}

Task<Result<BridgeNetwork>> do_read_network(BridgeAdmin admin) {
  auto logged_in = co_await admin.login();
  if (!logged_in) co_return unexpected(logged_in.error());
  auto form = co_await admin.read_system_form();
  if (!form) co_return unexpected(form.error());
  co_return network_from_form(*form);
}

Task<Result<void>> do_write_static(BridgeAdmin admin, StaticNetwork desired) {
  if (auto ok = check_address("ip", desired.ip); !ok) co_return ok;
  if (desired.gateway) {
    if (auto ok = check_address("gateway", *desired.gateway); !ok) co_return ok;
  }
  if (desired.netmask) {
    if (auto ok = check_address("netmask", *desired.netmask); !ok) co_return ok;
  }
  auto logged_in = co_await admin.login();
  if (!logged_in) co_return logged_in;
  auto form = co_await admin.read_system_form();
  if (!form) co_return unexpected(form.error());
  if (auto ok = set_form_field(*form, "fsipmd", "1"); !ok) co_return ok;
  if (auto ok = set_octet_fields(*form, "ftip", desired.ip); !ok) co_return ok;
  if (desired.gateway) {
    if (auto ok = set_octet_fields(*form, "ftgw", *desired.gateway); !ok) co_return ok;
  }
  if (desired.netmask) {
    if (auto ok = set_octet_fields(*form, "ftsm", *desired.netmask); !ok) co_return ok;
  }
  std::vector<std::string> parts = encode_form_pairs(*form);
  push_form_part(parts, apply_button_pair());
  std::string method = "POST", path = "/system.html";
  std::optional<std::string> body = join(parts, "&");
  auto submitted = co_await admin.request(std::move(method), std::move(path), std::move(body));
  if (!submitted) co_return unexpected(submitted.error());
  co_return co_await admin.reboot();
}

Task<Result<StaticIpOutcome>> do_ensure_static_ip(BridgeAdmin admin, StaticNetwork desired) {
  auto current = co_await admin.read_network();
  if (!current) co_return unexpected(current.error());
  const std::vector<std::string> changes = network_changes(*current, desired);
  if (changes.empty()) {
    StaticIpOutcome verified{StaticIpOutcome::Verified{std::move(*current)}};
    co_return verified;
  }
  logging::info(kTarget, "bridge network needs {}; rewriting and rebooting", join(changes, ", "));
  StaticNetwork to_write = desired;
  auto written = co_await admin.write_static(std::move(to_write));
  if (!written) co_return unexpected(written.error());
  if (!co_await admin.wait_until_answering()) {
    logging::warn(kTarget, "bridge did not answer again within the reboot timeout");
  }
  StaticIpOutcome updated{StaticIpOutcome::Updated{std::move(*current), std::move(desired)}};
  co_return updated;
}

}  // namespace

std::vector<std::string> network_changes(const BridgeNetwork& current, const StaticNetwork& desired) {
  std::vector<std::string> changes;
  if (current.dhcp) changes.push_back("mode dhcp -> static");
  if (current.ip != desired.ip) changes.push_back(fmt::format("ip {} -> {}", current.ip, desired.ip));
  if (desired.gateway && current.gateway != *desired.gateway) {
    changes.push_back(fmt::format("gateway {} -> {}", current.gateway, *desired.gateway));
  }
  if (desired.netmask && current.netmask != *desired.netmask) {
    changes.push_back(fmt::format("netmask {} -> {}", current.netmask, *desired.netmask));
  }
  return changes;
}

bool parse_ipv4(std::string_view text) {
  const auto parts = split_dots(text);
  if (parts.size() != 4) return false;
  for (std::string_view part : parts) {
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
  }
  return true;
}

void push_octet_field(const Form& form, std::string_view prefix, int n, std::vector<std::string>& parts) {
  parts.push_back(form_field(form, fmt::format("{}{}", prefix, n)).value_or(""));
}

std::string read_dotted_quad(const Form& form, std::string_view prefix) {
  std::vector<std::string> octets;
  for (int n = 1; n <= 4; ++n) push_octet_field(form, prefix, n, octets);
  return join(octets, ".");
}

Result<void> set_octet_fields(Form& form, std::string_view prefix, std::string_view address) {
  int n = 0;
  for (std::string_view part : split_dots(address)) {
    if (auto ok = set_form_field(form, fmt::format("{}{}", prefix, ++n), std::string(part)); !ok) return ok;
  }
  return {};
}

BridgeNetwork network_from_form(const Form& form) {
  BridgeNetwork net;
  net.device_name = form_field(form, "ftdvname").value_or("");
  net.dhcp = form_field(form, "fsipmd") == std::optional<std::string>("0");
  net.ip = read_dotted_quad(form, "ftip");
  net.gateway = read_dotted_quad(form, "ftgw");
  net.netmask = read_dotted_quad(form, "ftsm");
  return net;
}

Task<Result<BridgeNetwork>> BridgeAdmin::read_network() const { return do_read_network(*this); }

Task<Result<void>> BridgeAdmin::write_static(StaticNetwork desired) const {
  return do_write_static(*this, std::move(desired));
}

Task<Result<StaticIpOutcome>> BridgeAdmin::ensure_static_ip(StaticNetwork desired) const {
  return do_ensure_static_ip(*this, std::move(desired));
}

}  // namespace tavrin::bridge::admin

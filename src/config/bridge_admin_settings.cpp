#include "config/bridge_admin_settings.hpp"

#include <algorithm>

namespace tavrin::config {

BridgeAdminSettings BridgeAdminSettings::resolve(const BridgeAdminConfig& section) {
  BridgeAdminSettings settings;
  settings.enabled = section.enabled;
  if (section.password) settings.password = *section.password;
  if (section.webPort) settings.web_port = *section.webPort;
  settings.ensure_static_ip = section.ensureStaticIp;
  settings.gateway = section.gateway;
  settings.netmask = section.netmask;
  settings.reset_on_refused = section.resetOnRefused;
  // A run of no refusals would reboot the module at the first refused connect anyway.
  if (section.refusalsBeforeReset)
    settings.refusals_before_reset = std::max<std::uint32_t>(*section.refusalsBeforeReset, 1);
  return settings;
}

}  // namespace tavrin::config

#pragma once
// The difference between the running configuration and a newly loaded one, sorted into what the
// configuration-change handler can apply in place (hot) and what needs a new generation of the lock
// service (restart). The texts are also what the handler logs, so no secret ever appears in them.

#include <string>
#include <vector>

#include "config/config.hpp"

namespace tavrin::config {

struct ConfigDiff {
  std::vector<std::string> hot;      // applied without a restart
  std::vector<std::string> restart;  // need a new generation

  bool operator==(const ConfigDiff&) const = default;
};

// Compares `old_config` (the running one) with `new_config` after applying the defaults of absent
// keys, so a key that goes from absent to its default gives no entry. Each entry reads
// "{key}: {old} -> {new}", except "bridgeAdmin.password: changed", which never shows a password.
// Pure apart from the existence test that picks the default machine-configuration file.
ConfigDiff diff_config(const Config& old_config, const Config& new_config);

}  // namespace tavrin::config

#pragma once
// The difference between the running configuration and a newly loaded one, sorted into what the
// configuration-change handler can apply in place (hot) and what needs a new generation of the lock
// service (restart). The texts are also what the handler logs, so no secret ever appears in them.

#include <cstdint>
#include <string>
#include <string_view>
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

// One comparison per kind of value: when the two differ, appends "{key}: {old} -> {new}" to `out`.
void diff_u32(std::vector<std::string>& out, std::string_view key, std::uint32_t old_value,
              std::uint32_t new_value);
void diff_u16(std::vector<std::string>& out, std::string_view key, std::uint16_t old_value,
              std::uint16_t new_value);
// A millisecond count, shown without a unit.
void diff_millis(std::vector<std::string>& out, std::string_view key, std::uint64_t old_value,
                 std::uint64_t new_value);
void diff_bool(std::vector<std::string>& out, std::string_view key, bool old_value, bool new_value);
void diff_string(std::vector<std::string>& out, std::string_view key, const std::string& old_value,
                 const std::string& new_value);
void diff_str(std::vector<std::string>& out, std::string_view key, std::string_view old_value,
              std::string_view new_value);

}  // namespace tavrin::config

#pragma once
// The settings summary: a short text that tells an operator what the running system will do. The
// daemon logs it when each generation starts and `tavrin-config` prints it, so both show the same text.

#include <string>

#include "config/config.hpp"

namespace tavrin::config {

// The summary of a resolved configuration, one setting per line, without a final line break. Pure.
std::string summary(const Config& config);

}  // namespace tavrin::config

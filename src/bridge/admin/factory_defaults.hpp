#pragma once
// The bridge module's web settings as it leaves the factory. A leaf of its own, so that the
// configuration can fill absent keys with them without depending on the web client.

#include <cstdint>
#include <string_view>

namespace tavrin::bridge::admin {

// Fixed when the system is built.
inline constexpr std::string_view kFactoryDefaultPassword = TAVRIN_DEFAULT_WEB_PASSWORD;
inline constexpr std::uint16_t kDefaultWebPort = 80;

}  // namespace tavrin::bridge::admin

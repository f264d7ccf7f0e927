/*
 * Builds the effective presence settings from the optional configuration section: each key that is
 * present overrides its default, and each absent key keeps it.
 */
#include "config/presence_settings.hpp"

namespace tavrin::config {

PresenceSettings PresenceSettings::resolve(const std::optional<PresenceConfigFile>& section) {
  PresenceSettings settings;
  // A missing section gives every default unchanged.
  if (!section) return settings;
  if (section->topic) settings.topic = *section->topic;
  if (section->connectedPayload) settings.connectedPayload = *section->connectedPayload;
  if (section->disconnectedPayload) settings.disconnectedPayload = *section->disconnectedPayload;
  if (section->heartbeatInterval) {
    // Far beyond any sensible interval, but keep the conversion from overflowing the duration.
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
    // Capping at the largest count milliseconds can hold keeps the cast to its signed rep from
    // wrapping negative; for example, 2^64−1 becomes milliseconds::max().
    settings.heartbeatInterval = std::chrono::milliseconds(
        static_cast<std::chrono::milliseconds::rep>(std::min(*section->heartbeatInterval, kMax)));
  }
  if (section->enabled) settings.enabled = *section->enabled;
  if (section->retain) settings.retain = *section->retain;
  return settings;
}

}  // namespace tavrin::config

#pragma once
// One port-80 probe of a host and the page signatures that mark a ZLG bridge module. The probe never
// touches the module's data port and never reports an error: anything but a recognised page is
// "no module".

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/task.hpp"

namespace tavrin::bridge::discovery {

// Tried in this order; the first one the reply contains wins.
inline constexpr std::array<std::string_view, 4> kSignatures{"Zlgmcu Corporation", "micro-OS II",
                                                             "Export Configuration", "Export1 Configuration"};

struct ProbeSettings {
  std::uint16_t port = 80;
  // Connect, request and reply together.
  std::chrono::milliseconds limit{900};
  // A module's page is a few KiB; a peer that sends more than this is no module, and 64 probes in
  // flight stay within 64 times this much memory.
  std::size_t max_reply_bytes = 64 * 1024;
};

struct ProbeMatch {
  std::uint32_t address = 0;
  std::string_view signature;  // one of kSignatures

  bool operator==(const ProbeMatch&) const = default;
};

// The first signature that the reply contains, ASCII letters compared without case; the reply's
// bytes are taken one byte per character.
std::optional<std::string_view> match_signature(std::string_view reply);

// GET / over HTTP/1.0 and the whole reply up to the peer's close, within the time limit. Nothing
// when the connect fails, the exchange fails, the time runs out (also after a complete page on a
// connection the peer keeps open), the reply exceeds the byte bound or holds no signature.
Task<std::optional<ProbeMatch>> probe_host(std::uint32_t address, ProbeSettings settings = {});

}  // namespace tavrin::bridge::discovery

// The discovery range parser on any text: a range that parses expands to at most the bounded number
// of hosts, or is refused as too large.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge/discovery/range.hpp"
#include "common/ipv4.hpp"

using namespace tavrin::bridge::discovery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_range(text);
  if (const auto hosts = expand_range(text); hosts && hosts->size() > kMaxRangeHosts) std::abort();
  if (const auto address = tavrin::parse_dotted_quad(text)) {
    if (tavrin::ipv4_text(*address) != text) std::abort();
  }
  return 0;
}

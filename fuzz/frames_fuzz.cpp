// The board frame finders and the status decoder on bytes from the module: the first byte picks the
// family, the rest is a receive buffer taken apart frame by frame as the link task does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/protocol.hpp"

using namespace tavrin::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const BoardProtocol family = data[0] & 1 ? BoardProtocol::ncu6l : BoardProtocol::ncu16l;
  std::span<const std::uint8_t> rx(data + 1, size - 1);
  while (!rx.empty()) {
    const auto found = find_frame(family, rx);
    if (!found) break;
    // The frame ends inside the buffer, is the bytes just before its end, and taking it makes progress.
    if (found->end == 0 || found->end > rx.size() || found->bytes.size() > found->end) std::abort();
    if (!std::equal(found->bytes.begin(), found->bytes.end(),
                    rx.begin() + (found->end - found->bytes.size()))) {
      std::abort();
    }
    (void)parse_status(family, found->bytes);
    rx = rx.subspan(found->end);
  }
  (void)parse_status(family, std::span<const std::uint8_t>(data + 1, size - 1));
  return 0;
}

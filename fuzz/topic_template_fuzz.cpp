// The topic template parser on any template text, with the filter, the expansion and the matcher
// run on what it made: a received topic (the rest of the input) never yields a board or lock out of
// range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mqtt/client/topic_template.hpp"

using namespace tavrin::mqtt::client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::size_t split = std::min<std::size_t>(data[0], size - 1);
  const TopicTemplate t = TopicTemplate::parse(all.substr(1, split));
  const std::string_view received = all.substr(1 + split);
  (void)t.filter();
  if (const auto m = t.matches(received)) {
    if (m->board > 15 || m->lock < 1 || m->lock > 16) std::abort();
  }
  TopicParams params;
  params.service_id = "svc";
  params.board = static_cast<std::uint8_t>(data[0] % 16);
  params.lock = static_cast<std::uint8_t>(1 + data[0] % 16);
  (void)t.matches(t.expand(params));
  (void)t.expand(TopicParams{});
  return 0;
}

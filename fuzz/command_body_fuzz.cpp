// The command-body parser and the whole command parser on any payload. The first byte picks how much
// of the rest is the topic, so topics that nearly match the template are explored too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mqtt/client/command.hpp"
#include "mqtt/client/topic_template.hpp"

using namespace tavrin::mqtt::client;

namespace {

const TopicSet& topics() {
  static const TopicSet set = [] {
    TopicSet s;
    s.lock_command = TopicTemplate::parse("tavrin/{boardId}/lock/{lockNumber}/command");
    s.service_id = "fuzz";
    return s;
  }();
  return set;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  (void)parse_command_body(all);
  if (size == 0) return 0;
  const std::size_t split = std::min<std::size_t>(data[0], size - 1);
  const std::string_view topic = all.substr(1, split);
  const std::string_view payload = all.substr(1 + split);
  if (const auto command = parse_lock_command(topics(), topic, payload)) {
    if (command->board > 15 || command->lock < 1 || command->lock > 16) std::abort();
  }
  (void)parse_lock_command(topics(), "tavrin/3/lock/7/command", payload);
  return 0;
}

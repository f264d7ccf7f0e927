/*
 * Computes the byte sizes of MQTT 3.1.1 CONNECT, PUBLISH and SUBSCRIBE packets from the lengths of
 * their parts, without building the packets. Each public function adds up its variable header and
 * payload and passes that remaining length to packet_size. The topic helpers measure a template
 * segment by segment through sum_segments.
 */
#include "mqtt/wire/packets.hpp"

#include <algorithm>

namespace tavrin::mqtt::wire {
namespace {

// Bytes of a packet's remaining-length field.
std::size_t varint_length(std::size_t n) {
  // The length field uses one byte per seven bits of the remaining length: 127 takes 1 byte, 128
  // takes 2, and 10240 takes 2.
  std::size_t len = 1;
  while (n >= 128) {
    n /= 128;
    ++len;
  }
  return len;
}

// The size is the fixed header's type-and-flags byte, plus the length field, plus the remaining
// bytes.
std::size_t packet_size(std::size_t remaining) { return 1 + varint_length(remaining) + remaining; }

template <class SegmentSize>
std::size_t sum_segments(std::string_view text, SegmentSize segment_size) {
  std::size_t size = 0;
  // Each slash adds one byte between segments. A text without a slash is a single segment, and an
  // empty text is one empty segment of size 0.
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    size += segment_size(text.substr(start, end - start));
    if (end == text.size()) return size;
    size += 1;
    start = end + 1;
  }
}

}  // namespace

std::size_t publish_packet_size(std::size_t topic, std::size_t payload, std::uint8_t qos) {
  return packet_size(2 + topic + (qos > 0 ? 2 : 0) + payload);
}

std::size_t connect_packet_size(std::size_t client_id, std::optional<WillSize> will) {
  // Protocol name "MQTT", level, flags and keep-alive; then each string with its two-byte length.
  std::size_t remaining = 2 + 4 + 1 + 1 + 2 + 2 + client_id;
  if (will) remaining += 2 + will->topic + 2 + will->payload;
  return packet_size(remaining);
}

std::size_t subscribe_packet_size(std::size_t filter) {
  // Packet id, the filter with its length, the requested QoS.
  return packet_size(2 + 2 + filter + 1);
}

std::size_t expanded_topic_size(std::string_view topic_template, const TopicValues& values) {
  return sum_segments(topic_template, [&](std::string_view segment) {
    if (segment == "{serviceId}" && values.service_id) return *values.service_id;
    if (segment == "{boardId}" && values.board) return *values.board;
    if (segment == "{lockNumber}" && values.lock) return *values.lock;
    return segment.size();
  });
}

std::size_t filter_size(std::string_view topic_template) {
  return sum_segments(topic_template, [](std::string_view segment) -> std::size_t {
    if (segment == "{serviceId}" || segment == "{boardId}" || segment == "{lockNumber}") return 1;
    return segment.size();
  });
}

}  // namespace tavrin::mqtt::wire

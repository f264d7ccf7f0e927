/*
 * Validates requests and passes them to a connection's event loop. check_filter and check_publish
 * use libmosquitto's topic and UTF-8 checks to refuse bad requests before they are queued. Each
 * public request builds a ClientRequest and goes through send, which waits on the bounded queue
 * with or without a deadline. unsubscribe_within instead fills the shared LeaveRequest and wakes
 * the loop. It then races the loop's reply against a timer that restarts while the broker keeps
 * acknowledging rounds.
 */
#include "mqtt/client/request_handle.hpp"

#include <fmt/format.h>
#include <mosquitto.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/text.hpp"
#include "runtime/time.hpp"

namespace tavrin::mqtt::client {

Result<void> check_filter(const std::string& filter) {
  // A filter may hold + and #; mosquitto_sub_topic_check2 refuses them only where MQTT forbids
  // them, e.g. "a/#/b" or "a+/b".
  if (mosquitto_sub_topic_check2(filter.data(), filter.size()) != MOSQ_ERR_SUCCESS ||
      mosquitto_validate_utf8(filter.data(), static_cast<int>(filter.size())) != MOSQ_ERR_SUCCESS) {
    return unexpected(fmt::format("invalid subscription filter {}", shown_topic(filter)));
  }
  return {};
}

Result<void> check_publish(const std::string& topic, const std::string& payload, std::size_t max_packet) {
  if (topic.empty()) return unexpected(std::string("topic is empty"));
  if (topic.find_first_of("+#") != std::string::npos) {
    return unexpected(std::string("wildcards (+ and #) are not allowed in a topic name"));
  }
  // 65535 is the most a topic's two-byte length prefix can state. The size test comes first, so
  // the int cast only ever sees lengths up to 65535.
  if (topic.size() > 65535 || mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) != 0) {
    return unexpected(std::string("topic is not a valid MQTT topic name"));
  }
  const std::size_t size = publish_packet_size(topic.size(), payload.size(), 1);
  // max_packet is supplied by the caller; the handle passes its own max_packet_, which defaults to
  // ClientOptions::kMaxPacketSize.
  if (size > max_packet) {
    return unexpected(fmt::format("packet of {} bytes exceeds the limit of {} bytes", size, max_packet));
  }
  return {};
}

Task<Result<void>> RequestHandle::send(ClientRequest request,
                                       std::optional<std::chrono::steady_clock::duration> limit) {
  // With no limit, the send waits for room as long as it takes and fails only when the loop's
  // receiving side is gone.
  if (!limit) {
    // Not inside the if: g++ 12 miscompiles this co_await as a condition (the sender is read from a
    // dead frame).
    const bool queued = co_await tx_.send(std::move(request));
    if (!queued) co_return unexpected(std::string("the client's event loop has ended"));
    co_return Result<void>{};
  }
  // The limit becomes one deadline on the steady clock, e.g. 1000 ms from now for the default
  // shutdown_wait.
  const auto outcome = co_await tx_.send_until(std::move(request), std::chrono::steady_clock::now() + *limit);
  // kFull means the deadline passed with the queue still full; the request is dropped, not kept
  // for later.
  if (outcome == runtime::TrySend::kFull) co_return unexpected(std::string("the request queue stayed full"));
  if (outcome == runtime::TrySend::kClosed)
    co_return unexpected(std::string("the client's event loop has ended"));
  co_return Result<void>{};
}

namespace {

ClientRequest publish_request(std::string topic, std::string payload, std::uint8_t qos, bool retain) {
  ClientRequest request;
  request.kind = ClientRequest::Kind::kPublish;
  request.topic = std::move(topic);
  request.payload = std::move(payload);
  request.qos = qos;
  request.retain = retain;
  return request;
}

}  // namespace

Task<Result<void>> RequestHandle::publish(std::string topic, std::string payload, std::uint8_t qos,
                                          bool retain) {
  // Checked before queueing, so a refused publish takes no queue slot and returns the
  // check_publish text unchanged.
  if (auto ok = check_publish(topic, payload, max_packet_); !ok) co_return ok;
  ClientRequest request = publish_request(std::move(topic), std::move(payload), qos, retain);
  co_return co_await send(std::move(request));
}

Task<Result<void>> RequestHandle::publish_within(std::chrono::steady_clock::duration limit, std::string topic,
                                                 std::string payload, std::uint8_t qos, bool retain) {
  if (auto ok = check_publish(topic, payload, max_packet_); !ok) co_return ok;
  ClientRequest request = publish_request(std::move(topic), std::move(payload), qos, retain);
  co_return co_await send(std::move(request), limit);
}

Task<Result<void>> RequestHandle::subscribe(std::string filter, std::uint8_t qos) {
  // An invalid filter is refused here with the check_filter text and never reaches the loop.
  if (auto ok = check_filter(filter); !ok) co_return ok;
  ClientRequest request;
  request.kind = ClientRequest::Kind::kSubscribe;
  request.topic = std::move(filter);
  request.qos = qos;
  co_return co_await send(std::move(request));
}

// No limit: this waits for room as long as the loop lives, unlike disconnect_within.
Task<Result<void>> RequestHandle::disconnect() {
  ClientRequest request;
  request.kind = ClientRequest::Kind::kDisconnect;
  co_return co_await send(std::move(request));
}

Task<Result<void>> RequestHandle::disconnect_within(std::chrono::steady_clock::duration limit) {
  ClientRequest request;
  request.kind = ClientRequest::Kind::kDisconnect;
  co_return co_await send(std::move(request), limit);
}

Task<bool> RequestHandle::unsubscribe_within(std::chrono::steady_clock::duration limit, std::string filter) {
  using namespace asio::experimental::awaitable_operators;
  // All copies share one LeaveRequest, so only the first call across every copy gets an answer; a
  // default-constructed handle has none and gives false.
  if (!leave_ || leave_->requested) co_return false;
  auto slot = runtime::make_oneshot<bool>();
  runtime::OneShotReceiver<bool> done = std::move(slot.second);
  // Every field is filled before wake() runs, so the loop sees the whole request when it wakes.
  leave_->requested = true;
  leave_->filter = std::move(filter);
  leave_->reply = std::move(slot.first);
  if (leave_->wake) leave_->wake();
  // A broker that still acknowledges rounds is still handing over what it held back for us, a backlog
  // that a loaded machine works through slowly: only one that has stopped answering is given up on.
  for (std::size_t seen = leave_->rounds;; seen = leave_->rounds) {
    auto answered = done.ready();
    auto timeout = runtime::sleep_for(limit);
    // Each pass races the reply against a fresh full limit. With a 1 s limit and the broker
    // acknowledging a round every 0.8 s, the wait goes on; it gives up only after a whole second
    // with rounds unchanged.
    auto raced = co_await (std::move(answered) || std::move(timeout));
    // Index 0 is the reply side: the answer is ready and is read below.
    if (raced.index() == 0) break;
    // rounds has not moved since this pass began, so the broker acknowledged nothing within the
    // limit.
    if (leave_->rounds == seen) co_return false;
  }
  // ready() only signals readiness; wait() takes the value, and an empty result counts as not
  // having left.
  const std::optional<bool> left = co_await done.wait();
  co_return left.value_or(false);
}

}  // namespace tavrin::mqtt::client

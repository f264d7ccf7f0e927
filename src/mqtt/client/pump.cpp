/*
 * Drives one broker connection. run_pump polls events and passes each one to the client's hooks,
 * hands any resulting command to the lock-command queue, and pauses after errors. It returns on
 * our own DISCONNECT or when the command queue is closed. While that queue is full, hand_on keeps
 * the connection served.
 */
#include "mqtt/client/pump.hpp"

#include <utility>

#include "common/text.hpp"
#include "logging/log.hpp"
#include "runtime/time.hpp"

namespace tavrin::mqtt::client {

namespace {

constexpr std::string_view kTarget = "tavrin::mqtt::client";

// Gives false when the command pump is gone.
Task<bool> hand_on(EventLoop& loop, runtime::Sender<LockCommand>& commands, LockCommand command) {
  // poll_until keeps serving the connection until this wait for queue readiness finishes, so
  // responses going out through the same loop are not stuck behind a full command queue.
  std::function<Task<void>()> room = [&commands]() -> Task<void> { (void)co_await commands.ready(); };
  for (;;) {
    switch (commands.try_send(std::move(command))) {
      case runtime::TrySend::kSent:
        co_return true;
      case runtime::TrySend::kClosed:
        co_return false;
      // Full: wait for room, then try again. Readiness alone is not a guarantee, hence the retry
      // loop.
      case runtime::TrySend::kFull:
        break;
    }
    (void)co_await loop.poll_until(room);
  }
}

}  // namespace

Task<void> run_pump(EventLoop loop, PumpHooks hooks, runtime::Sender<LockCommand> commands,
                    PumpSettings settings) {
  for (;;) {
    ConnectionEvent event = co_await loop.poll();
    switch (event.kind) {
      case ConnectionEvent::Kind::kConnAck:
        hooks.on_connected(loop);
        break;
      case ConnectionEvent::Kind::kPublish: {
        std::optional<LockCommand> command = hooks.on_message(event);
        if (!command) break;
        // While hand_on waits for room, the connection is polled inside poll_until rather than
        // here, so its events are still served.
        const bool handed = co_await hand_on(loop, commands, *command);
        if (!handed) {
          if (!hooks.receiver_gone_line.empty()) logging::debug(kTarget, "{}", hooks.receiver_gone_line);
          co_return;
        }
        break;
      }
      case ConnectionEvent::Kind::kOversized:
        logging::warn(kTarget, "ignoring oversized message on {}: {}", shown_topic(event.topic), event.error);
        break;
      case ConnectionEvent::Kind::kOutgoingDisconnect:
        logging::debug(kTarget, "{}", hooks.stopped_line);
        co_return;
      case ConnectionEvent::Kind::kError:
        hooks.on_error(event.error);
        // The pump polls nothing during this pause, so neither requests nor messages move until it
        // ends.
        co_await runtime::sleep_for(settings.retry_delay);
        break;
      case ConnectionEvent::Kind::kUnsubscribed:
        // Every command that came before it has been handed on.
        loop.confirm_unsubscribed();
        break;
      // A wake with nothing of its own to handle; the next poll picks up whatever caused it.
      case ConnectionEvent::Kind::kWoken:
        break;
    }
  }
}

}  // namespace tavrin::mqtt::client

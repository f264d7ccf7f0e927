#pragma once
// The task that owns one broker connection (a "pump"), shared by the main, legacy and presence
// clients: it polls the connection, lets the client react to each connection acknowledgement and
// message, hands commands to the command pump, waits `retry_delay` after a connection error, and ends
// after the DISCONNECT that a shutdown asks for.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/task.hpp"
#include "mqtt/client/client_options.hpp"
#include "mqtt/client/command.hpp"
#include "mqtt/client/event_loop.hpp"
#include "runtime/queue.hpp"

namespace tavrin::mqtt::client {

// Durations of the broker clients; tests pass small values.
struct PumpSettings {
  std::chrono::milliseconds retry_delay{1000};  // pause after a connection error
  // Also bounds the wait for a connection acknowledgement. libmosquitto refuses less than 5 s.
  std::chrono::seconds keep_alive = ClientOptions::kKeepAlive;
  // How long a shutdown waits for room in a full request queue before it gives its messages up. A
  // client that is not connected takes nothing from its queue, so without a bound a stop during a
  // broker outage would never end; the broker publishes the last will in their place.
  std::chrono::milliseconds shutdown_wait{1000};
};

struct PumpHooks {
  // After each connection acknowledgement: subscribe and announce straight on the connection.
  std::function<void(EventLoop&)> on_connected;
  // A message arrived: the command it asks for, if any.
  std::function<std::optional<LockCommand>(const ConnectionEvent&)> on_message;
  // A connection error, before the retry delay.
  std::function<void(const std::string&)> on_error;
  std::string_view stopped_line;        // DEBUG after our DISCONNECT
  std::string_view receiver_gone_line;  // DEBUG when the command pump is gone; empty: nothing
};

// While the command queue is full the pump keeps serving its connection (see
// EventLoop::poll_until), so the command pump can publish its responses through this very client
// meanwhile. `commands` may be empty for a client that takes no commands.
Task<void> run_pump(EventLoop loop, PumpHooks hooks, runtime::Sender<LockCommand> commands,
                    PumpSettings settings);

}  // namespace tavrin::mqtt::client

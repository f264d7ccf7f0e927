#pragma once
// The presence broker connection: the orchestrator watches one topic to know whether the lock
// service is alive. The client announces the connected payload after every connection and at every
// heartbeat tick (the first one heartbeat interval after each connection's announcement), leaves the
// disconnected payload at an orderly stop and as its last will, all with the configured retain flag. It
// subscribes to nothing. A publish it cannot make (a packet above the limit, a topic no message can go
// to, or a refusal on a live connection) is a WARN, once for the heartbeat; a broker that is away is
// DEBUG only, as each reconnection retries.
//
// Two tasks: the pump (ends after the DISCONNECT that shutdown() asks for) and the heartbeat (ends
// when shutdown() begins, so a stop need not wait out its join limit and abort it). A heartbeat
// interval of 0 means no heartbeat: the task ends at once and the payload is announced only on each
// connection.

#include <memory>
#include <string>
#include <utility>

#include "common/result.hpp"
#include "common/task.hpp"
#include "config/presence_settings.hpp"
#include "mqtt/client/client_options.hpp"
#include "mqtt/client/event_loop.hpp"
#include "mqtt/client/mqtt_client.hpp"
#include "runtime/queue.hpp"
#include "runtime/task_handle.hpp"

namespace tavrin::mqtt::client {

class PresenceMqtt {
 public:
  struct Started;

  PresenceMqtt() = default;

  // `client_id` is "{clientId}-presence". Never fails and does not wait for the connection.
  static Started start(asio::any_io_executor executor, const config::BrokerAddress& broker,
                       std::string client_id, config::PresenceSettings settings, PumpSettings pump = {});

  // Hands the connected payload to the request queue (waiting while it is full). Logs nothing.
  Task<Result<void>> announce() const;
  // Ends the heartbeat, then the disconnected payload (a WARN when the client refuses it), then
  // DISCONNECT. Each waits at most `PumpSettings::shutdown_wait` for room in the request queue.
  Task<void> shutdown() const;

 private:
  PresenceMqtt(std::shared_ptr<const config::PresenceSettings> settings, RequestHandle handle,
               runtime::Sender<bool> heartbeat_stop, std::chrono::milliseconds shutdown_wait)
      : settings_(std::move(settings)),
        handle_(std::move(handle)),
        heartbeat_stop_(std::move(heartbeat_stop)),
        shutdown_wait_(shutdown_wait) {}
  std::shared_ptr<const config::PresenceSettings> settings_;
  RequestHandle handle_;
  // A value here ends the heartbeat task, which waits for it beside its ticks.
  mutable runtime::Sender<bool> heartbeat_stop_;
  std::chrono::milliseconds shutdown_wait_{1000};
};

struct PresenceMqtt::Started {
  PresenceMqtt client;
  runtime::TaskHandle pump;
  runtime::TaskHandle heartbeat;
};

}  // namespace tavrin::mqtt::client

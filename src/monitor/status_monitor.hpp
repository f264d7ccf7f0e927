#pragma once
// The status monitor: the one task of a generation that polls the boards. At every tick it asks each
// board of its own topology for a status reply through the link task, keeps per board whether it
// answers and what it last reported, and sends the changes as MonitorEvents to the event pump.
//
// Other tasks steer it only through a MonitorHandle (the command pump pauses it around a batch; the
// configuration-change handler replaces its topology, poll interval and failure threshold, and pauses
// it around an unlock dwell-time write); once the generation's stop drains, it reads that from the
// stop state and polls no more. The monitor answers nothing: its effects show in its log lines (target
// "tavrin::monitor") and later events. It ends when every handle is gone.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <variant>

#include "common/task.hpp"
#include "config/lock_topology.hpp"
#include "monitor/monitor_event.hpp"
#include "protocol/protocol.hpp"
#include "runtime/queue.hpp"
#include "runtime/stop_state.hpp"
#include "runtime/task_handle.hpp"
#include "transport/link.hpp"

namespace tavrin::monitor {

inline constexpr std::string_view kTarget = "tavrin::monitor";
inline constexpr std::size_t kControlQueueCapacity = 16;
inline constexpr std::size_t kEventQueueCapacity = 256;

// Who holds a pause of the monitor. Pauses of different holders overlap (a dwell-time write during a
// batch), so each holder releases only its own, and polling goes on only once no one holds one. A
// stopping generation needs none: the stop state keeps the monitor from polling for good.
enum class PauseHolder : std::uint8_t {
  kCommandBatch,  // the command pump, around a batch
  kDwellWrite,    // the configuration-change handler, around an unlock dwell-time write
};

// What the monitor knows about one board; created on the board's first poll.
struct BoardPresence {
  std::uint32_t failures = 0;                 // polls in a row without a reply
  std::optional<protocol::BoardStatus> last;  // the last reply; a missed poll keeps it
  // Its silence since the last reply (or since it was first polled) was reported: a board that never
  // answered is reported absent once too, so a "connected" left by an earlier run does not stand.
  bool absence_reported = false;
  bool present = false;  // counted as answering; false until the first reply
};

// The monitor's start values, moved into the task, which keeps them as its own state. The poll interval
// and the failure threshold come as the configuration resolved them (floor and clamp included).
struct MonitorSettings {
  std::chrono::milliseconds poll_interval{1000};
  transport::LinkHandle link;
  runtime::Sender<MonitorEvent> events;
  config::LockTopology topology;
  std::map<std::uint8_t, BoardPresence> presence_by_board;
  std::uint32_t failure_threshold = 1;
  std::set<PauseHolder> pauses;  // polling only while empty
  // The generation's stop: no polling from its draining on. None for a monitor outside a generation.
  std::shared_ptr<const runtime::StopState> stop;
};

// One request on the monitor-control queue.
struct MonitorControl {
  struct Pause {
    PauseHolder holder;
  };
  struct Resume {
    PauseHolder holder;
  };
  struct SetTopology {
    std::unique_ptr<config::LockTopology> topology;
  };
  struct SetPollInterval {
    std::chrono::milliseconds interval{0};
  };
  struct SetFailureThreshold {
    std::uint32_t threshold = 0;
  };

  std::variant<Pause, Resume, SetTopology, SetPollInterval, SetFailureThreshold> value;
};

// The cloneable sending end of the monitor-control queue. Every method waits while the queue is full
// and is silent when the monitor has ended. Any task may hold a copy.
class MonitorHandle {
 public:
  MonitorHandle() = default;
  explicit MonitorHandle(runtime::Sender<MonitorControl> sender) : sender_(std::move(sender)) {}

  // Takes and releases `holder`'s pause.
  Task<void> pause(PauseHolder holder) const;
  Task<void> resume(PauseHolder holder) const;
  Task<void> set_topology(config::LockTopology topology) const;
  Task<void> set_poll_interval(std::chrono::milliseconds interval) const;
  Task<void> set_failure_threshold(std::uint32_t threshold) const;

  explicit operator bool() const { return static_cast<bool>(sender_); }

 private:
  Task<void> send(MonitorControl request) const;
  mutable runtime::Sender<MonitorControl> sender_;
};

// Creates the control queue and spawns status_monitor on `executor`. The caller may drop the task
// handle: the monitor then runs detached and ends once every MonitorHandle is gone.
std::pair<MonitorHandle, runtime::TaskHandle> spawn_status_monitor(asio::any_io_executor executor,
                                                                   MonitorSettings settings);

// The task body: polls until the control queue ends.
Task<void> status_monitor(MonitorSettings settings, runtime::Receiver<MonitorControl> control);

// Hands one event to the event pump, waiting while its queue is full. When the pump has ended the
// event is dropped with a warning. Gives whether the event was queued.
Task<bool> send_event(runtime::Sender<MonitorEvent>& events, MonitorEvent event);

// Replaces the monitor's topology: boards the new one lacks lose their presence record (a board that
// comes back is reported in full again); boards that stay keep theirs. Logs the new signature.
void monitor_replace_topology(MonitorSettings& state, config::LockTopology topology);

}  // namespace tavrin::monitor

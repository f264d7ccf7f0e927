/*
 * Runs the polling loop behind MonitorHandle. run waits until a control request is ready or the
 * next tick is due; requests go through apply, which changes pauses, topology, poll interval or
 * threshold. A due tick runs polling_pass when no pause is held and the stop has not reached
 * draining. polling_pass asks each board for its status, observe compares the reply with that
 * board's BoardPresence and returns the resulting events, and send_event queues each one for the
 * event pump. Each MonitorHandle method wraps one MonitorControl alternative; spawn_status_monitor
 * builds the queue and starts status_monitor, which logs run's failures.
 */
#include "monitor/status_monitor.hpp"

#include <fmt/format.h>

#include <boost/system/system_error.hpp>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "logging/log.hpp"
#include "runtime/time.hpp"

namespace tavrin::monitor {

namespace {

using Event = MonitorEvent;

std::string interval_text(std::chrono::milliseconds d) {
  // Negative durations are clamped to 0 before the unsigned cast, so -5 ms shows as 0 instead of a
  // huge value.
  return duration_text_ms(static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count()));
}

// Sums the locks of every board; two boards with 3 and 5 locks give 8.
std::size_t lock_count(const config::LockTopology& topology) {
  std::size_t n = 0;
  for (const auto& [board, locks] : topology) n += locks.size();
  return n;
}

// g++ 12 sees the string of the variant's third alternative as possibly uninitialised when an event
// of another alternative is moved into the vector; it is not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Updates the board's record from one poll and gives the events it causes, in the order they go out.
std::vector<Event> observe(MonitorSettings& state, std::uint8_t board,
                           const std::optional<protocol::BoardStatus>& status) {
  std::vector<Event> events;
  BoardPresence& presence = state.presence_by_board[board];
  if (!status) {
    // Saturates instead of wrapping, so a long silence can never fall back below the threshold.
    if (presence.failures < UINT32_MAX) ++presence.failures;
    // Absence is reported once per silence: with threshold 3, polls 1 and 2 emit nothing, poll 3
    // emits "No response after 3 attempts", and later misses stay silent until a reply clears the
    // flag. A board that never answered is reported too, because `present` is not checked.
    if (presence.failures >= state.failure_threshold && !presence.absence_reported) {
      presence.present = false;
      presence.absence_reported = true;
      Event lost{Event::BoardConnection{fmt::format("No response after {} attempts", presence.failures),
                                        false, board}};
      events.push_back(std::move(lost));
    }
    // `last` is kept, so the next reply is compared with the last one before the silence.
    return events;
  }
  presence.failures = 0;
  presence.absence_reported = false;
  // The reconnection event goes first, ahead of this reply's lock and door events.
  if (!presence.present) {
    presence.present = true;
    Event back{Event::BoardConnection{"Board responding normally", true, board}};
    events.push_back(std::move(back));
  }
  const auto locks = state.topology.find(board);
  if (locks != state.topology.end()) {
    for (const auto& [lock, inverted] : locks->second) {
      // Validation keeps lock numbers in range; a topology that slipped past it must not index past
      // the reply's flags.
      if (lock < 1 || lock > 16) continue;
      const bool hook = status->hook(lock);
      const bool door = status->door(lock);
      // Without an earlier reply, every lock's hook and door are reported; after that, only
      // changes. The raw hook is compared, and inversion is applied only to the event: hook true
      // with inverted true gives unlocked false.
      if (!presence.last || hook != presence.last->hook(lock)) {
        events.push_back(Event{Event::LockStatus{hook != inverted, board, lock}});
      }
      if (!presence.last || door != presence.last->door(lock)) {
        events.push_back(Event{Event::DoorStatus{door, board, lock}});
      }
    }
  }
  // Stored only after the comparisons above, which need the previous reply.
  presence.last = status;
  return events;
}
#pragma GCC diagnostic pop

bool polling(const MonitorSettings& state) {
  // A null stop never blocks polling; otherwise draining or any later phase ends it for good.
  return state.pauses.empty() && !(state.stop && state.stop->reached(runtime::StopPhase::kDraining));
}

Task<void> polling_pass(MonitorSettings& state) {
  std::vector<std::uint8_t> boards;
  for (const auto& [board, locks] : state.topology) boards.push_back(board);
  // Boards are polled one at a time in the map's key order, each waiting for its reply before the
  // next.
  for (const std::uint8_t board : boards) {
    auto status = co_await state.link.status(board);
    auto events = observe(state, board, status);
    for (auto& event : events) {
      const bool sent = co_await send_event(state.events, std::move(event));
      (void)sent;
    }
  }
}

void apply(MonitorSettings& state, runtime::Interval& ticks, MonitorControl request) {
  struct Visitor {
    MonitorSettings& state;
    runtime::Interval& ticks;
    // `pauses` is a set, so a holder that pauses twice still needs only one resume, and a resume
    // from a holder without a pause changes nothing.
    void operator()(MonitorControl::Pause& pause) { state.pauses.insert(pause.holder); }
    void operator()(MonitorControl::Resume& resume) { state.pauses.erase(resume.holder); }
    void operator()(MonitorControl::SetTopology& set) {
      // A request with no topology changes nothing.
      if (set.topology) monitor_replace_topology(state, std::move(*set.topology));
    }
    void operator()(MonitorControl::SetPollInterval& set) {
      // An unchanged interval keeps the current ticks and writes no log line.
      if (set.interval == state.poll_interval) return;
      state.poll_interval = set.interval;
      // Replaces the ticker with a fresh Interval at the new period.
      ticks = runtime::Interval(set.interval, runtime::MissedTick::kDelay);
      logging::info(kTarget, "status monitoring every {}", interval_text(set.interval));
    }
    void operator()(MonitorControl::SetFailureThreshold& set) {
      if (set.threshold == state.failure_threshold) return;
      state.failure_threshold = set.threshold;
      logging::info(kTarget, "a board is absent after {} unanswered poll(s)", set.threshold);
    }
  };
  std::visit(Visitor{state, ticks}, request.value);
}

Task<void> run(MonitorSettings state, runtime::Receiver<MonitorControl> control) {
  logging::info(kTarget, "status monitoring every {} across {} board(s), {} lock(s)",
                interval_text(state.poll_interval), state.topology.size(), lock_count(state.topology));

  runtime::Interval ticks(state.poll_interval, runtime::MissedTick::kDelay);
  std::mt19937 coin(std::random_device{}());
  for (;;) {
    // The wait only waits for readiness (a request, or the tick's time); whichever is taken
    // afterwards, the other stays pending. When both are ready the coin decides which is tried first.
    const bool woke = co_await control.ready_until(ticks.next_due());
    (void)woke;
    // The two attempts try both sources in the coin's order. With control_first true, attempt 0
    // tries control and attempt 1 tries the tick; with false, it is the other way round. If the
    // first has nothing ready, the other still gets its turn.
    const bool control_first = (coin() & 1) != 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
      const bool try_control = (attempt == 0) == control_first;
      if (try_control) {
        if (auto request = control.try_recv()) {
          apply(state, ticks, std::move(*request));
          // At most one item is handled per wake; anything else stays pending for the next pass.
          break;
        }
        // Reached only after try_recv found nothing, so requests still queued are applied before
        // the task ends.
        if (control.ended()) {
          logging::debug(kTarget, "status monitoring stopped");
          co_return;
        }
      } else if (ticks.is_due()) {
        // The tick is taken even while paused, so a paused monitor skips ticks instead of catching
        // up on them later.
        ticks.take();
        if (polling(state)) co_await polling_pass(state);
        break;
      }
    }
  }
}

}  // namespace

Task<void> MonitorHandle::send(MonitorControl request) const {
  // A monitor that has ended is not an error for anyone who steers it.
  auto sender = sender_;
  // A false result, meaning the monitor has ended, is dropped on purpose.
  const bool queued = co_await sender.send(std::move(request));
  (void)queued;
}

Task<void> MonitorHandle::pause(PauseHolder holder) const {
  MonitorControl request{MonitorControl::Pause{holder}};
  co_await send(std::move(request));
}

Task<void> MonitorHandle::resume(PauseHolder holder) const {
  MonitorControl request{MonitorControl::Resume{holder}};
  co_await send(std::move(request));
}

Task<void> MonitorHandle::set_topology(config::LockTopology topology) const {
  MonitorControl request{
      MonitorControl::SetTopology{std::make_unique<config::LockTopology>(std::move(topology))}};
  co_await send(std::move(request));
}

Task<void> MonitorHandle::set_poll_interval(std::chrono::milliseconds interval) const {
  MonitorControl request{MonitorControl::SetPollInterval{interval}};
  co_await send(std::move(request));
}

Task<void> MonitorHandle::set_failure_threshold(std::uint32_t threshold) const {
  MonitorControl request{MonitorControl::SetFailureThreshold{threshold}};
  co_await send(std::move(request));
}

std::pair<MonitorHandle, runtime::TaskHandle> spawn_status_monitor(asio::any_io_executor executor,
                                                                   MonitorSettings settings) {
  auto [tx, rx] = runtime::make_queue<MonitorControl>(kControlQueueCapacity);
  // Settings and receiver move into the coroutine, which owns them as its state from here on.
  auto task = runtime::spawn(std::move(executor), status_monitor(std::move(settings), std::move(rx)),
                             "status monitor");
  return {MonitorHandle(std::move(tx)), std::move(task)};
}

Task<void> status_monitor(MonitorSettings settings, runtime::Receiver<MonitorControl> control) {
  try {
    co_await run(std::move(settings), std::move(control));
  } catch (const boost::system::system_error& e) {
    // Cancellation (operation_aborted) ends the task quietly; other system errors and any
    // std::exception are logged, and the task ends either way.
    if (e.code() != asio::error::operation_aborted)
      logging::error(kTarget, "status monitor failed: {}", e.what());
  } catch (const std::exception& e) {
    logging::error(kTarget, "status monitor failed: {}", e.what());
  }
}

Task<bool> send_event(runtime::Sender<MonitorEvent>& events, MonitorEvent event) {
  const bool sent = co_await events.send(std::move(event));
  // The caller gets false back; polling_pass ignores it and keeps polling.
  if (!sent) logging::warn(kTarget, "event receiver dropped; status updates are going nowhere");
  co_return sent;
}

void monitor_replace_topology(MonitorSettings& state, config::LockTopology topology) {
  // The signature is computed before `topology` is moved from.
  const std::string signature = config::topology_signature(topology);
  // A board that is dropped and later added back starts with no `last` and with `present` false,
  // so its first reply reports it connected and reports every lock again.
  std::erase_if(state.presence_by_board, [&](const auto& entry) { return !topology.contains(entry.first); });
  state.topology = std::move(topology);
  logging::info(kTarget, "lock topology re-applied: {}", signature);
}

}  // namespace tavrin::monitor

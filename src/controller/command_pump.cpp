#include "controller/command_pump.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "logging/log.hpp"
#include "runtime/time.hpp"

namespace tavrin::controller {

namespace {

using mqtt::client::CommandAction;
using mqtt::client::LockCommand;
using Clock = std::chrono::steady_clock;

struct Answer {
  bool success = false;
  std::string text;
};

class Pump {
 public:
  Pump(runtime::Receiver<LockCommand> commands, CommandPumpParts parts, CommandPumpSettings settings,
       std::shared_ptr<runtime::StopState> stop)
      : commands_(std::move(commands)),
        parts_(std::move(parts)),
        settings_(settings),
        stop_(std::move(stop)) {
    if (stop_) {
      auto queue = commands_.waker();
      stop_->watch_queue([queue] { return queue.values_waiting(); }, [queue] { queue(); });
    }
  }

  Task<void> run() {
    for (;;) {
      auto first = commands_.try_recv();
      if (!first) {
        // Idle only with an empty queue: a stop waits for this before the main client goes offline.
        if (stop_) stop_->set_holding(false);
        first = co_await commands_.recv();
      }
      if (!first) {
        logging::debug(kTarget, "command pump stopped");
        co_return;
      }
      if (stop_) stop_->set_holding(true);
      auto batch = co_await gather(std::move(*first));
      co_await execute(std::move(batch));
    }
  }

 private:
  // The commands that arrive within the window of the first; once the stop drains, only those already
  // queued, without waiting.
  Task<std::vector<LockCommand>> gather(LockCommand first) {
    std::vector<LockCommand> batch{first};
    const auto deadline = Clock::now() + settings_.gathering_window;
    for (;;) {
      const bool stop = stopping();
      if (!stop && Clock::now() >= deadline) break;
      if (auto next = commands_.try_recv()) {
        batch.push_back(std::move(*next));
        continue;
      }
      // An ended queue ends only the gathering: the next wait for a first command ends the pump.
      if (stop || commands_.ended()) break;
      // Woken by a command, the deadline, the end of the queue or the stop.
      if (!co_await commands_.ready_until(deadline)) break;
    }
    co_return batch;
  }

  Task<void> execute(std::vector<LockCommand> batch) {
    std::stable_sort(batch.begin(), batch.end(), [](const LockCommand& a, const LockCommand& b) {
      return a.board != b.board ? a.board < b.board : a.lock < b.lock;
    });
    const std::uint64_t spacing_ms = parts_.spacing ? parts_.spacing->get() : 0;
    const auto spacing = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(spacing_ms));
    std::vector<unsigned> locks;
    for (const auto& command : batch) locks.push_back(command.lock);
    logging::info(kTarget, "executing batch of {} command(s): locks [{}]", batch.size(),
                  fmt::join(locks, ", "));

    co_await parts_.monitor.pause(monitor::PauseHolder::kCommandBatch);
    const auto started = Clock::now();
    for (const auto& command : batch) co_await execute_one(command, spacing);
    // A draining generation's monitor polls no more: nothing to resume.
    if (!stopping()) co_await parts_.monitor.resume(monitor::PauseHolder::kCommandBatch);
    logging::debug(kTarget, "batch complete in {}", duration_text(Clock::now() - started));
  }

  bool stopping() const { return stop_ && stop_->reached(runtime::StopPhase::kDraining); }

  // Waits out the spacing, cut short by a stop.
  Task<void> space(Clock::duration d) {
    using namespace asio::experimental::awaitable_operators;
    if (!stop_) {
      const bool slept = co_await runtime::sleep_for(d);
      (void)slept;
      co_return;
    }
    auto stopped = stop_;
    auto sleeping = runtime::sleep_for(d);
    auto requested = stopped->wait_for(runtime::StopPhase::kDraining);
    auto raced = co_await (std::move(sleeping) || std::move(requested));
    (void)raced;
  }

  Task<void> execute_one(const LockCommand& command, Clock::duration spacing) {
    const bool unlock = command.action == CommandAction::kUnlock;
    // Before the topology check, so a refused unlock also keeps the spacing.
    if (unlock && last_unlock_ && !stopping()) {
      const auto since = std::max(Clock::now() - *last_unlock_, Clock::duration::zero());
      if (since < spacing) co_await space(spacing - since);
    }
    // Not a conditional expression around the co_await: g++ 12 miscompiles some of those.
    Answer answer = not_executed(command);
    if (!stopping()) {
      auto deciding = decide(command);
      answer = co_await std::move(deciding);
    }
    const bool succeeded_unlock = unlock && answer.success;
    auto message =
        mqtt::client::lock_response_message(*parts_.topics, command, answer.success, std::move(answer.text));
    const bool published = co_await parts_.client.publish(std::move(message));
    (void)published;  // the client logged a failure
    if (succeeded_unlock) last_unlock_ = Clock::now();
  }

  // The lock's invert flag, or nothing when the shared topology does not hold it. Out-of-range lock
  // numbers cannot come from the broker clients; refusing them keeps a flag lookup in range whatever the
  // topology holds.
  std::optional<bool> configured_inversion(const LockCommand& command) const {
    if (command.lock < 1 || command.lock > 16 || !parts_.topology) return std::nullopt;
    // A copy: nothing holds the topology while the link or the broker is awaited.
    const config::LockTopology topology = parts_.topology->get();
    const auto board = topology.find(command.board);
    if (board == topology.end()) return std::nullopt;
    const auto lock = board->second.find(command.lock);
    if (lock == board->second.end()) return std::nullopt;
    return lock->second;
  }

  static Answer not_executed(const LockCommand& command) {
    Answer answer;
    answer.text = command.action == CommandAction::kUnlock
                      ? fmt::format("Failed to unlock lock {}", command.lock)
                      : std::string("Failed to get lock status");
    return answer;
  }

  Task<Answer> decide(const LockCommand& command) {
    // Decided outside the coroutine: g++ 12 (debug, sanitizers) miscompiled an optional that was reset
    // and tested across this frame's co_returns.
    const std::optional<bool> inverted = configured_inversion(command);
    if (!inverted.has_value()) {
      Answer refused{false, fmt::format("Lock {} is not configured or not connected", command.lock)};
      co_return refused;
    }

    Answer answer;
    if (command.action == CommandAction::kUnlock) {
      const bool written = co_await parts_.link.unlock(command.board, command.lock);
      answer.success = written;
      answer.text = written ? fmt::format("Lock {} unlocked", command.lock)
                            : fmt::format("Failed to unlock lock {}", command.lock);
      co_return answer;
    }
    const std::optional<protocol::BoardStatus> status = co_await ask_status(command.board);
    if (!status.has_value()) {
      answer.text = "Failed to get lock status";
      co_return answer;
    }
    const bool unlocked = status->hook(command.lock) != *inverted;
    answer.success = true;
    answer.text = fmt::format("Lock {} is {}", command.lock, unlocked ? "unlocked" : "locked");
    co_return answer;
  }

  // The board's status, or nothing also once writes are refused: the stop waits no longer for the
  // link, and a reply that comes after that is of no use to anyone.
  Task<std::optional<protocol::BoardStatus>> ask_status(std::uint8_t board) {
    using namespace asio::experimental::awaitable_operators;
    if (!stop_) {
      auto status = co_await parts_.link.status(board);
      co_return status;
    }
    auto stopped = stop_;
    auto asked = parts_.link.status(board);
    auto given_up = stopped->wait_for(runtime::StopPhase::kWritesRefused);
    auto raced = co_await (std::move(asked) || std::move(given_up));
    std::optional<protocol::BoardStatus> status;
    if (raced.index() == 0) status = std::get<0>(raced);
    co_return status;
  }

  runtime::Receiver<LockCommand> commands_;
  CommandPumpParts parts_;
  CommandPumpSettings settings_;
  // Spans batches: the spacing is measured from the last unlock that went out, whichever batch.
  std::optional<Clock::time_point> last_unlock_;
  std::shared_ptr<runtime::StopState> stop_;
};

}  // namespace

runtime::TaskHandle spawn_command_pump(asio::any_io_executor executor,
                                       runtime::Receiver<mqtt::client::LockCommand> commands,
                                       CommandPumpParts parts, CommandPumpSettings settings,
                                       std::shared_ptr<runtime::StopState> stop) {
  return runtime::spawn(std::move(executor),
                        command_pump(std::move(commands), std::move(parts), settings, std::move(stop)),
                        "command pump");
}

Task<void> command_pump(runtime::Receiver<mqtt::client::LockCommand> commands, CommandPumpParts parts,
                        CommandPumpSettings settings, std::shared_ptr<runtime::StopState> stop) {
  Pump pump(std::move(commands), std::move(parts), settings, std::move(stop));
  try {
    co_await pump.run();
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted)
      logging::error(kTarget, "command pump failed: {}", e.what());
  } catch (const std::exception& e) {
    logging::error(kTarget, "command pump failed: {}", e.what());
  }
}

}  // namespace tavrin::controller

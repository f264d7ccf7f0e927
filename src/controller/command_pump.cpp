#include "controller/command_pump.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/text.hpp"
#include "logging/log.hpp"
#include "runtime/time.hpp"

namespace tavrin::controller {

namespace {

using mqtt::client::CommandAction;
using mqtt::client::LockCommand;
using Clock = std::chrono::steady_clock;

// The timers count nanoseconds in 64 bits; a configured spacing beyond this waits this long instead.
constexpr std::uint64_t kLongestSpacingMs = 100ULL * 365 * 24 * 3600 * 1000;

struct Answer {
  bool success = false;
  std::string text;
};

class Pump {
 public:
  Pump(runtime::Receiver<LockCommand> commands, CommandPumpParts parts, CommandPumpSettings settings)
      : commands_(std::move(commands)), parts_(std::move(parts)), settings_(settings) {}

  Task<void> run() {
    for (;;) {
      auto first = co_await commands_.recv();
      if (!first) {
        logging::debug(kTarget, "command pump stopped");
        co_return;
      }
      auto batch = co_await gather(std::move(*first));
      co_await execute(std::move(batch));
    }
  }

 private:
  Task<std::vector<LockCommand>> gather(LockCommand first) {
    std::vector<LockCommand> batch{first};
    const auto deadline = Clock::now() + settings_.gathering_window;
    while (Clock::now() < deadline) {
      auto next = co_await commands_.recv_until(deadline);
      if (!next) break;  // the window closed, or the queue ended: the next recv ends the pump
      batch.push_back(*next);
    }
    co_return batch;
  }

  Task<void> execute(std::vector<LockCommand> batch) {
    std::stable_sort(batch.begin(), batch.end(), [](const LockCommand& a, const LockCommand& b) {
      return a.board != b.board ? a.board < b.board : a.lock < b.lock;
    });
    const std::uint64_t spacing_ms = std::min(parts_.spacing ? parts_.spacing->load() : 0, kLongestSpacingMs);
    const auto spacing = std::chrono::milliseconds(spacing_ms);
    std::vector<unsigned> locks;
    for (const auto& command : batch) locks.push_back(command.lock);
    logging::info(kTarget, "executing batch of {} command(s): locks [{}]", batch.size(), fmt::join(locks, ", "));

    co_await parts_.monitor.pause();
    const auto started = Clock::now();
    for (const auto& command : batch) co_await execute_one(command, spacing);
    co_await parts_.monitor.resume();
    logging::debug(kTarget, "batch complete in {}", duration_text(Clock::now() - started));
  }

  Task<void> execute_one(const LockCommand& command, Clock::duration spacing) {
    const bool unlock = command.action == CommandAction::kUnlock;
    // Before the topology check, so a refused unlock also keeps the spacing.
    if (unlock && last_unlock_) {
      const auto since = std::max(Clock::now() - *last_unlock_, Clock::duration::zero());
      if (since < spacing) {
        const bool slept = co_await runtime::sleep_for(spacing - since);
        (void)slept;
      }
    }
    Answer answer = co_await decide(command);
    const bool succeeded_unlock = unlock && answer.success;
    auto message = mqtt::client::lock_response_message(*parts_.topics, command, answer.success,
                                                       std::move(answer.text));
    const bool published = co_await parts_.client.publish(std::move(message));
    (void)published;  // the client logged a failure
    if (succeeded_unlock) last_unlock_ = Clock::now();
  }

  // The lock's invert flag, or nothing when the shared topology does not hold it. Out-of-range lock
  // numbers cannot come from the broker pumps; refusing them keeps a flag lookup in range whatever the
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
    const std::optional<protocol::BoardStatus> status = co_await parts_.link.status(command.board);
    if (!status.has_value()) {
      answer.text = "Failed to get lock status";
      co_return answer;
    }
    const bool unlocked = status->hook(command.lock) != *inverted;
    answer.success = true;
    answer.text = fmt::format("Lock {} is {}", command.lock, unlocked ? "unlocked" : "locked");
    co_return answer;
  }

  runtime::Receiver<LockCommand> commands_;
  CommandPumpParts parts_;
  CommandPumpSettings settings_;
  // Spans batches: the spacing is measured from the last unlock that went out, whichever batch.
  std::optional<Clock::time_point> last_unlock_;
};

}  // namespace

runtime::TaskHandle spawn_command_pump(asio::any_io_executor executor,
                                       runtime::Receiver<mqtt::client::LockCommand> commands,
                                       CommandPumpParts parts, CommandPumpSettings settings) {
  return runtime::spawn(std::move(executor), command_pump(std::move(commands), std::move(parts), settings),
                        "command pump");
}

Task<void> command_pump(runtime::Receiver<mqtt::client::LockCommand> commands, CommandPumpParts parts,
                        CommandPumpSettings settings) {
  Pump pump(std::move(commands), std::move(parts), settings);
  try {
    co_await pump.run();
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) logging::error(kTarget, "command pump failed: {}", e.what());
  } catch (const std::exception& e) {
    logging::error(kTarget, "command pump failed: {}", e.what());
  }
}

}  // namespace tavrin::controller

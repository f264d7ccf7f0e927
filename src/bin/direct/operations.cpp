#include "operations.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <random>

#include "common/longest_timer.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "protocol/protocol.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task_handle.hpp"
#include "runtime/time.hpp"

namespace tavrin::direct {

namespace {

using protocol::BoardStatus;
using protocol::ProtocolError;

const char* hook_word(bool set) { return set ? "locked" : "unlocked"; }
const char* door_word(bool set) { return set ? "open" : "closed"; }

void print(std::ostream& out, const std::string& text) { out << text << std::flush; }

Task<Result<void>> open_lock(const transport::LinkHandle& link, Open open, std::ostream& out,
                             const DirectSettings& settings) {
  // A silent board still gets its unlock; only the final table decides the outcome.
  // Results of co_await are kept in named locals: g++ 12 destroys such temporaries twice.
  const auto before = co_await print_board_status(link, open.board, out);
  (void)before;
  print(out, fmt::format("\nunlocking lock {} on board {}...\n", open.lock, open.board));
  if (!co_await link.unlock(open.board, open.lock)) {
    co_return tl::unexpected(std::string("the unlock command did not reach the board"));
  }
  co_await runtime::sleep_for(settings.unlock_pause);
  print(out, "\n");
  auto after = co_await print_board_status(link, open.board, out);
  co_return after;
}

void print_changes(const BoardStatus& before, const BoardStatus& now, std::ostream& out) {
  std::string text;
  for (std::uint8_t lock = 1; lock <= 16; ++lock) {
    if (now.hook(lock) != before.hook(lock))
      text += fmt::format("  lock {}: hook -> {}\n", lock, hook_word(now.hook(lock)));
    if (now.door(lock) != before.door(lock))
      text += fmt::format("  lock {}: door -> {}\n", lock, door_word(now.door(lock)));
  }
  if (!text.empty()) print(out, text);
}

// Polls until aborted. Ticks missed while a reply was awaited come at once (burst).
Task<void> poll_board(transport::LinkHandle link, std::uint8_t board, std::chrono::milliseconds period,
                      std::ostream& out) {
  runtime::Interval ticks(period, runtime::MissedTick::kBurst);
  std::optional<BoardStatus> previous;
  for (;;) {
    const bool ticked = co_await ticks.tick();
    if (!ticked) co_return;
    auto status = co_await link.status(board);
    // Ctrl-C during the exchange ends the wait for the reply as if none came: that is no silence.
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) co_return;
    if (!status) {
      print(out, "  (no reply)\n");
    } else if (!previous) {
      print(out, "baseline read; reporting changes from here\n");
      previous = status;
    } else {
      print_changes(*previous, *status, out);
      previous = status;
    }
  }
}

Task<Result<void>> watch_board(const transport::LinkHandle& link, Watch watch, std::ostream& out,
                               const DirectSettings& settings) {
  const auto interval =
      std::max<std::uint64_t>(watch.interval, static_cast<std::uint64_t>(settings.min_interval.count()));
  auto executor = co_await asio::this_coro::executor;
  // Ctrl-C is taken from here on.
  asio::signal_set signals(executor);
  boost::system::error_code signal_error;
  signals.add(SIGINT, signal_error);
  print(out, fmt::format("watching board {} every {}; press Ctrl-C to stop\n\n", watch.board,
                         duration_text_ms(interval)));
  if (signal_error) {
    print(out, "\nstopped\n");
    co_return Result<void>{};
  }
  auto [interrupt, interrupted_slot] = runtime::make_oneshot<bool>();
  auto on_signal = [slot = std::make_shared<runtime::OneShotSender<bool>>(std::move(interrupt))](
                       boost::system::error_code ec, int) {
    if (!ec) slot->send(true);
  };
  signals.async_wait(std::move(on_signal));

  // The polling runs as a task of its own that Ctrl-C aborts, rather than racing every tick against
  // the signal: a race costs two coroutines and their cancellation per exchange. Output is written
  // whole between suspensions, so the abort never cuts a line.
  const auto period = std::min<std::uint64_t>(interval, kLongestTimerMs);
  runtime::TaskHandle polling = runtime::spawn(
      executor, poll_board(link, watch.board, std::chrono::milliseconds(period), out), "watch");
  (void)co_await interrupted_slot.wait();
  polling.abort();
  co_await polling.join();
  print(out, "\nstopped\n");
  co_return Result<void>{};
}

// The range checks, before any request is sent: the board first, then the lock of an open.
Result<void> check_ranges(const Command& command) {
  const std::uint8_t board = std::visit([](const auto& c) { return c.board; }, command);
  if (board > 15) return tl::unexpected(ProtocolError(ProtocolError::BoardAddress{board}).message());
  if (const auto* open = std::get_if<Open>(&command); open && (open->lock < 1 || open->lock > 16)) {
    return tl::unexpected(ProtocolError(ProtocolError::LockNumber{open->lock}).message());
  }
  return {};
}

Task<Result<void>> run_command(const transport::LinkHandle& link, const Command& command, std::ostream& out,
                               const DirectSettings& settings);

}  // namespace

Task<Result<void>> print_board_status(const transport::LinkHandle& link, std::uint8_t board,
                                      std::ostream& out) {
  auto status = co_await link.status(board);
  if (!status) co_return tl::unexpected(fmt::format("board {} did not answer", board));
  std::string text = fmt::format("board {}:\n  lock  hook       door\n", board);
  for (std::uint8_t lock = 1; lock <= 16; ++lock) {
    text += fmt::format("  {:>4}  {:<9}  {}\n", lock, hook_word(status->hook(lock)),
                        door_word(status->door(lock)));
  }
  text += "(raw board bits; per-lock invertSensor is NOT applied here)\n";
  print(out, text);
  co_return Result<void>{};
}

namespace {

Task<Result<void>> run_command(const transport::LinkHandle& link, const Command& command, std::ostream& out,
                               const DirectSettings& settings) {
  if (const auto* open = std::get_if<Open>(&command)) {
    auto opened = co_await open_lock(link, *open, out, settings);
    co_return opened;
  }
  if (const auto* watch = std::get_if<Watch>(&command)) {
    auto watched = co_await watch_board(link, *watch, out, settings);
    co_return watched;
  }
  auto printed = co_await print_board_status(link, std::get<Status>(command).board, out);
  co_return printed;
}

}  // namespace

Task<Result<void>> run_direct(std::optional<std::filesystem::path> config_path, Command command,
                              std::ostream& out, DirectSettings settings) {
  auto config = config::load_config(config_path, config::AcceptedFiles::kAny);
  if (!config) co_return tl::unexpected(config.error().message());
  const auto& connection = config->file.connection;
  print(out, fmt::format("connecting to {}:{} ({})\n", connection.host, connection.port,
                         protocol::to_string(config->dialect)));
  // This tool never reboots the module: it is the foreign session the daemon would reboot for. The
  // task is detached; it ends with the last handle, or with the process.
  auto executor = co_await asio::this_coro::executor;
  auto spawned = transport::LinkHandle::spawn(executor, connection.host, connection.port, config->dialect,
                                              std::nullopt, settings.link);
  auto checked = check_ranges(command);
  if (!checked) co_return checked;
  auto result = co_await run_command(spawned.first, command, out, settings);
  co_return result;
}

}  // namespace tavrin::direct

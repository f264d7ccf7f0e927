// tavrin-controller: loads the configuration, sets up logging and runs one generation of the lock
// service after another until SIGINT or SIGTERM.
//   tavrin-controller [CONFIG]

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "controller/controller.hpp"
#include "logging/log.hpp"
#include "logging/setup.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_handle.hpp"

namespace tavrin {

namespace {

constexpr std::string_view kTarget = "tavrin_controller";

// SIGINT and SIGTERM, each watched by a task of its own that queues what it receives: the main loop
// then races only the queue's readiness against a reload, and no signal can be taken by a losing wait.
// Both are installed once for the whole process, so a signal that arrives while no generation runs
// (during a start or a stop) waits for the next wait instead of ending the process abruptly.
class Signals {
 public:
  explicit Signals(asio::any_io_executor executor) {
    auto [tx, rx] = runtime::make_queue<int>(kQueued);
    received_ = std::move(rx);
    auto interrupt = std::make_shared<asio::signal_set>(executor);
    auto terminate = std::make_shared<asio::signal_set>(executor);
    boost::system::error_code ec;
    interrupt->add(SIGINT, ec);
    runtime::spawn(executor, watch(interrupt, tx), "SIGINT watch");
    terminate->add(SIGTERM, ec);
    if (ec) {
      logging::warn(kTarget, "could not listen for SIGTERM: {}", ec.message());
    } else {
      runtime::spawn(executor, watch(terminate, tx), "SIGTERM watch");
    }
  }

  // Waits until a signal was received; takes nothing.
  Task<bool> ready() { return received_.ready(); }

  // The signal received, logged, if any.
  bool take() {
    auto signal = received_.try_recv();
    if (!signal) return false;
    if (*signal == SIGINT) {
      logging::info(kTarget, "received SIGINT");
    } else {
      logging::info(kTarget, "received SIGTERM");
    }
    return true;
  }

 private:
  static constexpr std::size_t kQueued = 4;

  static Task<void> watch(std::shared_ptr<asio::signal_set> set, runtime::Sender<int> tx) {
    for (;;) {
      auto [ec, signal] = co_await set->async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      (void)tx.try_send(std::move(signal));  // one pending signal is enough to stop
    }
  }

  runtime::Receiver<int> received_;
};

enum class Woke { kSignal, kReload };

// Waits for a signal or, while the reload queue is open, a new configuration; when both are ready the
// choice is random.
Task<std::pair<Woke, std::optional<config::Config>>> wait_for_signal_or_reload(
    Signals& signals, controller::Controller& running) {
  using namespace asio::experimental::awaitable_operators;
  auto& reloads = running.reloads();
  std::mt19937 coin{std::random_device{}()};
  for (;;) {
    if (reloads.ended()) {
      (void)co_await signals.ready();
      if (signals.take()) co_return std::pair{Woke::kSignal, std::optional<config::Config>()};
      continue;
    }
    // Only readiness is raced; the winner's value is taken afterwards, so the loser keeps its own.
    std::size_t first;
    if (coin() & 1) {
      first = (co_await (signals.ready() || reloads.ready())).index();
    } else {
      first = 1 - (co_await (reloads.ready() || signals.ready())).index();
    }
    if (first == 0 && signals.take()) co_return std::pair{Woke::kSignal, std::optional<config::Config>()};
    if (auto next = reloads.try_recv()) co_return std::pair{Woke::kReload, std::move(next)};
  }
}

Task<int> run_daemon(std::optional<std::filesystem::path> path) {
  // What the load reports (the machine-configuration override's warnings among it) comes before the
  // log output can exist; it is written as soon as that is set up.
  logging::HeldEvents load_events;
  auto loaded = config::load_config(path);
  if (!loaded) {
    std::cerr << "configuration error: " << loaded.error().message() << "\n";
    co_return 1;
  }
  logging::init_logging(loaded->file.logging.level);
  load_events.release();

  Signals signals(co_await asio::this_coro::executor);
  config::Config current = std::move(*loaded);
  std::optional<config::Config> previous;
  controller::ControllerSettings settings;
  for (;;) {
    controller::report_boards_without_locks(current);
    auto started = co_await controller::Controller::start(current, settings);
    if (!started) {
      if (!previous) {
        logging::error(kTarget, "failed to start: {}", started.error());
        co_return 1;
      }
      logging::error(kTarget, "could not start with the reloaded configuration ({}); reverting",
                     started.error());
      // Its watchers compare with the files as this attempt read them: the edit that failed is not
      // tried again until its file changes, and one made since is not lost.
      previous->config_read = std::move(current.config_read);
      previous->machine_config_read = std::move(current.machine_config_read);
      current = std::move(*previous);
      previous.reset();
      continue;
    }
    previous = current;
    std::shared_ptr<controller::Controller> running = std::move(*started);
    auto [woke, next] = co_await wait_for_signal_or_reload(signals, *running);
    co_await running->stop();
    running.reset();
    if (woke == Woke::kSignal) co_return 0;
    // Every later generation's link follows one that has just let go of the module's session.
    settings.link.after_restart = true;
    logging::info(kTarget, "rebuilding with the new configuration");
    current = std::move(*next);
  }
}

}  // namespace

}  // namespace tavrin

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> path;
  if (argc > 1) path = std::filesystem::path(argv[1]);
  tavrin::runtime::Runtime runtime;
  return runtime.block_on(tavrin::run_daemon(std::move(path)));
}

#include "bridge/discovery/temp_alias.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <iostream>
#include <vector>

#include "bridge/discovery/command.hpp"
#include "common/ipv4.hpp"
#include "common/text.hpp"
#include "common/white_space.hpp"
#include "runtime/blocking.hpp"

namespace tavrin::bridge::discovery {

namespace {

Task<Result<CommandOutput>> run_ip(std::vector<std::string> argv) {
  return runtime::spawn_blocking([argv = std::move(argv)] { return run_command(argv); });
}

}  // namespace

Result<std::string> alias_address(const Range& range, std::string_view text,
                                  std::optional<std::uint32_t> avoid) {
  if (range.prefix >= 32) {
    // A single address is reached from its own /24, never from a neighbouring network.
    const std::uint32_t network = network_of(range.network, 24);
    if (range.network == network || range.network == network + 255) {
      return unexpected(fmt::format(
          "range {} is the network or broadcast address of its /24; no temporary alias can reach it", text));
    }
    const std::uint32_t alias = range.network + 1 == network + 255 ? range.network - 1 : range.network + 1;
    return fmt::format("{}/24", ipv4_text(alias));
  }
  const std::uint64_t size = std::uint64_t{1} << (32 - range.prefix);
  // The highest usable address, or the one below it when that is the module to reach.
  for (std::uint64_t offset = size - 2; offset >= 1 && offset + 3 >= size; --offset) {
    const std::uint32_t alias = range.network + static_cast<std::uint32_t>(offset);
    if (alias != avoid) return fmt::format("{}/{}", ipv4_text(alias), range.prefix);
  }
  return unexpected(fmt::format("range {} leaves no address for a temporary alias", text));
}

Task<Result<TempAlias>> add_temp_alias(std::string range_text, std::string interface,
                                       std::optional<std::uint32_t> avoid) {
  const auto range = parse_range(range_text);
  if (!range) co_return unexpected(range.error());
  auto address = alias_address(*range, range_text, avoid);
  if (!address) co_return unexpected(address.error());
  TempAlias alias{std::move(*address), interface};
  std::vector<std::string> argv{"ip", "addr", "add", alias.address, "dev", interface};
  auto running = run_ip(std::move(argv));
  auto ran = co_await std::move(running);
  if (!ran) co_return unexpected(fmt::format("could not run `ip`: {}", ran.error()));
  if (ran->signal != 0) {
    // Killed after it may have told the kernel: make sure no alias stays behind.
    auto undoing = remove_temp_alias(alias);
    co_await std::move(undoing);
    co_return unexpected(
        fmt::format("interrupted while adding temporary alias {} on {} (`ip` ended by signal {})",
                    alias.address, interface, ran->signal));
  }
  if (!ran->success) {
    std::string detail(trim_white_space(utf8_lossy(ran->err)));
    if (detail.empty()) detail = "permission denied";
    co_return unexpected(fmt::format(
        "cannot add temporary alias {} on {} ({}); foreign-subnet discovery needs root — rerun with sudo",
        alias.address, interface, detail));
  }
  co_return alias;
}

Task<void> remove_temp_alias(TempAlias alias) {
  std::vector<std::string> argv{"ip", "addr", "del", alias.address, "dev", alias.interface};
  auto running = run_ip(std::move(argv));
  auto ran = co_await std::move(running);
  (void)ran;
}

const std::vector<int>& stop_signal_numbers() {
  static const std::vector<int> numbers = [] {
    std::vector<int> list{SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGUSR1,   SIGUSR2, SIGALRM,
                          SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT, SIGXCPU, SIGXFSZ};
    // The C library keeps the ones below SIGRTMIN() for itself.
    for (int n = SIGRTMIN; n <= SIGRTMAX; ++n) list.push_back(n);
    return list;
  }();
  return numbers;
}

struct StopSignals::State {
  explicit State(asio::any_io_executor executor)
      : signals(executor), wake(executor, asio::steady_timer::time_point::max()) {
    for (const int number : stop_signal_numbers()) {
      boost::system::error_code ignored;
      signals.add(number, ignored);
    }
  }

  asio::signal_set signals;
  // Waiters of arrived() sleep on it; a signal or the last unshield cancels it.
  asio::steady_timer wake;
  std::optional<int> received;
  int holders = 0;
  int shields = 0;
  std::function<void()> cleanup;
};

namespace {

// Gives the signal back its default action and raises it, after the cleanup and what standard output
// holds.
[[noreturn]] void end_by(int number, asio::signal_set& signals, const std::function<void()>& cleanup) {
  if (cleanup) cleanup();
  boost::system::error_code ignored;
  signals.clear(ignored);
  std::cout.flush();
  std::fflush(nullptr);
  ::signal(number, SIG_DFL);
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(number);
  ::_exit(128 + number);
}

}  // namespace

StopSignals::StopSignals(asio::any_io_executor executor) : state_(std::make_shared<State>(executor)) {
  state_->signals.async_wait([state = state_](const boost::system::error_code& ec, int number) {
    if (ec) return;
    state->received = number;
    if (state->holders == 0) end_by(number, state->signals, state->cleanup);
    state->wake.cancel();
  });
}

StopSignals::~StopSignals() {
  boost::system::error_code ignored;
  state_->signals.cancel(ignored);
  state_->wake.cancel();
}

std::optional<int> StopSignals::received() const { return state_->received; }

Task<void> StopSignals::arrived() {
  auto state = state_;
  while (!state->received || state->shields > 0) {
    // Woken by the signal's or the last unshield's cancel, or cancelled by the race it lost.
    co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return;
  }
}

void StopSignals::shield() { ++state_->shields; }

void StopSignals::unshield() {
  if (--state_->shields == 0) state_->wake.cancel();
}

void StopSignals::on_stop(std::function<void()> cleanup) { state_->cleanup = std::move(cleanup); }

void StopSignals::hold() { ++state_->holders; }

Task<void> StopSignals::release() {
  auto state = state_;
  // A signal sent while `ip` ran is handled only once the reactor has read it, which may come after
  // the completion that brought us here (a starved loop thread): one reactor turn (a timer already
  // due) and one pass through the queue let it through first, so the run never starts another range.
  asio::steady_timer due(co_await asio::this_coro::executor, asio::steady_timer::time_point::min());
  co_await due.async_wait(asio::as_tuple(asio::use_awaitable));
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if (--state->holders == 0 && state->received) end_by(*state->received, state->signals, state->cleanup);
}

}  // namespace tavrin::bridge::discovery

#include "bridge/discovery/temp_alias.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <vector>

#include "bridge/discovery/command.hpp"
#include "common/white_space.hpp"
#include "config/text_file.hpp"
#include "runtime/blocking.hpp"

namespace tavrin::bridge::discovery {

namespace {

Task<Result<CommandOutput>> run_ip(std::vector<std::string> argv) {
  return runtime::spawn_blocking([argv = std::move(argv)] { return run_command(argv); });
}

}  // namespace

std::string alias_address(const Range& range) {
  if (range.prefix >= 32) return fmt::format("{}/24", ipv4_text(range.network + 1));
  const std::uint64_t size = std::uint64_t{1} << (32 - range.prefix);
  const std::uint64_t offset = size > 2 ? size - 2 : 1;
  return fmt::format("{}/{}", ipv4_text(range.network + static_cast<std::uint32_t>(offset)), range.prefix);
}

Task<Result<TempAlias>> add_temp_alias(std::string range_text, std::string interface) {
  const auto range = parse_range(range_text);
  if (!range) co_return unexpected(range.error());
  TempAlias alias{alias_address(*range), interface};
  std::vector<std::string> argv{"ip", "addr", "add", alias.address, "dev", interface};
  auto running = run_ip(std::move(argv));
  auto ran = co_await std::move(running);
  if (!ran) co_return unexpected(fmt::format("could not run `ip`: {}", ran.error()));
  if (!ran->success) {
    std::string detail(trim_white_space(config::utf8_lossy(ran->err)));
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

StopSignals::StopSignals(asio::any_io_executor executor) : signals_(executor, SIGINT, SIGTERM) {}

Task<int> StopSignals::wait() {
  // An error throws, so a failed wait never wins a race against the work.
  const int number = co_await signals_.async_wait(asio::use_awaitable);
  co_return number;
}

void StopSignals::end_process(int signal) {
  boost::system::error_code ignored;
  signals_.clear(ignored);
  std::cout.flush();
  std::fflush(nullptr);
  ::signal(signal, SIG_DFL);
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

}  // namespace tavrin::bridge::discovery

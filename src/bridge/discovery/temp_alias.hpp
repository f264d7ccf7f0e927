#pragma once
// The temporary address alias through which a sweep or an adoption reaches a network the host is not
// on, added and removed with the host's `ip` command, and the stop signals caught while one exists.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/discovery/range.hpp"
#include "common/result.hpp"
#include "common/task.hpp"

namespace tavrin::bridge::discovery {

inline constexpr std::string_view kTarget = "tavrin::bridge::discovery";

struct TempAlias {
  std::string address;  // "{alias address}/{alias prefix}", exactly as passed to `ip`
  std::string interface;

  bool operator==(const TempAlias&) const = default;
};

// The alias address with its prefix for a range (`text` as given): the last usable address of the
// range with its prefix, or the one below it when that is `avoid`; for a single address, the next
// address in its /24 (the one before it when the next is the /24's broadcast). The alias thus never
// leaves the range or the address's /24 and is never its network, broadcast or target. Errors: "range
// {text} leaves no address for a temporary alias" (a /31), "range {text} is the network or broadcast
// address of its /24; no temporary alias can reach it".
Result<std::string> alias_address(const Range& range, std::string_view text,
                                  std::optional<std::uint32_t> avoid = std::nullopt);

// Runs `ip addr add {address} dev {interface}` (off the event loop), the address not being `avoid`.
// Errors: parse_range's, alias_address's, "could
// not run `ip`: {error}", "cannot add temporary alias {address} on {interface} ({detail});
// foreign-subnet discovery needs root — rerun with sudo" with the command's standard error as detail,
// and "interrupted while adding temporary alias {address} on {interface} (`ip` ended by signal {n})"
// when something killed the command; the alias it may have added by then is removed again.
Task<Result<TempAlias>> add_temp_alias(std::string range_text, std::string interface,
                                       std::optional<std::uint32_t> avoid = std::nullopt);

// Runs `ip addr del`; every outcome is ignored.
Task<void> remove_temp_alias(TempAlias alias);

// The signals that end a process by default and are sent to it from outside (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, the real-time signals and the rest); not the ones a fault of
// the process itself raises (SIGSEGV, SIGABRT, ...).
const std::vector<int>& stop_signal_numbers();

// The stop signals of a run that may hold a temporary alias or change the module, caught on the
// executor's event loop from construction until destruction. One that arrives while nothing is held
// ends the process at once by that signal, as it would have without us; one that arrives while an
// alias (or anything else) is held waits until with_temp_alias has removed the alias, then ends the
// process the same way. Make one per run, before the first alias, and keep it to the end of the run:
// a signal caught by a set that goes away is lost.
class StopSignals {
 public:
  explicit StopSignals(asio::any_io_executor executor);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The number of the stop signal that arrived, if one did.
  std::optional<int> received() const;
  // Completes once a stop signal has arrived and no shield is up. It takes nothing, so it may lose a
  // race harmlessly.
  Task<void> arrived();

  // Between shield and unshield a work raced against arrived() is not abandoned: what must finish
  // once begun (a change the module has taken and the file that follows it) finishes.
  void shield();
  void unshield();

  // Runs just before a signal ends the process (on the event loop): removes what an unfinished run
  // would leave behind. Empty to clear.
  void on_stop(std::function<void()> cleanup);

  // Between hold and release a signal does not end the process; release ends it when one arrived,
  // including one that has reached the process but is still on its way through the event loop.
  void hold();
  Task<void> release();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Adds the alias for `range_text` on `interface` (add_temp_alias, not at `avoid`), runs `work(alias)`
// (a callable giving Task<Result<T>>) while it is held and removes it again. A stop signal meanwhile
// lets a running `ip` finish, skips or abandons the work (outside its shields), removes the alias and
// ends the process by that signal. Gives the work's result, or add_temp_alias's error.
template <class T, class Work>
Task<Result<T>> with_temp_alias(StopSignals& stop, std::string range_text, std::string interface,
                                std::optional<std::uint32_t> avoid, Work work);

// Runs `work()` (giving Task<Result<T>>) with `stop` held: a stop signal abandons it outside its
// shields and then ends the process.
template <class T, class Work>
Task<Result<T>> with_stop_held(StopSignals& stop, Work work);

}  // namespace tavrin::bridge::discovery

#include "bridge/discovery/temp_alias_inl.hpp"

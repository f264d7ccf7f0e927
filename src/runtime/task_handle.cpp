/*
 * Spawns a coroutine bound to a cancellation signal, with a shared state whose finished latch the
 * completion handler sets, so handles can abort, poll or join the task. An exception that escapes
 * is logged with the task's name, except an aborted operation, which is logged at all only when it
 * is not operation_aborted.
 */
#include "runtime/task_handle.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

#include "logging/log.hpp"
#include "runtime/time.hpp"

namespace tavrin::runtime {

namespace {
constexpr std::string_view kTarget = "tavrin::runtime";
}  // namespace

TaskHandle spawn(asio::any_io_executor executor, Task<void> task, std::string name) {
  auto state = std::make_shared<detail::TaskState>(std::move(executor));
  asio::co_spawn(state->executor, std::move(task),
                 asio::bind_cancellation_slot(
                     state->signal.slot(), [state, name = std::move(name)](std::exception_ptr error) {
                       if (error) {
                         try {
                           std::rethrow_exception(error);
                         } catch (const boost::system::system_error& e) {
                           // operation_aborted is what a cancellation from abort() usually ends
                           // with, so it is not reported.
                           if (e.code() != asio::error::operation_aborted) {
                             logging::error(kTarget, "{} ended by an exception: {}", name, e.what());
                           }
                         } catch (const std::exception& e) {
                           logging::error(kTarget, "{} ended by an exception: {}", name, e.what());
                         } catch (...) {
                           logging::error(kTarget, "{} ended by an exception", name);
                         }
                       }
                       state->affinity.check("TaskHandle");
                       // Set on normal and failed endings alike, so join() and join_for() wake
                       // either way.
                       state->finished.set();
                     }));
  return TaskHandle(state);
}

void TaskHandle::abort() {
  if (!state_) return;
  // The signal may only be emitted where the task runs.
  asio::post(state_->executor, [state = state_] {
    state->affinity.check("TaskHandle");
    // A task that has already finished is not signalled, so an abort that races its end does
    // nothing.
    if (!state->finished.is_set()) state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const {
  if (!state_) return true;
  state_->affinity.check("TaskHandle");
  return state_->finished.is_set();
}

Task<bool> TaskHandle::join_for(std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto state = state_;
  if (!state) co_return true;
  (void)co_await (state->finished.wait() || sleep_for(limit));
  co_return state->finished.is_set();
}

Task<void> TaskHandle::join() {
  auto state = state_;
  if (!state) co_return;
  // A cancelled wait is waited again: the caller wants the end, however long it takes.
  while (!state->finished.is_set()) (void)co_await state->finished.wait();
}

}  // namespace tavrin::runtime

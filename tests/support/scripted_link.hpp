#pragma once
// A stand-in for the link task that answers from a script instead of a bridge module, for tests that
// must decide exactly which request gets which answer (a board silent on the third poll, one board
// refusing a write) or hold a request until the test lets it go. It records every request with the
// instant it arrived. Tests drive it with plain calls from their own thread; what reaches the answering
// task's queues is done on the loop, which owns them.

#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "runtime/queue.hpp"
#include "runtime/task_handle.hpp"
#include "transport/link.hpp"

namespace tavrin::testing {

class ScriptedLink {
 public:
  using Clock = std::chrono::steady_clock;
  using Kind = transport::LinkRequest::Kind;

  struct Request {
    Kind kind = Kind::Status;
    std::uint8_t board = 0;
    std::uint8_t lock = 0;
    std::uint32_t unlock_ms = 0;
    Clock::time_point at;
  };

  // Spawns the answering task on `executor`; it ends once every handle is gone.
  explicit ScriptedLink(asio::any_io_executor executor) : executor_(executor) {
    auto [tx, rx] = runtime::make_queue<transport::LinkRequest>(transport::kRequestQueueCapacity);
    handle_ = std::make_shared<transport::LinkHandle>(std::move(tx));
    auto [gate_tx, gate_rx] = runtime::make_queue<int>(1 << 20);
    gate_ = std::make_shared<runtime::Sender<int>>(std::move(gate_tx));
    task_ = runtime::spawn(std::move(executor), serve(state_, std::move(rx), std::move(gate_rx)),
                           "scripted link");
  }

  ~ScriptedLink() {
    // The gate, the handle and the task are the loop's to drop.
    asio::post(executor_, [gate = std::move(gate_), handle = std::move(handle_), task = std::move(task_)] {});
  }
  ScriptedLink(const ScriptedLink&) = delete;
  ScriptedLink& operator=(const ScriptedLink&) = delete;

  // A copy for the code under test, taken on the loop (from any thread). Drop every copy (and call
  // release_handle) to end the task.
  transport::LinkHandle handle() const {
    auto copy = [this] { return handle_ ? *handle_ : transport::LinkHandle(); };
    return asio::dispatch(executor_, asio::use_future(copy)).get();
  }
  void release_handle() {
    asio::post(executor_, [handle = std::move(handle_)] {});
  }
  runtime::TaskHandle& task() { return task_; }

  // A board answers status requests with its current flags unless silent; boards answer from the start.
  void set_flag(std::uint8_t board, std::size_t index, bool set) {
    std::lock_guard lock(state_->mutex);
    state_->boards[board].flags[index] = set;
  }
  void set_hook(std::uint8_t board, std::uint8_t lock, bool set) { set_flag(board, lock - 1, set); }
  void set_door(std::uint8_t board, std::uint8_t lock, bool set) { set_flag(board, 16 + lock - 1, set); }
  void set_silent(std::uint8_t board, bool silent) {
    std::lock_guard lock(state_->mutex);
    state_->boards[board].silent = silent;
  }
  // The next status requests of `board` answer in this order (true: answer, false: silent) before the
  // standing rule applies again.
  void script(std::uint8_t board, std::vector<bool> answers) {
    std::lock_guard lock(state_->mutex);
    for (bool a : answers) state_->boards[board].script.push_back(a);
  }
  // Unlock and set-unlock-time requests for this board (any lock when `lock` is 0) give false.
  void refuse_writes(std::uint8_t board, std::uint8_t lock = 0) {
    std::lock_guard guard(state_->mutex);
    state_->refused.insert({board, lock});
  }
  // While held, each request of this kind waits for one release() before it is answered; the ones
  // behind it wait too, as at a real link.
  void hold(bool on, Kind kind = Kind::Status) {
    std::lock_guard lock(state_->mutex);
    if (on) {
      state_->held.insert(kind);
    } else {
      state_->held.erase(kind);
    }
  }
  void release(int n = 1) {
    asio::post(executor_, [gate = gate_, n] {
      for (int i = 0; i < n; ++i) gate->try_send(1);
    });
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
  }
  std::vector<Request> requests_of(Kind kind) const {
    std::vector<Request> out;
    for (const auto& r : requests()) {
      if (r.kind == kind) out.push_back(r);
    }
    return out;
  }
  // Waits until at least `n` requests arrived; gives whether they did in time.
  bool wait_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->requests.size() >= n; });
  }

 private:
  struct Board {
    std::array<bool, 32> flags{};
    bool silent = false;
    std::deque<bool> script;
  };

  // Shared with the task, so the task may outlive the object.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::uint8_t, Board> boards;
    std::set<std::pair<std::uint8_t, std::uint8_t>> refused;
    std::set<Kind> held;
    std::vector<Request> requests;
  };

  static Task<void> serve(std::shared_ptr<State> state, runtime::Receiver<transport::LinkRequest> requests,
                          runtime::Receiver<int> gate) {
    for (;;) {
      auto request = co_await requests.recv();
      if (!request) co_return;
      bool held;
      {
        std::lock_guard lock(state->mutex);
        state->requests.push_back(
            Request{request->kind, request->board, request->lock, request->unlock_ms, Clock::now()});
        held = state->held.contains(request->kind);
        // Decided together with the recording, so a test that saw the request arrive can change the
        // flags for the next one without touching this answer.
        if (!held) answer(*state, *request);
        state->changed.notify_all();
      }
      if (held) {
        auto token = co_await gate.recv();
        (void)token;
        std::lock_guard lock(state->mutex);
        answer(*state, *request);
      }
    }
  }

  static void answer(State& state, transport::LinkRequest& request) {
    if (request.kind == Kind::Status) {
      Board& board = state.boards[request.board];
      bool answers = !board.silent;
      if (!board.script.empty()) {
        answers = board.script.front();
        board.script.pop_front();
      }
      std::optional<protocol::BoardStatus> reply;
      if (answers) reply = protocol::BoardStatus{board.flags, request.board, 0x30};
      request.status_reply.send(reply);
    } else {
      const bool refused =
          state.refused.contains({request.board, 0}) || state.refused.contains({request.board, request.lock});
      request.written_reply.send(!refused);
    }
  }

  asio::any_io_executor executor_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  // Shared with what is posted to the loop, where they are last dropped.
  std::shared_ptr<runtime::Sender<int>> gate_;
  std::shared_ptr<transport::LinkHandle> handle_;
  runtime::TaskHandle task_;
};

}  // namespace tavrin::testing

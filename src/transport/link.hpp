#pragma once
// The link task: the only owner of the TCP connection to the bridge module's data port. Other tasks
// talk to it only through a LinkHandle; the task serves their requests strictly one after another,
// connects lazily, backs off after failures, drops a connection that stays silent (a half-open socket)
// and, when configured, reboots the module after a run of refused connects. It reads its generation's
// stop state: once writes are refused it writes no frame that acts on a board. Log target
// "tavrin::transport".

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/admin/bridge_admin.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "protocol/protocol.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/queue.hpp"
#include "runtime/stop_state.hpp"
#include "runtime/task_handle.hpp"

namespace tavrin::transport {

inline constexpr std::string_view kTarget = "tavrin::transport";
inline constexpr std::size_t kRequestQueueCapacity = 32;
// The receive buffer is emptied once a read takes it past this: a stream that long without a frame
// has lost its framing.
inline constexpr std::size_t kReceiveLimit = 1024;
inline constexpr std::size_t kReadChunk = 256;
// Status requests in a row without a reply, while connected, before the socket may count as
// half-open (see Link::looks_half_open).
inline constexpr std::uint32_t kSilentLimit = 5;

// The link's timing; tests pass small values.
struct LinkSettings {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds reply_deadline{400};  // from the completed write of a status query
  std::chrono::milliseconds first_backoff{1000};
  std::chrono::milliseconds max_backoff{15000};
  // The least time between two warnings about a receive buffer thrown away on one connection.
  std::chrono::milliseconds overflow_warning_interval{1000};
  // How long a close waits for the module to close its side of the connection.
  std::chrono::milliseconds close_wait{2000};
  // A link started right after another one let go of the module's one session: the module may refuse
  // for a moment while it re-arms it. The link's first connect then retries a refusal every
  // `rearm_interval` for up to `rearm_window` before the ordinary back-off applies.
  bool after_restart = false;
  std::chrono::milliseconds rearm_interval{100};
  std::chrono::milliseconds rearm_window{2000};
};

// One request to the link task with its one-shot reply slot. A status request answers through
// `status_reply` (nothing when no reply came in time); unlock and set-unlock-time through
// `written_reply` (true means only that the frame was handed to the connection), and they hear through
// `writing` when the link begins to write their frame, which a refusal of writes no longer stops. Close
// ends the task (see LinkHandle::close) and answers nothing.
struct LinkRequest {
  enum Kind : std::uint8_t { Status = 0, Unlock = 1, SetUnlockTime = 2, Close = 3 };

  Kind kind = Status;
  std::uint8_t board = 0;       // 0..15
  std::uint8_t lock = 0;        // 1..16, unlock only
  std::uint32_t unlock_ms = 0;  // set-unlock-time only
  runtime::OneShotSender<std::optional<protocol::BoardStatus>> status_reply;
  runtime::OneShotSender<bool> written_reply;
  runtime::OneShotSender<bool> writing;
};

// Rebooting the module through its web pages after a run of refused connects; the reboot is awaited
// inside the link task.
struct RefusalReboot {
  bridge::admin::BridgeAdmin admin;
  std::uint32_t threshold = 1;  // refused connects in a row before a reboot, at least 1
};

class LinkHandle {
 public:
  LinkHandle() = default;
  explicit LinkHandle(runtime::Sender<LinkRequest> sender,
                      std::shared_ptr<const runtime::StopState> stop = nullptr)
      : sender_(std::move(sender)), stop_(std::move(stop)) {}

  // Creates the request queue and the link in its start state and spawns the task on `executor`. Does
  // not connect. The task ends once every copy of the returned handle is gone. `stop` is the stop state
  // of the link's generation; none for a link outside one, whose writes are never refused.
  static std::pair<LinkHandle, runtime::TaskHandle> spawn(
      asio::any_io_executor executor, std::string host, std::uint16_t port, protocol::BoardProtocol dialect,
      std::optional<RefusalReboot> reboot, LinkSettings settings = {},
      std::shared_ptr<const runtime::StopState> stop = nullptr);

  // The board's status, or nothing (no reply in time, the link unavailable, or the task gone).
  Task<std::optional<protocol::BoardStatus>> status(std::uint8_t board) const;
  // Whether the frame was written; false also when the task is gone or writes are refused. The board
  // does not confirm. Once the stop state refuses writes, the caller gets false at once instead of
  // waiting behind the link, unless the link had begun writing the frame: that one is finished, and its
  // caller gets the outcome. Status queries still go out then.
  Task<bool> unlock(std::uint8_t board, std::uint8_t lock) const;
  Task<bool> set_unlock_time(std::uint8_t board, std::uint32_t millis) const;
  // Asks the task to end once it has served the requests queued before this one: it closes its
  // connection, waits (at most `LinkSettings::close_wait`) for the module to close its side, so the
  // module's one session is free for the next link, and ends; later requests fail. Gives whether the
  // request was queued. A stopping generation's controller calls it and then joins the task.
  Task<bool> close() const;

  explicit operator bool() const { return static_cast<bool>(sender_); }

 private:
  // Queues an unlock or set-unlock-time request and gives its reply, cut short by refused writes.
  Task<bool> write(LinkRequest request) const;

  mutable runtime::Sender<LinkRequest> sender_;
  std::shared_ptr<const runtime::StopState> stop_;
};

// The task's own state; owned by the task alone and touched by nothing else.
class Link {
 public:
  using Clock = std::chrono::steady_clock;

  Link(std::string host, std::uint16_t port, protocol::BoardProtocol dialect,
       std::optional<RefusalReboot> reboot, runtime::Receiver<LinkRequest> requests,
       LinkSettings settings = {}, std::shared_ptr<const runtime::StopState> stop = nullptr);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Serves requests until every handle is gone.
  Task<void> run();

  // Writes the frame, connecting first when no connection is open and no back-off is pending. True
  // when the whole frame was written.
  Task<bool> send(const protocol::Frame& frame);
  // One connect attempt within the connect time limit (after a restart, the first one also retries
  // refusals while the module re-arms); on failure schedules the retry (and, after enough refusals,
  // the module's reboot).
  Task<bool> connect();
  // The first status reply of `board` in the receive buffer, consuming every frame up to it.
  std::optional<protocol::BoardStatus> take_status_reply(std::uint8_t board);
  Task<std::optional<protocol::BoardStatus>> status(std::uint8_t board);

  bool connected() const { return stream_.has_value(); }

 private:
  // The tests' look at the receive buffer (tests/support/link_probe.hpp).
  friend struct LinkProbe;

  // send() for the frame of an unlock or set-unlock-time request, unless writes are refused, also when
  // that happened while connecting.
  Task<bool> send_acting(const protocol::Frame& frame, LinkRequest& request);
  bool writes_refused() const { return stop_ && stop_->reached(runtime::StopPhase::kWritesRefused); }
  // connect(), unless a back-off is pending: false at once then.
  Task<bool> connect_when_due();
  // What of `frame` the open connection takes without waiting; nothing when the write failed (the
  // link is dropped then).
  std::optional<std::size_t> write_now(const protocol::Frame& frame);
  // The rest of `frame` after its first `written` bytes.
  Task<bool> write_rest(const protocol::Frame& frame, std::size_t written);
  void drop(const std::string& reason);
  // Closes the connection in order for close().
  Task<void> close_gracefully();
  void schedule_retry(const std::string& reason);
  // Counts a status request of `board` that went unanswered on the open connection.
  void note_silence(std::uint8_t board);
  // Whether the unanswered requests since the last reply say that nothing answers on the connection.
  bool looks_half_open() const;
  // Empties an overflowing receive buffer, warning at most once per overflow_warning_interval.
  void discard_overflow();

  // The reply deadline of the status request in progress. One timer serves every request and is
  // re-armed only when it fires before the current deadline: arming a timer per request cost a
  // timerfd update per board exchange. Shared with the timer's handler, which may run after the Link
  // is gone (`link` is then null).
  struct Deadline {
    Link* link = nullptr;
    Clock::time_point at;
    bool waiting = false;
    bool armed = false;
  };
  void arm_deadline();
  void on_deadline();

  std::optional<asio::ip::tcp::socket> stream_;
  std::optional<asio::steady_timer> deadline_timer_;
  std::shared_ptr<Deadline> deadline_ = std::make_shared<Deadline>();
  std::shared_ptr<const runtime::StopState> stop_;
  std::string host_;
  std::vector<std::uint8_t> rx_;
  std::array<protocol::Frame, 16> status_queries_;  // by board, built on first use
  std::optional<RefusalReboot> reboot_;
  Clock::duration backoff_;
  std::optional<Clock::time_point> next_attempt_;
  // Since the last status reply on this connection (or its start): the unanswered status requests,
  // in all and per board.
  std::uint32_t silent_requests_ = 0;
  std::array<std::uint8_t, 16> silent_by_board_{};
  std::uint16_t answered_boards_ = 0;  // bit per board that replied on this connection
  // Receive buffer overflows: bytes thrown away since the last warning, and when this connection last
  // warned about one.
  std::size_t discarded_unreported_ = 0;
  std::optional<Clock::time_point> last_overflow_warning_;
  std::uint32_t refusals_ = 0;
  std::uint16_t port_;
  protocol::BoardProtocol dialect_;
  bool rebooted_ = false;
  bool connect_tried_ = false;
  runtime::Receiver<LinkRequest> requests_;
  LinkSettings settings_;
};

}  // namespace tavrin::transport

#include "transport/link.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>

#include "common/text.hpp"
#include "logging/log.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/tcp_connect.hpp"
#include "runtime/time.hpp"

namespace tavrin::transport {

namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Task<void> run_owned(std::unique_ptr<Link> link) { co_await link->run(); }

}  // namespace

// ---- LinkHandle

std::pair<LinkHandle, runtime::TaskHandle> LinkHandle::spawn(asio::any_io_executor executor, std::string host,
                                                             std::uint16_t port,
                                                             protocol::BoardProtocol dialect,
                                                             std::optional<RefusalReboot> reboot,
                                                             LinkSettings settings,
                                                             std::shared_ptr<const runtime::StopState> stop) {
  auto [sender, receiver] = runtime::make_queue<LinkRequest>(kRequestQueueCapacity);
  auto link = std::make_unique<Link>(std::move(host), port, dialect, std::move(reboot), std::move(receiver),
                                     settings, stop);
  auto task = runtime::spawn(std::move(executor), run_owned(std::move(link)), "transport link");
  return {LinkHandle(std::move(sender), std::move(stop)), std::move(task)};
}

Task<std::optional<protocol::BoardStatus>> LinkHandle::status(std::uint8_t board) const {
  auto [reply, answer] = runtime::make_oneshot<std::optional<protocol::BoardStatus>>();
  LinkRequest request;
  request.kind = LinkRequest::Status;
  request.board = board;
  request.status_reply = std::move(reply);
  // Straight into the queue when it has room: the monitor asks for every board of every pass.
  const runtime::TrySend queued = sender_.try_send(std::move(request));
  if (queued == runtime::TrySend::kClosed) co_return std::nullopt;
  if (queued == runtime::TrySend::kFull) {
    const bool sent = co_await sender_.send(std::move(request));
    if (!sent) co_return std::nullopt;
  }
  auto status = co_await answer.wait();
  co_return status ? std::move(*status) : std::nullopt;
}

Task<bool> LinkHandle::unlock(std::uint8_t board, std::uint8_t lock) const {
  LinkRequest request;
  request.kind = LinkRequest::Unlock;
  request.board = board;
  request.lock = lock;
  co_return co_await write(std::move(request));
}

Task<bool> LinkHandle::set_unlock_time(std::uint8_t board, std::uint32_t millis) const {
  LinkRequest request;
  request.kind = LinkRequest::SetUnlockTime;
  request.board = board;
  request.unlock_ms = millis;
  co_return co_await write(std::move(request));
}

Task<bool> LinkHandle::write(LinkRequest request) const {
  auto [reply, answer] = runtime::make_oneshot<bool>();
  auto [begun, writing] = runtime::make_oneshot<bool>();
  request.written_reply = std::move(reply);
  request.writing = std::move(begun);
  if (!co_await sender_.send(std::move(request))) co_return false;
  auto stop = stop_;
  if (stop && !answer.done()) {
    auto answered = answer.ready();
    auto refused = stop->wait_for(runtime::StopPhase::kWritesRefused);
    auto raced = co_await (std::move(answered) || std::move(refused));
    (void)raced;
    // The link's answer first: a frame written just before the refusal is reported as written. One it
    // has not begun to write it will not write now, whenever it gets to it.
    if (!answer.done() && !writing.done()) co_return false;
  }
  co_return (co_await answer.wait()).value_or(false);
}

Task<bool> LinkHandle::close() const {
  LinkRequest request;
  request.kind = LinkRequest::Close;
  co_return co_await sender_.send(std::move(request));
}

// ---- Link

Link::Link(std::string host, std::uint16_t port, protocol::BoardProtocol dialect,
           std::optional<RefusalReboot> reboot, runtime::Receiver<LinkRequest> requests,
           LinkSettings settings, std::shared_ptr<const runtime::StopState> stop)
    : stop_(std::move(stop)),
      host_(std::move(host)),
      reboot_(std::move(reboot)),
      backoff_(settings.first_backoff),
      port_(port),
      dialect_(dialect),
      requests_(std::move(requests)),
      settings_(settings) {
  deadline_->link = this;
}

Link::~Link() { deadline_->link = nullptr; }

Task<void> Link::run() {
  for (;;) {
    auto request = requests_.try_recv();
    if (!request) request = co_await requests_.recv();
    if (!request) {
      // An aborted wait is not the end of the queue: only the last handle's drop is.
      if (requests_.ended()) logging::debug(kTarget, "transport task stopping: all handles dropped");
      co_return;
    }
    // Only exhausted resources throw here; one request failing that way must not leave every later
    // request of the generation without a link. Its reply slots close unanswered with it. Served
    // here rather than in a coroutine of its own: a status request comes for every board of every pass.
    std::string failure;
    try {
      switch (request->kind) {
        case LinkRequest::Status: {
          auto status = co_await this->status(request->board);
          request->status_reply.send(std::move(status));
          break;
        }
        case LinkRequest::Unlock: {
          const auto frame = protocol::build_unlock_frame(dialect_, request->board, request->lock);
          const bool written = co_await send_acting(frame, *request);
          request->written_reply.send(written);
          break;
        }
        case LinkRequest::SetUnlockTime: {
          const auto frame = protocol::build_set_unlock_time(dialect_, request->board, request->unlock_ms);
          const bool written = co_await send_acting(frame, *request);
          request->written_reply.send(written);
          break;
        }
        case LinkRequest::Close:
          co_await close_gracefully();
          logging::debug(kTarget, "transport task stopping: its generation stopped");
          co_return;
      }
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;  // the task was aborted
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) logging::error(kTarget, "link request failed: {}", failure);
  }
}

Task<std::optional<protocol::BoardStatus>> Link::status(std::uint8_t board) {
  // Built once per board: the query never changes.
  auto& query = status_queries_[board & 0x0F];
  if (query.empty()) query = protocol::build_status_query(dialect_, board);
  // On an open connection the query goes out here rather than through send(), whose frame would be
  // one more coroutine per exchange.
  bool sent = false;
  if (stream_) {
    const auto written = write_now(query);
    if (!written) co_return std::nullopt;
    sent = *written == query.size();
    if (!sent) sent = co_await write_rest(query, *written);
  } else {
    sent = co_await send(query);
  }
  if (!sent) co_return std::nullopt;
  const auto deadline = Clock::now() + settings_.reply_deadline;
  deadline_->at = deadline;
  deadline_->waiting = true;
  if (!deadline_timer_) deadline_timer_.emplace(co_await asio::this_coro::executor);
  if (!deadline_->armed) arm_deadline();
  struct Done {
    Deadline& deadline;
    ~Done() { deadline.waiting = false; }
  } done{*deadline_};
  std::array<std::uint8_t, kReadChunk> chunk;
  for (;;) {
    if (auto status = take_status_reply(board)) {
      silent_requests_ = 0;
      silent_by_board_.fill(0);
      answered_boards_ |= static_cast<std::uint16_t>(1u << (board & 0x0F));
      co_return status;
    }
    if (Clock::now() >= deadline) break;
    // A read, not a readiness wait: an edge-triggered readiness wait re-registers the descriptor each
    // time. No read of our own first: the reply is rarely there yet, and the reactor tries the socket
    // at once itself when it last saw it readable.
    auto [ec, n] = co_await stream_->async_read_some(asio::buffer(chunk), kTuple);
    if (ec == asio::error::operation_aborted) break;
    if (ec == asio::error::eof) {
      drop("peer closed the connection");
      co_return std::nullopt;
    }
    if (ec) {
      drop("read failed: " + ec.message());
      co_return std::nullopt;
    }
    rx_.insert(rx_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (rx_.size() > kReceiveLimit) discard_overflow();
  }
  note_silence(board);
  co_return std::nullopt;
}

void Link::discard_overflow() {
  discarded_unreported_ += rx_.size();
  rx_.clear();
  // A babbling module overflows the buffer every few reads; one line a read would flood the log.
  const auto now = Clock::now();
  if (last_overflow_warning_ && now - *last_overflow_warning_ < settings_.overflow_warning_interval) return;
  logging::warn(kTarget, "receive buffer exceeded 1024 bytes; discarding {} bytes of desynchronised stream",
                discarded_unreported_);
  discarded_unreported_ = 0;
  last_overflow_warning_ = now;
}

void Link::note_silence(std::uint8_t board) {
  ++silent_requests_;
  auto& silent = silent_by_board_[board & 0x0F];
  if (silent < 255) ++silent;
  if (!looks_half_open()) return;
  drop(fmt::format("no reply to {} consecutive requests; assuming a half-open socket", silent_requests_));
}

// A board that is switched off or not installed never answers, so its silence says nothing about the
// socket. Once a board has replied on this connection, only the boards that did count: the socket is
// taken for half-open when each of them that was asked since the last reply stayed silent at least
// twice. Until one replies, every board asked must have stayed silent twice. Either way the five
// requests in a row still hold, so a single board gets its five chances.
bool Link::looks_half_open() const {
  if (silent_requests_ < kSilentLimit) return false;
  bool any = false;
  for (std::size_t board = 0; board < silent_by_board_.size(); ++board) {
    const bool counts = answered_boards_ == 0 || (answered_boards_ & (1u << board)) != 0;
    if (!counts || silent_by_board_[board] == 0) continue;
    if (silent_by_board_[board] < 2) return false;
    any = true;
  }
  return any;
}

void Link::arm_deadline() {
  deadline_->armed = true;
  deadline_timer_->expires_at(deadline_->at);
  deadline_timer_->async_wait([deadline = deadline_](error_code ec) {
    deadline->armed = false;
    if (ec || deadline->link == nullptr || !deadline->waiting) return;
    deadline->link->on_deadline();
  });
}

void Link::on_deadline() {
  // Set by an earlier request: the one in progress has its own, later deadline.
  if (Clock::now() < deadline_->at) {
    arm_deadline();
    return;
  }
  if (stream_) stream_->cancel();
}

std::optional<protocol::BoardStatus> Link::take_status_reply(std::uint8_t board) {
  for (;;) {
    auto found = protocol::find_frame(dialect_, rx_);
    if (!found) return std::nullopt;
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(found->end));
    auto status = protocol::parse_status(dialect_, found->bytes);
    if (!status) {
      logging::debug(kTarget, "discarding non-status frame ({} bytes)", found->bytes.size());
      continue;
    }
    if (status->address != board) {
      logging::debug(kTarget, "discarding status reply from board {} while waiting for {}", status->address,
                     board);
      continue;
    }
    return status;
  }
}

Task<bool> Link::send_acting(const protocol::Frame& frame, LinkRequest& request) {
  if (!writes_refused() && !stream_) {
    if (!co_await connect_when_due()) co_return false;
  }
  if (writes_refused()) {
    if (request.kind == LinkRequest::Unlock) {
      logging::debug(kTarget, "not writing the unlock of lock {} on board {}: its generation is stopping",
                     request.lock, request.board);
    } else {
      logging::debug(kTarget, "not writing the unlock dwell time to board {}: its generation is stopping",
                     request.board);
    }
    co_return false;
  }
  // From here its caller waits for the outcome, refused writes or not.
  request.writing.send(true);
  const bool written = co_await send(frame);
  co_return written;
}

Task<bool> Link::send(const protocol::Frame& frame) {
  if (!stream_) {
    if (!co_await connect_when_due()) co_return false;
  }
  const auto written = write_now(frame);
  if (!written) co_return false;
  if (*written == frame.size()) co_return true;
  co_return co_await write_rest(frame, *written);
}

Task<bool> Link::connect_when_due() {
  if (next_attempt_ && Clock::now() < *next_attempt_) co_return false;
  co_return co_await connect();
}

std::optional<std::size_t> Link::write_now(const protocol::Frame& frame) {
  // Straight onto the non-blocking socket: a frame of a few bytes nearly always fits, and an
  // asynchronous write would cost a trip through the event loop for every board exchange.
  error_code ec;
  std::size_t written = stream_->write_some(asio::buffer(frame), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return 0;
  if (ec) {
    drop("write failed: " + ec.message());
    return std::nullopt;
  }
  return written;
}

Task<bool> Link::write_rest(const protocol::Frame& frame, std::size_t written) {
  auto [ec, rest] = co_await asio::async_write(*stream_, asio::buffer(frame) + written, kTuple);
  if (!ec && written + rest < frame.size()) ec = asio::error::eof;
  if (ec) {
    drop("write failed: " + ec.message());
    co_return false;
  }
  co_return true;
}

Task<bool> Link::connect() {
  auto executor = co_await asio::this_coro::executor;
  // Refusals within the window count as one: they say only that the module is still re-arming.
  std::optional<Clock::time_point> rearm_until;
  if (settings_.after_restart && !connect_tried_) rearm_until = Clock::now() + settings_.rearm_window;
  connect_tried_ = true;
  tcp::socket socket(executor);
  error_code ec;
  for (bool told = false;; told = true) {
    asio::steady_timer timer(executor, settings_.connect_timeout);
    auto outcome = co_await (runtime::tcp_connect(socket, host_, port_) || timer.async_wait(kTuple));
    if (outcome.index() == 1) {
      schedule_retry("connect timed out");
      co_return false;
    }
    ec = std::get<0>(outcome);
    if (ec != asio::error::connection_refused || !rearm_until ||
        Clock::now() + settings_.rearm_interval > *rearm_until) {
      break;
    }
    if (!told) {
      logging::debug(
          kTarget, "{}:{} refused the first connect; retrying every {} for up to {} while it re-arms", host_,
          port_, duration_text(settings_.rearm_interval), duration_text(settings_.rearm_window));
    }
    if (!co_await runtime::sleep_for(settings_.rearm_interval)) break;
  }
  if (ec) {
    if (ec == asio::error::connection_refused) {
      ++refusals_;
      if (reboot_ && !rebooted_ && refusals_ >= reboot_->threshold) {
        rebooted_ = true;
        logging::warn(
            kTarget,
            "{}:{} refused {} connects in a row \u2014 the bridge's single slot is likely held by a foreign "
            "session; rebooting the module through its web admin",
            host_, port_, refusals_);
        auto rebooted = co_await reboot_->admin.reboot();
        if (rebooted) {
          logging::info(kTarget, "bridge reboot requested; retrying the TCP link after backoff");
        } else {
          logging::warn(kTarget, "bridge reboot via web admin failed (continuing to back off): {}",
                        rebooted.error());
        }
      }
    }
    schedule_retry("connect failed: " + ec.message());
    co_return false;
  }
  error_code option_error;
  socket.set_option(tcp::no_delay(true), option_error);
  if (option_error) logging::warn(kTarget, "could not set TCP_NODELAY: {}", option_error.message());
  // A readiness wait may wake without data; the read that follows must then not block the task.
  socket.non_blocking(true, option_error);
  stream_.emplace(std::move(socket));
  rx_.clear();
  backoff_ = settings_.first_backoff;
  next_attempt_.reset();
  silent_requests_ = 0;
  silent_by_board_.fill(0);
  answered_boards_ = 0;
  last_overflow_warning_.reset();
  refusals_ = 0;
  rebooted_ = false;
  logging::info(kTarget, "TCP connected to {}:{}", host_, port_);
  co_return true;
}

void Link::drop(const std::string& reason) {
  if (stream_) {
    error_code ec;
    stream_->shutdown(tcp::socket::shutdown_both, ec);
    stream_->close(ec);
    stream_.reset();
  }
  rx_.clear();
  schedule_retry(reason);
}

Task<void> Link::close_gracefully() {
  if (!stream_) co_return;
  error_code ec;
  stream_->shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer timer(co_await asio::this_coro::executor, settings_.close_wait);
  // Until the module's own close (end of input or an error), discarding what it still sends.
  std::array<std::uint8_t, kReadChunk> chunk;
  while (!ec) {
    auto woke = co_await (stream_->async_wait(tcp::socket::wait_read, kTuple) || timer.async_wait(kTuple));
    if (woke.index() == 1) break;
    stream_->read_some(asio::buffer(chunk), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec.clear();
  }
  stream_->close(ec);
  stream_.reset();
  rx_.clear();
}

void Link::schedule_retry(const std::string& reason) {
  logging::warn(kTarget, "TCP link to {}:{} unavailable ({}); retrying in {}", host_, port_, reason,
                duration_text(backoff_));
  next_attempt_ = Clock::now() + backoff_;
  backoff_ = std::min<Clock::duration>(backoff_ * 2, settings_.max_backoff);
}

}  // namespace tavrin::transport

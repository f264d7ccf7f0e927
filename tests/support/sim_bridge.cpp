#include "support/sim_bridge.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "common/task.hpp"
#include "protocol/ncu16l.hpp"
#include "protocol/ncu6l.hpp"

namespace tavrin::testing {

namespace {

using protocol::BoardProtocol;
using tcp = asio::ip::tcp;
using Bytes = SimBridge::Bytes;

// Garbage that never forms a frame is dropped beyond this, so a misbehaving client cannot grow us.
constexpr std::size_t kMaxPending = 4096;

// Tests start programs while the simulator runs: a listening socket they inherited would keep taking
// connects after ours closed. Opened with close-on-exec from the start, no fork can catch it half-made.
void open_no_inherit(tcp::acceptor& acceptor) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw boost::system::system_error(errno, boost::system::system_category(), "socket");
  acceptor.assign(tcp::v4(), fd);
}

struct Board {
  BoardProtocol family = BoardProtocol::ncu16l;
  std::array<bool, 32> flags{};
  bool silent = false;
};

// The earliest complete frame of either family in `rx`, taken out of it together with the garbage in
// front of it.
std::optional<std::pair<BoardProtocol, Bytes>> take_request(Bytes& rx) {
  auto a = protocol::find_ncu16l_frame(rx);
  auto b = protocol::find_ncu6l_frame(rx);
  if (!a && !b) return std::nullopt;
  auto start = [](const protocol::FoundFrame& f) { return f.end - f.bytes.size(); };
  BoardProtocol family = BoardProtocol::ncu16l;
  protocol::FoundFrame found;
  if (a && (!b || start(*a) < start(*b) || (start(*a) == start(*b) && a->end <= b->end))) {
    found = std::move(*a);
  } else {
    family = BoardProtocol::ncu6l;
    found = std::move(*b);
  }
  rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(found.end));
  return std::make_pair(family, std::move(found.bytes));
}

SimBridge::Received decode(BoardProtocol family, Bytes bytes) {
  using Kind = SimBridge::Received::Kind;
  SimBridge::Received r;
  r.family = family;
  if (family == BoardProtocol::ncu16l) {
    r.board = bytes[1] >> 4;
    if (bytes.size() == 5 && bytes[2] == 0x30) {
      r.kind = Kind::kStatus;
    } else if (bytes.size() == 5 && bytes[2] == 0x31) {
      r.kind = Kind::kUnlock;
      r.lock = static_cast<std::uint8_t>((bytes[1] & 0x0F) + 1);
    } else if (bytes.size() == 7 && bytes[2] == 0x37) {
      r.kind = Kind::kSetUnlockTime;
      r.units = static_cast<std::uint16_t>((bytes[3] << 8) | bytes[4]);
    }
  } else {
    r.board = bytes[1] & 0x0F;
    if (bytes[4] == 0x00 && bytes[3] == 0x80 && bytes.size() == 8) {
      r.kind = Kind::kStatus;
    } else if (bytes[4] == 0x00 && bytes[3] == 0x81 && bytes.size() == 8) {
      r.kind = Kind::kUnlock;
      r.lock = static_cast<std::uint8_t>(bytes[2] + 1);
    } else if (bytes[4] == 0x00 && bytes[3] == 0x82 && bytes.size() == 10) {
      r.kind = Kind::kSetUnlockTime;
      r.units = static_cast<std::uint16_t>((bytes[8] << 8) | bytes[9]);
    }
  }
  r.bytes = std::move(bytes);
  return r;
}

}  // namespace

SimBridge::Bytes build_status_reply(BoardProtocol family, std::uint8_t address,
                                    const std::array<bool, 32>& flags) {
  auto bits = [&](std::size_t from) {
    std::uint8_t b = 0;
    for (std::size_t i = 0; i < 8; ++i) b = static_cast<std::uint8_t>(b | (flags[from + i] ? 1u << i : 0u));
    return b;
  };
  if (family == BoardProtocol::ncu16l) {
    Bytes frame{0x02, static_cast<std::uint8_t>(address << 4), 0x35, bits(0), bits(8), bits(16), bits(24),
                0x03};
    frame.push_back(protocol::frame_checksum(frame));
    return frame;
  }
  Bytes frame{0x02, address, 0x00, 0x80, 0x10, 0x02, 0x03};
  const std::uint8_t data[] = {bits(0), bits(8)};
  frame.push_back(
      static_cast<std::uint8_t>(protocol::frame_checksum(frame) + protocol::frame_checksum(data)));
  frame.insert(frame.end(), std::begin(data), std::end(data));
  return frame;
}

struct SimBridge::Impl {
  // What to do after a frame was handled; decided under the mutex, carried out on the I/O thread.
  struct Plan {
    Bytes reply;
    std::chrono::milliseconds latency{0};
    bool close = false;
  };

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // Bound but never listening: keeps the port ours while the listener is closed.
  tcp::acceptor reserve{io};
  tcp::acceptor listener{io};
  asio::steady_timer retry{io};
  std::shared_ptr<tcp::socket> session;  // I/O thread only
  // While accepts are held: our own connection that fills the listen queue, and its local port. I/O
  // thread only.
  int filler = -1;
  std::uint16_t filler_port = 0;
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::uint8_t, Board> boards;
  bool half_open = false;
  bool close_after_frame = false;
  bool refuse_all = false;
  Bytes noise;
  std::chrono::milliseconds latency{0};
  std::chrono::milliseconds rearm_delay{0};
  bool accept_held = false;
  Clock::time_point session_ended;  // connects are refused until the re-arm delay after it
  std::vector<Received> received;
  std::size_t sessions = 0;
  bool open = false;

  // Listening exactly while no session is open, connects are not refused and the last session's end
  // lies at least the re-arm delay back. I/O thread only.
  void update_listening() {
    bool want;
    Clock::time_point rearmed;
    {
      std::lock_guard lock(mutex);
      want = !refuse_all && !session;
      rearmed = session_ended + rearm_delay;
    }
    if (want && Clock::now() < rearmed) {
      close_listener();
      retry.expires_at(rearmed);
      retry.async_wait([this](boost::system::error_code e) {
        if (!e) update_listening();
      });
      return;
    }
    if (!want) {
      close_listener();
      return;
    }
    if (listener.is_open()) return;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    boost::system::error_code error;
    open_no_inherit(listener);
    listener.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) listener.bind(endpoint, error);
    if (!error) listener.listen(asio::socket_base::max_listen_connections, error);
    // A readiness wait may wake without a connection waiting; the accept must not block then.
    if (!error) listener.non_blocking(true, error);
    if (error) {
      // A socket of the port not yet released (a closing session); try again shortly.
      close_listener();
      retry.expires_after(std::chrono::milliseconds(10));
      retry.async_wait([this](boost::system::error_code e) {
        if (!e) update_listening();
      });
      return;
    }
    if (held()) {
      hold_queue();
    } else {
      accept_next();
    }
  }

  bool held() const {
    std::lock_guard lock(mutex);
    return accept_held;
  }

  void close_listener() {
    boost::system::error_code ec;
    listener.close(ec);
    if (filler >= 0) ::close(filler);
    filler = -1;
  }

  // Stops taking connects and fills the listen queue (one entry long) with a connection of our own.
  void hold_queue() {
    boost::system::error_code ec;
    listener.cancel(ec);
    listener.listen(0, ec);
    filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (filler < 0) return;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    (void)::connect(filler, endpoint.data(), static_cast<socklen_t>(endpoint.size()));
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(filler, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
      filler_port = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
    }
  }

  // Takes our filler out of the queue and connects again.
  void release_queue() {
    boost::system::error_code ec;
    listener.listen(asio::socket_base::max_listen_connections, ec);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd =
        ::accept4(listener.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    ::close(filler);
    filler = -1;
    if (fd >= 0 && ntohs(peer.sin_port) != filler_port) {
      // A client got in ahead of the filler: its session.
      tcp::socket socket(io);
      socket.assign(tcp::v4(), fd, ec);
      if (!ec) {
        on_accept(std::move(socket));
        return;
      }
    }
    if (fd >= 0) ::close(fd);
    accept_next();
  }

  // Accepts with close-on-exec, so a program that a test starts meanwhile inherits no session.
  void accept_next() {
    listener.async_wait(tcp::acceptor::wait_read, [this](boost::system::error_code error) {
      if (error || !listener.is_open()) return;  // closed: refusing, or shutting down
      const int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        accept_next();
        return;
      }
      tcp::socket socket(io);
      boost::system::error_code assign_error;
      socket.assign(tcp::v4(), fd, assign_error);
      if (assign_error) {
        ::close(fd);
        accept_next();
        return;
      }
      on_accept(std::move(socket));
    });
  }

  void on_accept(tcp::socket socket) {
    boost::system::error_code ec;
    close_listener();
    {
      std::lock_guard lock(mutex);
      if (refuse_all) {
        // Raced with refuse-all; the client sees a reset.
        socket.close(ec);
        update_listening_later();
        return;
      }
      ++sessions;
      open = true;
      changed.notify_all();
    }
    socket.set_option(tcp::no_delay(true), ec);
    session = std::make_shared<tcp::socket>(std::move(socket));
    asio::co_spawn(io, serve(session), asio::detached);
  }

  void update_listening_later() {
    asio::post(io, [this] { update_listening(); });
  }

  Task<void> serve(std::shared_ptr<tcp::socket> socket) {
    Bytes rx;
    std::array<std::uint8_t, 512> buffer;
    bool done = false;
    while (!done) {
      auto [ec, n] =
          co_await socket->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      rx.insert(rx.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      while (auto request = take_request(rx)) {
        Plan plan = handle(request->first, std::move(request->second));
        if (!plan.reply.empty()) {
          if (plan.latency.count() > 0) {
            asio::steady_timer timer(io, plan.latency);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          }
          auto [werr, written] = co_await asio::async_write(*socket, asio::buffer(plan.reply),
                                                            asio::as_tuple(asio::use_awaitable));
          (void)written;
          if (werr) done = true;
        }
        if (plan.close) done = true;
        if (done) break;
      }
      if (rx.size() > kMaxPending) rx.erase(rx.begin(), rx.end() - 16);
    }
    end_session(socket);
  }

  void end_session(const std::shared_ptr<tcp::socket>& socket) {
    const bool current = session == socket;
    if (current) {
      session.reset();
      {
        std::lock_guard lock(mutex);
        session_ended = Clock::now();
      }
      // Listening again (without a re-arm delay) before the peer sees the close, and before telling
      // waiters: a client that saw the session end (a test, or a link that waited for the module's
      // close) can connect at once.
      update_listening();
    }
    boost::system::error_code ec;
    socket->shutdown(tcp::socket::shutdown_both, ec);
    socket->close(ec);
    if (!current) return;
    std::lock_guard lock(mutex);
    open = false;
    changed.notify_all();
  }

  Plan handle(BoardProtocol family, Bytes bytes) {
    std::lock_guard lock(mutex);
    Received r = decode(family, std::move(bytes));
    r.at = Clock::now();
    Plan plan;
    plan.latency = latency;
    plan.close = close_after_frame;
    auto board = boards.find(r.board);
    const bool answers = board != boards.end() && board->second.family == family;
    if (r.kind == Received::Kind::kUnlock && answers) board->second.flags[r.lock - 1] = true;
    if (r.kind == Received::Kind::kStatus && !half_open) {
      plan.reply = noise;
      if (answers && !board->second.silent) {
        auto reply = build_status_reply(family, r.board, board->second.flags);
        plan.reply.insert(plan.reply.end(), reply.begin(), reply.end());
      }
    }
    received.push_back(std::move(r));
    changed.notify_all();
    return plan;
  }

  template <class Pred>
  bool wait(std::chrono::milliseconds limit, Pred pred) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, pred);
  }
};

SimBridge::SimBridge(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  open_no_inherit(impl_->reserve);
  impl_->reserve.set_option(tcp::acceptor::reuse_address(true));
  impl_->reserve.bind(endpoint);
  impl_->port = impl_->reserve.local_endpoint().port();
  impl_->update_listening();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

SimBridge::~SimBridge() {
  Impl* impl = impl_.get();
  asio::post(impl->io, [impl] {
    boost::system::error_code ec;
    impl->retry.cancel();
    impl->close_listener();
    impl->reserve.close(ec);
    if (impl->session) impl->session->close(ec);
    impl->io.stop();
  });
  impl->thread.join();
}

std::uint16_t SimBridge::port() const { return impl_->port; }

void SimBridge::add_board(std::uint8_t address, BoardProtocol family) {
  std::lock_guard lock(impl_->mutex);
  Board board;
  board.family = family;
  impl_->boards[address] = board;
}

void SimBridge::remove_board(std::uint8_t address) {
  std::lock_guard lock(impl_->mutex);
  impl_->boards.erase(address);
}

void SimBridge::set_hook(std::uint8_t board, std::uint8_t lock, bool set) {
  std::lock_guard guard(impl_->mutex);
  impl_->boards[board].flags[lock - 1] = set;
}

void SimBridge::set_door(std::uint8_t board, std::uint8_t lock, bool set) {
  std::lock_guard guard(impl_->mutex);
  impl_->boards[board].flags[16 + lock - 1] = set;
}

bool SimBridge::hook(std::uint8_t board, std::uint8_t lock) const {
  std::lock_guard guard(impl_->mutex);
  auto it = impl_->boards.find(board);
  return it != impl_->boards.end() && it->second.flags[lock - 1];
}

void SimBridge::set_silent(std::uint8_t board, bool silent) {
  std::lock_guard lock(impl_->mutex);
  impl_->boards[board].silent = silent;
}

void SimBridge::set_half_open(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->half_open = on;
}

void SimBridge::set_noise(Bytes noise) {
  std::lock_guard lock(impl_->mutex);
  impl_->noise = std::move(noise);
}

void SimBridge::set_close_after_frame(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->close_after_frame = on;
}

void SimBridge::set_refuse_all(bool on) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->refuse_all = on;
  }
  // Wait until the listener follows, so a connect right after this call sees the new mode.
  std::promise<void> done;
  asio::post(impl_->io, [&] {
    impl_->update_listening();
    done.set_value();
  });
  done.get_future().wait();
}

void SimBridge::set_latency(std::chrono::milliseconds latency) {
  std::lock_guard lock(impl_->mutex);
  impl_->latency = latency;
}

void SimBridge::set_rearm_delay(std::chrono::milliseconds delay) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->rearm_delay = delay;
  }
  // Applies to a re-arm in progress too; a connect right after this call sees the new delay.
  std::promise<void> done;
  asio::post(impl_->io, [&] {
    impl_->update_listening();
    done.set_value();
  });
  done.get_future().wait();
}

void SimBridge::set_accept_held(bool held) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->accept_held = held;
  }
  // A listener that is closed now (a session is open) follows when it opens again.
  std::promise<void> done;
  asio::post(impl_->io, [&] {
    if (impl_->listener.is_open()) {
      if (held && impl_->filler < 0) impl_->hold_queue();
      if (!held && impl_->filler >= 0) impl_->release_queue();
    }
    done.set_value();
  });
  done.get_future().wait();
}

std::size_t SimBridge::connects_waiting() const {
  // Lines of "sl local rem st ...", addresses as hex "ADDR:PORT"; SYN-SENT is state 02.
  char remote[16];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", static_cast<unsigned>(port()));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::size_t n = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem, state;
    fields >> slot >> local >> rem >> state;
    n += rem == remote && state == "02";
  }
  return n;
}

void SimBridge::inject(Bytes bytes) {
  Impl* impl = impl_.get();
  auto data = std::make_shared<Bytes>(std::move(bytes));
  asio::post(impl->io, [impl, data] {
    if (!impl->session) return;
    asio::async_write(*impl->session, asio::buffer(*data), [data](boost::system::error_code, std::size_t) {});
  });
}

void SimBridge::drop_session() {
  Impl* impl = impl_.get();
  std::promise<void> done;
  asio::post(impl->io, [impl, &done] {
    boost::system::error_code ec;
    // The serving coroutine sees its read fail and ends the session.
    if (impl->session) impl->session->shutdown(tcp::socket::shutdown_both, ec);
    if (impl->session) impl->session->close(ec);
    done.set_value();
  });
  done.get_future().wait();
}

std::vector<SimBridge::Received> SimBridge::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::vector<SimBridge::Received> SimBridge::received_from(std::size_t first) const {
  std::lock_guard lock(impl_->mutex);
  const auto& all = impl_->received;
  if (first >= all.size()) return {};
  return std::vector<Received>(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
}

std::vector<SimBridge::Received> SimBridge::unlocks() const {
  auto all = received();
  std::erase_if(all, [](const Received& r) { return r.kind != Received::Kind::kUnlock; });
  return all;
}

std::vector<SimBridge::Received> SimBridge::unlock_times() const {
  auto all = received();
  std::erase_if(all, [](const Received& r) { return r.kind != Received::Kind::kSetUnlockTime; });
  return all;
}

std::size_t SimBridge::sessions_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions;
}

bool SimBridge::session_open() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open;
}

bool SimBridge::wait_received(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->received.size() >= n; });
}

bool SimBridge::wait_sessions(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->sessions >= n; });
}

bool SimBridge::wait_session_open(bool open, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->open == open; });
}

}  // namespace tavrin::testing

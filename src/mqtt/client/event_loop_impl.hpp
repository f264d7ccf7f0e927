#pragma once
// The state behind an EventLoop, for the loop's own files only; each takes one part of the work:
//   event_loop.cpp            the loop's interface and the requests it serves (publish, subscribe, leave)
//   event_loop_connect.cpp    setting up the library's client, connecting, and noticing the end of a
//                             connection
//   event_loop_socket.cpp     driving the socket: one step of waiting and reading, writing, keep-alive
//   event_loop_callbacks.cpp  the library's callbacks, which only record what happened
//
// libmosquitto owns its socket and closes it itself on errors. Asio watches a duplicate of it, so a
// descriptor number the library closed (and the system may hand out again) is never deregistered or
// closed by us; we close only our duplicate, right after the library call that ended the connection.

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/result.hpp"
#include "common/task.hpp"
#include "mqtt/client/client_options.hpp"
#include "mqtt/client/event_loop.hpp"
#include "mqtt/client/request_handle.hpp"
#include "runtime/queue.hpp"

struct mosquitto;
struct mosquitto_message;

namespace tavrin::mqtt::client {

struct EventLoop::Impl {
  enum class State { kIdle, kConnecting, kConnected };

  // What the socket and the keep-alive timer reported, kept across steps. A wait, once started, stays
  // until it completes: a step starts no new reactor registration while nothing happened.
  struct Readiness {
    explicit Readiness(runtime::Receiver<ClientRequest>::Waker w) : wake(std::move(w)) {}
    runtime::Receiver<ClientRequest>::Waker wake;
    std::uint64_t connection = 0;  // the socket that the socket waits below are for
    bool read_waiting = false;
    bool write_waiting = false;
    bool misc_waiting = false;
    bool readable = false;
    bool writable = false;
    bool misc_due = false;
  };

  // Connecting (event_loop_connect.cpp).
  Impl(ClientOptions o, runtime::Receiver<ClientRequest> r, std::shared_ptr<LeaveRequest> l);
  ~Impl();
  void create();
  Task<Result<void>> open();
  void after_call(int rc, int saved_errno);
  Task<void> close_gracefully();
  // The text of a library return code; `saved_errno` is errno right after the call.
  static std::string describe(int rc, int saved_errno);

  // Requests (event_loop.cpp).
  void push(ConnectionEvent event) { pending.push_back(std::move(event)); }
  Result<void> publish(const std::string& topic, const std::string& payload, std::uint8_t qos, bool retain);
  Result<void> subscribe(const std::string& filter, std::uint8_t qos);
  void unsubscribe();
  void begin_leaving();
  void after_unsuback();
  void serve(ClientRequest request);

  // Driving the socket (event_loop_socket.cpp).
  void watch_new_socket();
  void watch(bool read, bool write);
  bool may_take() const;
  Task<bool> step(const std::function<Task<void>()>* wake = nullptr, bool hold = false);
  // How often the library's periodic call is due.
  static std::chrono::steady_clock::duration misc_period(std::chrono::seconds keep_alive);

  // The library's callbacks (event_loop_callbacks.cpp).
  static void on_connect(mosquitto*, void* obj, int rc);
  static void on_disconnect(mosquitto*, void* obj, int rc);
  static void on_publish(mosquitto*, void* obj, int mid);
  static void on_unsubscribe(mosquitto*, void* obj, int mid);
  static void on_message(mosquitto*, void* obj, const mosquitto_message* message);

  ClientOptions options;
  runtime::Receiver<ClientRequest> requests;
  mosquitto* mosq = nullptr;
  std::string create_error;
  std::optional<asio::posix::stream_descriptor> socket;
  std::optional<asio::posix::stream_descriptor> closing;  // after our DISCONNECT, until closed
  State state = State::kIdle;
  bool disconnect_requested = false;
  bool requests_ended = false;
  std::deque<ConnectionEvent> pending;
  std::set<int> inflight;  // QoS 1 publishes of this connection awaiting PUBACK
  std::optional<int> disconnect_rc;
  std::optional<int> connack_refusal;
  std::shared_ptr<LeaveRequest> leave;
  bool leaving = false;                      // the unsubscribe rounds have begun
  std::optional<int> unsubscribe_mid;        // the round under way
  bool heard_in_round = false;               // a message came since the round began
  std::optional<bool> unsubscribed_quietly;  // the round just acknowledged, and whether it was quiet
  std::chrono::steady_clock::time_point next_misc =
      std::chrono::steady_clock::now() + misc_period(options.keep_alive);
  std::shared_ptr<Readiness> readiness = std::make_shared<Readiness>(requests.waker());
  std::optional<asio::steady_timer> misc_timer;  // made with the first socket's executor
};

}  // namespace tavrin::mqtt::client

#pragma once
// A private mosquitto broker for tests: its own process on a free loopback port, with a generated
// configuration (anonymous clients, no persistence). It can be stopped and started again on the same
// port to play a broker restart, and it is killed when the fixture goes away. Create and destroy it
// on the test's main thread: the broker is tied to the creating thread's life so a crashed test
// leaves nothing behind.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "support/temp_dir.hpp"

namespace tavrin::testing {

class ChildProcess;

class MosquittoBroker {
 public:
  struct Options {
    bool allow_anonymous = true;  // false: every CONNECT is refused (no client has credentials)
    // Sessions and subscriptions of persistent clients are saved on every change, so they survive
    // even a killed broker: a subscriber sees what was published while it was away.
    bool persistence = false;
    // Above 0, the broker drops a client that sends a larger packet (it counts two bytes of the
    // header short, so it lets a packet up to two bytes larger through).
    std::size_t max_packet_size = 0;
  };

  // Starts the broker and waits until it accepts connections; throws when it cannot.
  MosquittoBroker() : MosquittoBroker(Options{}) {}
  explicit MosquittoBroker(Options options);
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  std::uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  // "127.0.0.1:PORT", the form `mqtt.broker` takes.
  std::string address() const;
  bool running() const { return child_ != nullptr; }

  // Ends the broker process (every client connection drops with it) and waits for it to exit.
  void stop();
  // Kills the broker without warning (SIGKILL), as a crash or the OOM killer would, and reaps it.
  void kill();
  // Starts it again on the same port and waits until it accepts connections.
  void start();
  // The broker's own log so far, for failure messages.
  std::string log() const;

 private:
  bool launch();
  bool wait_until_accepting(std::chrono::steady_clock::duration limit, std::size_t runs_before);
  void write_config() const;

  Options options_;
  TempDir dir_{"tavrin-broker"};
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace tavrin::testing

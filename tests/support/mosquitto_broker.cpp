#include "support/mosquitto_broker.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/wait.hpp"

namespace tavrin::testing {

namespace {

constexpr const char* kBrokerBinary = "/usr/sbin/mosquitto";
constexpr auto kStartLimit = std::chrono::seconds(20);
constexpr auto kStopLimit = std::chrono::seconds(10);

// A port the kernel just handed out on loopback; another process may take it before the broker
// binds, which launch() notices and retries.
std::uint16_t free_port() {
  std::uint16_t port = 0;
  ::close(listen_loopback(port, 1));
  return port;
}

// mosquitto says it is running once every listener is bound; a broker that lost the port to another
// process exits before that, so this (not a successful connect, which that other listener could
// answer) tells that our broker is the one on the port.
std::size_t running_lines(const std::string& log) {
  std::size_t n = 0;
  for (std::size_t at = log.find(" running\n"); at != std::string::npos;
       at = log.find(" running\n", at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace

MosquittoBroker::MosquittoBroker(Options options) : options_(options) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    if (launch()) return;
  }
  throw std::runtime_error("mosquitto did not start: " + log());
}

MosquittoBroker::~MosquittoBroker() { stop(); }

std::string MosquittoBroker::address() const { return host() + ":" + std::to_string(port_); }

void MosquittoBroker::write_config() const {
  std::ofstream conf(dir_ / "mosquitto.conf");
  conf << "listener " << port_ << " 127.0.0.1\n"
       << "allow_anonymous " << (options_.allow_anonymous ? "true" : "false") << "\n"
       << (options_.persistence ? "persistence true\npersistence_location " + dir_.path().string() +
                                      "/\nautosave_on_changes true\nautosave_interval 1\n"
                                : std::string("persistence false\n"))
       // Floods in tests must reach slow subscribers whole, not the default 1000 per client.
       << "max_queued_messages 0\n"
       << (options_.max_packet_size > 0 ? "max_packet_size " + std::to_string(options_.max_packet_size) + "\n"
                                        : std::string())
       << "log_dest stderr\n"
       // Run as root, mosquitto would switch to its own user, and a change of user clears the
       // parent-death signal that kills the broker with a crashed test. Stay who we are.
       << (::geteuid() == 0 ? "user root\n" : "") << "log_type all\n";
}

bool MosquittoBroker::launch() {
  write_config();
  const std::size_t runs_before = running_lines(log());
  // The log goes to a file, not through a reader of ours: a test that saw a client's effect must find
  // the broker's line about it already written.
  ChildProcess::Options options;
  options.stderr_to = dir_ / "mosquitto.log";
  options.parent_death_signal = SIGKILL;
  child_ = std::make_unique<ChildProcess>(kBrokerBinary,
                                          std::vector<std::string>{"-c", (dir_ / "mosquitto.conf").string()},
                                          ChildProcess::Env{}, std::filesystem::path{}, options);
  if (wait_until_accepting(kStartLimit, runs_before)) return true;
  stop();
  return false;
}

bool MosquittoBroker::wait_until_accepting(std::chrono::steady_clock::duration limit,
                                           std::size_t runs_before) {
  bool exited = false;
  const bool accepting = wait_until(
      [&] {
        exited = !child_->running();
        return exited || (running_lines(log()) > runs_before && accepts_connections(port_));
      },
      limit);
  if (exited) child_.reset();  // the port was taken, or the configuration was refused
  return accepting && !exited;
}

void MosquittoBroker::stop() {
  if (!child_) return;
  child_->stop(kStopLimit);
  child_.reset();
}

void MosquittoBroker::kill() {
  if (!child_) return;
  child_->signal(SIGKILL);
  child_->finish();
  child_.reset();
}

void MosquittoBroker::start() {
  if (child_) return;
  // The old listener may linger briefly; the port stays ours, so keep trying it.
  if (wait_until([&] { return launch(); }, kStartLimit)) return;
  throw std::runtime_error("mosquitto did not restart on port " + std::to_string(port_) + ": " + log());
}

std::string MosquittoBroker::log() const { return read_file(dir_ / "mosquitto.log"); }

}  // namespace tavrin::testing

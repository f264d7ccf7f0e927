/*
 * Tests probe_host against single-connection peers on loopback. probe_host connects to a host's
 * port, sends a plain GET and looks in the reply for a module signature. Each Peer accepts one
 * connection on its own thread and runs a behaviour on it. Behaviours that call hold block until
 * the Peer's destructor sets released_, so destruction goes: release, shut the listener, join,
 * close. The cases check that a match needs a whole reply within the byte bound that the peer ends
 * by closing, and that stalls, resets, floods and refused connects give nothing.
 */
#include "bridge/discovery/probe.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "bridge/discovery/range.hpp"
#include "support/loopback.hpp"
#include "support/run_task.hpp"

namespace tavrin::bridge::discovery {
namespace {

using namespace std::chrono_literals;

const std::uint32_t kLoopback = 0x7F000001;
// A short reply carrying the signature text; ProbeMatch reports that text as what matched.
const std::string kPage =
    "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html><body><p>Copyright Zlgmcu "
    "Corporation</p></body></html>\n";

// One peer on 127.0.0.1 at a free port that serves a single connection the way `behave` says. A
// behaviour that holds the connection waits until the peer is destroyed.
class Peer {
 public:
  using Behaviour = std::function<void(Peer&, int fd)>;

  explicit Peer(Behaviour behave) {
    // port_ is filled in here, since port() and settings() read it afterwards as the peer's port.
    listener_ = testing::listen_loopback(port_, 4);
    thread_ = std::thread([this, behave = std::move(behave)] {
      // Once the destructor shuts the listener down, accept4 returns an error, so a peer nobody
      // connects to still lets its thread end.
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      behave(*this, fd);
      ::close(fd);
    });
  }
  // released_ is set under the mutex before notifying, so a hold that has not yet started waiting
  // still sees it. Only after that is the thread joined.
  ~Peer() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  // Allows 900 ms and a 64 KiB byte bound; the bound tests below size their replies against that
  // 64 KiB.
  ProbeSettings settings() const { return ProbeSettings{port_, 900ms, 64 * 1024}; }

  // Reads the request head; gives it.
  std::string read_request(int fd) {
    std::string head;
    char buffer[1024];
    // Reads until the blank line that ends the head, or until the probe closes or the read fails.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    std::lock_guard lock(mutex_);
    request_ = head;
    return head;
  }
  void hold() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return released_; });
  }
  bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL makes a send to a closed connection return an error instead of raising
      // SIGPIPE, and that error is what ends the flood loop.
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      // sent_ is atomic because the test thread reads sent() while the peer thread may still be
      // sending.
      sent_ += static_cast<std::size_t>(n);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  std::string request() const {
    std::lock_guard lock(mutex_);
    return request_;
  }
  std::size_t sent() const { return sent_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::string request_;
  std::atomic<std::size_t> sent_{0};
};

std::optional<ProbeMatch> probe(const Peer& peer) {
  return testing::run_task(probe_host(kLoopback, peer.settings()));
}

TEST(ProbeHost, AModulePageThatEndsWithTheConnectionMatches) {
  Peer peer([](Peer& p, int fd) {
    p.read_request(fd);
    p.send_all(fd, kPage);
  });
  EXPECT_EQ(probe(peer), (ProbeMatch{kLoopback, "Zlgmcu Corporation"}));
  EXPECT_EQ(peer.request(), "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// The reply has no HTTP head and is exactly 64 × 1024 bytes, the bound, with the signature in its
// last 20 bytes.
TEST(ProbeHost, ReplyUpToTheByteBoundStillMatchesAtItsEnd) {
  Peer peer([](Peer& p, int fd) {
    p.read_request(fd);
    const std::string tail = "Export Configuration";
    p.send_all(fd, std::string(64 * 1024 - tail.size(), 'x') + tail);
  });
  EXPECT_EQ(probe(peer), (ProbeMatch{kLoopback, "Export Configuration"}));
}

// Each of these peers would keep a careless probe busy, hanging or buffering; none is a module.
TEST(ProbeHost, MisbehavingPeersGiveNothing) {
  struct Case {
    const char* name;
    Peer::Behaviour behave;
  };
  const Case cases[] = {
      {"stalls without a reply", [](Peer& p, int fd) { p.read_request(fd), p.hold(); }},
      {"sends its page and keeps the connection",
       [](Peer& p, int fd) {
         p.read_request(fd);
         p.send_all(fd, kPage);
         p.hold();
       }},
      {"closes mid-reply",
       [](Peer& p, int fd) {
         p.read_request(fd);
         // The page stops right after the first word of the signature text, so only part of it
         // arrives before the close.
         p.send_all(fd, kPage.substr(0, kPage.find("Zlgmcu") + 6));
       }},
      {"resets the connection after its page",
       [](Peer& p, int fd) {
         p.read_request(fd);
         p.send_all(fd, kPage.substr(0, kPage.size() - 10));
         // SO_LINGER on with a zero timeout makes the close send a reset instead of an orderly
         // end.
         const linger abort{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
       }},
      {"sends binary",
       [](Peer& p, int fd) {
         p.read_request(fd);
         std::mt19937 random(7);
         std::string bytes(8192, '\0');
         for (auto& b : bytes) b = static_cast<char>(random() & 0xFF);
         p.send_all(fd, bytes);
       }},
      {"sends more than the bound before closing, signature first",
       [](Peer& p, int fd) {
         p.read_request(fd);
         // The signature arrives in the first bytes, yet the whole reply exceeds 64 KiB, and the
         // probe still gives nothing.
         p.send_all(fd, kPage + std::string(64 * 1024, ' '));
       }},
      {"closes without reading", [](Peer&, int) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.behave);
    EXPECT_EQ(probe(peer), std::nullopt);
  }
}

TEST(ProbeHost, AFloodIsCutOffAtTheByteBound) {
  Peer peer([](Peer& p, int fd) {
    p.read_request(fd);
    // The 4 GiB cap stops the peer only if the probe never closes its side.
    const std::string chunk = std::string(64 * 1024, 'Z');
    // Ends when the probe has closed its side.
    while (p.sent() < std::size_t{1} << 32 && p.send_all(fd, chunk)) {
    }
  });
  EXPECT_EQ(probe(peer), std::nullopt);
  // Only what the probe read before giving up, plus the kernel's buffers, ever left the peer; a probe
  // reading to its time limit would take gigabytes on loopback.
  EXPECT_LT(peer.sent(), std::size_t{64} << 20);
}

TEST(ProbeHost, RefusedConnectGivesNothing) {
  std::uint16_t port;
  {
    Peer closed([](Peer&, int) {});
    port = closed.port();
    // Connect once so the peer's thread ends and the port closes with it.
    testing::run_task(probe_host(kLoopback, ProbeSettings{port, 900ms, 1024}));
  }
  // By now the peer is destroyed and nothing listens on the port, so this connect is refused.
  EXPECT_EQ(testing::run_task(probe_host(kLoopback, ProbeSettings{port, 900ms, 1024})), std::nullopt);
}

}  // namespace
}  // namespace tavrin::bridge::discovery

/*
 * Drives the board simulator over real loopback TCP and checks what it answers, what it records
 * and when it takes or refuses a session. A blocking Client stands for the controller: each test
 * queues boards, flags or fault modes on a SimBridge, writes frames built by the protocol module,
 * and reads replies back. The tests use the simulator's wait_received, wait_sessions and
 * wait_session_open calls, which return true once a count or state is reached, to sync with its
 * thread before checking anything.
 */
#include "support/sim_bridge.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "common/task.hpp"
#include "protocol/protocol.hpp"
#include "support/wait.hpp"

namespace tavrin::testing {
namespace {

using protocol::BoardProtocol;
using tcp = asio::ip::tcp;
using Bytes = SimBridge::Bytes;

// A plain blocking client; reads give up after 20 s instead of hanging the suite.
class Client {
 public:
  // Connecting without an error code throws when refused, so a Client that gets built has an open
  // session.
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    // With SO_RCVTIMEO set, a read that gets no bytes fails with an error after 20 s, and the asio
    // read then throws instead of blocking.
    timeval limit{20, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  void write(const Bytes& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Reads exactly n bytes or throws; a shorter reply stalls until the timeout.
  Bytes read(std::size_t n) {
    Bytes out(n);
    asio::read(socket_, asio::buffer(out));
    return out;
  }
  // True when the module closed the session.
  bool sees_end() {
    // Reads and drops one byte; data or a timeout gives false, and only end of file or a reset
    // gives true.
    std::uint8_t b;
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(&b, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

// Gives an empty code on success, and the socket closes as it goes out of scope, so each success
// opens and closes a full session.
boost::system::error_code try_connect(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return ec;
}

TEST(SimBridge, AnswersStatusOfBothFamiliesAndRecordsCommands) {
  SimBridge sim;
  sim.add_board(3);
  sim.add_board(4, BoardProtocol::ncu6l);
  sim.set_hook(3, 1, true);
  sim.set_door(3, 9, true);
  sim.set_hook(4, 10, true);
  Client client(sim.port());

  client.write(protocol::build_status_query(BoardProtocol::ncu16l, 3));
  EXPECT_EQ(client.read(9), (Bytes{0x02, 0x30, 0x35, 0x01, 0x00, 0x00, 0x01, 0x03, 0x6C}));
  client.write(protocol::build_status_query(BoardProtocol::ncu6l, 4));
  auto reply = client.read(10);
  auto status = protocol::parse_status(BoardProtocol::ncu6l, reply);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->address, 4);
  EXPECT_TRUE(status->hook(10));

  client.write(protocol::build_unlock_frame(BoardProtocol::ncu16l, 3, 5));
  client.write(protocol::build_set_unlock_time(BoardProtocol::ncu6l, 4, 3000));
  // Four frames: the two status queries, the unlock and the unlock time.
  ASSERT_TRUE(sim.wait_received(4));
  ASSERT_EQ(sim.unlocks().size(), 1u);
  EXPECT_EQ(sim.unlocks()[0].bytes, (Bytes{0x02, 0x34, 0x31, 0x03, 0x6A}));
  EXPECT_EQ(sim.unlocks()[0].lock, 5);
  EXPECT_TRUE(sim.hook(3, 5));
  ASSERT_EQ(sim.unlock_times().size(), 1u);
  EXPECT_EQ(sim.unlock_times()[0].board, 4);
  // The 3000 passed to build_set_unlock_time is expected to be recorded as 300 units.
  EXPECT_EQ(sim.unlock_times()[0].units, 300);
}

TEST(SimBridge, ReceivedFromGivesOnlyTheLaterFramesStampedInArrivalOrder) {
  SimBridge sim;
  sim.add_board(1);
  const auto before = SimBridge::Clock::now();
  Client client(sim.port());
  client.write(protocol::build_status_query(BoardProtocol::ncu16l, 1));
  client.read(9);
  client.write(protocol::build_unlock_frame(BoardProtocol::ncu16l, 1, 2));
  client.write(protocol::build_unlock_frame(BoardProtocol::ncu16l, 1, 3));
  // The status query plus the two unlock frames.
  ASSERT_TRUE(sim.wait_received(3));
  const auto after = SimBridge::Clock::now();

  // Index 0 is the status query, so from index 1 only the two unlocks remain; index 3 equals the
  // count and 7 is past it, and both give nothing.
  const auto later = sim.received_from(1);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0].lock, 2);
  EXPECT_EQ(later[1].lock, 3);
  EXPECT_TRUE(sim.received_from(3).empty());
  EXPECT_TRUE(sim.received_from(7).empty());
  const auto all = sim.received();
  // Each stamp lies between the clocks read before connecting and after the last frame, and they
  // never decrease.
  EXPECT_LE(before, all[0].at);
  EXPECT_LE(all[0].at, all[1].at);
  EXPECT_LE(all[1].at, all[2].at);
  EXPECT_LE(all[2].at, after);
}

TEST(SimBridge, OneSessionAtATime) {
  SimBridge sim;
  {
    Client first(sim.port());
    ASSERT_TRUE(sim.wait_session_open(true));
    // A second connection is refused while the first is open, not queued.
    EXPECT_EQ(try_connect(sim.port()), asio::error::connection_refused);
  }
  ASSERT_TRUE(sim.wait_session_open(false));
  EXPECT_FALSE(try_connect(sim.port()));
  // The second session is the try_connect just above.
  EXPECT_TRUE(sim.wait_sessions(2));

  sim.set_refuse_all(true);
  // With refuse_all set, connections are refused even with no session open.
  EXPECT_EQ(try_connect(sim.port()), asio::error::connection_refused);
  sim.set_refuse_all(false);
  EXPECT_FALSE(try_connect(sim.port()));
}

TEST(SimBridge, ASessionIsTakenOnlyOnceTheModuleHasReArmed) {
  SimBridge sim;
  // After the first session ends, the module stays closed for a minute.
  sim.set_rearm_delay(std::chrono::minutes(1));
  { Client first(sim.port()); }
  ASSERT_TRUE(sim.wait_sessions(1));
  ASSERT_TRUE(sim.wait_session_open(false));
  EXPECT_EQ(try_connect(sim.port()), asio::error::connection_refused);
  // If setting a zero delay did not let the next connection through, building the second Client
  // would throw.
  sim.set_rearm_delay(std::chrono::milliseconds(0));
  { Client second(sim.port()); }
  ASSERT_TRUE(sim.wait_sessions(2));
  ASSERT_TRUE(sim.wait_session_open(false));

  // Re-armed by itself once the delay has passed.
  {
    Client third(sim.port());
    ASSERT_TRUE(sim.wait_session_open(true));
    sim.set_rearm_delay(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(sim.wait_session_open(false));
  EXPECT_TRUE(wait_until([&] { return !try_connect(sim.port()); }));
  // The fourth session is the try_connect that wait_until finally saw succeed.
  EXPECT_TRUE(sim.wait_sessions(4));
}

TEST(SimBridge, FaultModes) {
  SimBridge sim;
  sim.add_board(0);
  sim.add_board(1);
  sim.set_silent(1, true);
  Client client(sim.port());
  // The reply board 0 is expected to give, used to check the bytes that follow the noise.
  const Bytes reply0 = build_status_reply(BoardProtocol::ncu16l, 0, {});

  // Neither a silent board nor a half-open module answers: the first bytes read answer a later query.
  client.write(protocol::build_status_query(BoardProtocol::ncu16l, 1));
  sim.set_half_open(true);
  // The frame reached the simulator, yet no reply was sent.
  ASSERT_TRUE(sim.wait_received(1));
  client.write(protocol::build_status_query(BoardProtocol::ncu16l, 0));
  ASSERT_TRUE(sim.wait_received(2));
  sim.set_half_open(false);
  sim.set_noise({0xAA, 0x02});
  client.write(protocol::build_status_query(BoardProtocol::ncu16l, 0));
  Bytes expected{0xAA, 0x02};
  expected.insert(expected.end(), reply0.begin(), reply0.end());
  // Only the third query's reply arrives, with the noise in front of it.
  EXPECT_EQ(client.read(expected.size()), expected);

  sim.set_noise({});
  sim.set_close_after_frame(true);
  client.write(protocol::build_unlock_frame(BoardProtocol::ncu16l, 0, 1));
  // The simulator closes the session after receiving the unlock frame.
  EXPECT_TRUE(client.sees_end());
  EXPECT_TRUE(sim.wait_session_open(false));
}

TEST(SimBridge, InjectAndDrop) {
  SimBridge sim;
  Client client(sim.port());
  ASSERT_TRUE(sim.wait_session_open(true));
  // Injected bytes reach the client with no request before them.
  sim.inject({0x01, 0x02, 0x03});
  EXPECT_EQ(client.read(3), (Bytes{0x01, 0x02, 0x03}));
  sim.drop_session();
  EXPECT_TRUE(client.sees_end());
}

}  // namespace
}  // namespace tavrin::testing

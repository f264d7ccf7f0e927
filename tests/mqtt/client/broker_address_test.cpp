/*
 * Checks parse_broker_url against a table of inputs, where each row expects either a host and port
 * or an exact error message, and the loop asserts whichever the row asks for. It also checks that
 * ClientOptions::make keeps the caller's broker, client id and optional will, and fixes every
 * other option.
 */
#include "mqtt/client/broker_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::mqtt::client {
namespace {

// One table row: the input text, then either the host and port expected or the error message
// expected.
struct Case {
  std::string text;
  std::string host;  // empty: an error is expected
  std::uint16_t port = 0;
  std::string error;
};

TEST(ParseBrokerUrl, Table) {
  const std::string unsupported =
      " is not supported: this build has no TLS or WebSocket transport compiled in";
  // The rows set out the rules. Surrounding whitespace, including Unicode spaces, and trailing
  // slashes are dropped. Scheme case is ignored and an empty scheme counts as none. The port
  // defaults to 1883 and is split off at the last colon, so "::1" gives host ":" and port 1. The
  // port may carry one leading plus and leading zeros, must fit 0 to 65535, and nothing may follow
  // it.
  const std::vector<Case> cases = {
      {"192.168.1.10", "192.168.1.10", 1883, ""},
      {"  mqtt://Broker.local:1884/ \t", "Broker.local", 1884, ""},
      {"\u00a0localhost\u3000", "localhost", 1883, ""},
      {"TCP://h:1", "h", 1, ""},
      {"Mqtt://h", "h", 1883, ""},
      {"://h:7", "h", 7, ""},
      {"h:+1883", "h", 1883, ""},
      {"h:0", "h", 0, ""},
      {"h:65535", "h", 65535, ""},
      {"h:00080", "h", 80, ""},
      {"[::1]:1883", "[::1]", 1883, ""},
      {"::1", ":", 1, ""},
      {"tcp://user@h///", "user@h", 1883, ""},
      {"MQTTS://h", "", 0, "broker scheme mqtts" + unsupported},
      {"ws://h", "", 0, "broker scheme ws" + unsupported},
      {"WSS://h", "", 0, "broker scheme wss" + unsupported},
      {"ssl://h", "", 0, "broker scheme ssl" + unsupported},
      {"tls://h", "", 0, "broker scheme tls" + unsupported},
      {"udp://h", "", 0, "unknown broker scheme udp"},
      {"tcp://", "", 0, "broker host is empty"},
      {"tcp://:1883", "", 0, "broker host is empty"},
      {"///", "", 0, "broker host is empty"},
      {"", "", 0, "broker host is empty"},
      {"   ", "", 0, "broker host is empty"},
      {"h:", "", 0, "invalid broker port "},
      {"h:65536", "", 0, "invalid broker port 65536"},
      {"h:99999999999999999999", "", 0, "invalid broker port 99999999999999999999"},
      {"h:-1", "", 0, "invalid broker port -1"},
      {"h:1883/x", "", 0, "invalid broker port 1883/x"},
      {"h:+", "", 0, "invalid broker port +"},
      {"h:++1", "", 0, "invalid broker port ++1"},
      {"h: 1", "", 0, "invalid broker port  1"},
  };
  for (const auto& c : cases) {
    // Tags each failure with the input row that caused it.
    SCOPED_TRACE(c.text);
    auto r = parse_broker_url(c.text);
    if (c.host.empty()) {
      ASSERT_FALSE(r) << r->host;
      EXPECT_EQ(r.error(), c.error);
    } else {
      // The parser's error text is printed only when the parse unexpectedly fails.
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
}

// make keeps the address, client id and will it is given. It fixes a 30 s keep-alive, a clean
// session, 10240-byte packet limits in both directions, 100 in flight and a request queue of 64.
// Without a will, last_will is left empty.
TEST(ClientOptions, FixedOptionsAndCallerValues) {
  LastWill will{"svc/status", "{\"online\":false}", 1, true};
  auto options = ClientOptions::make(BrokerAddress{"b", 1884}, "svc-presence", will);
  EXPECT_EQ(options.host, "b");
  EXPECT_EQ(options.port, 1884);
  EXPECT_EQ(options.client_id, "svc-presence");
  EXPECT_EQ(options.keep_alive, std::chrono::seconds(30));
  EXPECT_TRUE(options.clean_session);
  EXPECT_EQ(options.max_incoming_packet, 10240u);
  EXPECT_EQ(options.max_outgoing_packet, 10240u);
  EXPECT_EQ(options.max_inflight, 100);
  EXPECT_EQ(options.request_queue_capacity, 64u);
  EXPECT_EQ(options.last_will, will);
  EXPECT_FALSE(ClientOptions::make(BrokerAddress{"b", 1}, "x").last_will.has_value());
}

}  // namespace
}  // namespace tavrin::mqtt::client

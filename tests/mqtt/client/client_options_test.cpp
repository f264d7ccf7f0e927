/*
 * Checks that ClientOptions::make copies the caller's broker address, client id and optional last
 * will, and sets every other option to a fixed value.
 */
#include "mqtt/client/client_options.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tavrin::mqtt::client {
namespace {

using config::BrokerAddress;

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
  // With no will passed, last_will stays empty.
  EXPECT_FALSE(ClientOptions::make(BrokerAddress{"b", 1}, "x").last_will.has_value());
}

}  // namespace
}  // namespace tavrin::mqtt::client

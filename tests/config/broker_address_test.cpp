#include "config/broker_address.hpp"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <string>
#include <vector>

namespace tavrin::config {
namespace {

struct Case {
  std::string text;
  std::string host;  // empty: an error is expected
  std::uint16_t port = 0;
  std::string error;
};

TEST(ParseBrokerUrl, Table) {
  const std::string unsupported =
      " is not supported: this build has no TLS or WebSocket transport compiled in";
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
      // Never echoed: the part before "@" may hold a password.
      {"tcp://user@h///", "", 0, "credentials in the broker address are not supported"},
      {"mqtt://bob:S3cret@host:1883", "", 0, "credentials in the broker address are not supported"},
      {"bob:S3cret@host", "", 0, "credentials in the broker address are not supported"},
      {"b:S3cret@h://x", "", 0, "credentials in the broker address are not supported"},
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
    SCOPED_TRACE(c.text);
    auto r = parse_broker_url(c.text);
    if (c.host.empty()) {
      ASSERT_FALSE(r) << r->host;
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
}

// Whatever libmosquitto's own check refuses at client creation must be refused first: its failure
// path closes descriptor 0. The table pins our texts; the library is asked about every case as well.
TEST(CheckClientId, RefusesWhatTheLibraryOrTheBrokerCannotTake) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"lockers", ""},
      {"a b/$c", ""},
      {"\u00e9\u4e2d\U0001f512", ""},
      {"\uffee\U0010fffd", ""},
      {std::string(65535, 'i'), ""},
      {"", "client id is empty"},
      {std::string(65536, 'i'), "client id is longer than 65535 bytes"},
      {std::string("a\0b", 3), "client id contains a control character"},
      {"a\x01", "client id contains a control character"},
      {"a\x1f", "client id contains a control character"},
      {"a\x7f", "client id contains a control character"},
      {"a\u0080", "client id contains a control character"},
      {"a\u009f", "client id contains a control character"},
      {"a\ufdd0", "client id contains a Unicode noncharacter"},
      {"a\ufdef", "client id contains a Unicode noncharacter"},
      {"a\ufffe", "client id contains a Unicode noncharacter"},
      {"a\uffff", "client id contains a Unicode noncharacter"},
      {"a\U0001fffe", "client id contains a Unicode noncharacter"},
      {"a\U0010ffff", "client id contains a Unicode noncharacter"},
      {"a\xff", "client id is not valid UTF-8"},
      {"a\xc3", "client id is not valid UTF-8"},
      {"a\xc0\xaf", "client id is not valid UTF-8"},
      {"a\xe0\x80\xaf", "client id is not valid UTF-8"},
      {"a\xed\xa0\x80", "client id is not valid UTF-8"},
      {"a\xf4\x90\x80\x80", "client id is not valid UTF-8"},
      {"a\xf8\x88\x80\x80\x80", "client id is not valid UTF-8"},
      {"a\x80", "client id is not valid UTF-8"},
      {"a+b", "client id contains + or #"},
      {"#", "client id contains + or #"},
  };
  for (const auto& [id, error] : cases) {
    SCOPED_TRACE(::testing::PrintToString(id.substr(0, 20)));
    const auto checked = check_client_id(id);
    if (error.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), error);
    }
    const bool library_takes =
        !id.empty() && id.size() <= 65535 &&
        mosquitto_validate_utf8(id.data(), static_cast<int>(id.size())) == MOSQ_ERR_SUCCESS;
    if (!library_takes) {
      EXPECT_FALSE(checked);
    }
  }
}

}  // namespace
}  // namespace tavrin::config

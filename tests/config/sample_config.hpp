#pragma once
// A configuration holding just the required keys, for tests that vary one setting at a time.

#include "config/config_file.hpp"

namespace tavrin::config::testing {

inline ConfigFile required_keys_only() {
  ConfigFile f;
  f.connection.host = "192.168.0.7";
  f.connection.port = 4001;
  f.mqtt.broker = "127.0.0.1:1883";
  f.mqtt.clientId = "lockers";
  f.mqtt.topics.serviceStatus = "tavrin/{serviceId}/status";
  f.mqtt.topics.boardConnection = "tavrin/{boardId}/connection";
  f.mqtt.topics.lockCommand = "tavrin/{boardId}/{lockNumber}/command";
  f.mqtt.topics.lockResponse = "tavrin/{boardId}/{lockNumber}/response";
  f.mqtt.topics.lockStatus = "tavrin/{boardId}/{lockNumber}/status";
  f.mqtt.topics.doorStatus = "tavrin/{boardId}/{lockNumber}/door";
  f.boards.addresses = {0, 1};
  f.boards.pollInterval = 1000;
  f.boards.maxConsecutiveFailures = 3;
  f.advanced.maxUnlockTime = 0;
  f.advanced.defaultUnlockTime = 500;
  return f;
}

}  // namespace tavrin::config::testing

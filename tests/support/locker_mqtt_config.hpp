#pragma once
// The MQTT section the broker-client tests run with: client "locker-1", each message on its own topic
// under tavrin/ by board and lock.

#include "config/config_file.hpp"

namespace tavrin::testing {

inline config::MqttConfig locker_mqtt_config() {
  config::MqttConfig mqtt;
  mqtt.clientId = "locker-1";
  mqtt.topics.serviceStatus = "svc/{serviceId}/status";
  mqtt.topics.boardConnection = "tavrin/{boardId}/connection";
  mqtt.topics.lockCommand = "tavrin/{boardId}/lock/{lockNumber}/command";
  mqtt.topics.lockResponse = "tavrin/{boardId}/lock/{lockNumber}/response";
  mqtt.topics.lockStatus = "tavrin/{boardId}/lock/{lockNumber}/status";
  mqtt.topics.doorStatus = "tavrin/{boardId}/door/{lockNumber}/status";
  return mqtt;
}

}  // namespace tavrin::testing

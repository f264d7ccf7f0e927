/*
 * Builds the connection options from a broker address the configuration accepted; only host, port,
 * client id and last will are set, and every other field keeps its struct default.
 */
#include "mqtt/client/client_options.hpp"

#include <utility>

namespace tavrin::mqtt::client {

ClientOptions ClientOptions::make(const config::BrokerAddress& broker, std::string client_id,
                                  std::optional<LastWill> last_will) {
  ClientOptions options;
  options.host = broker.host;
  options.port = broker.port;
  options.client_id = std::move(client_id);
  options.last_will = std::move(last_will);
  return options;
}

}  // namespace tavrin::mqtt::client

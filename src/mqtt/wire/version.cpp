#include "mqtt/wire/payloads.hpp"

namespace tavrin::mqtt::wire {

// Only this file gets the version, so a build with another one recompiles nothing else.
std::string_view service_version() { return TAVRIN_VERSION; }

}  // namespace tavrin::mqtt::wire

/*
 * Writes each payload record as compact JSON by chaining JsonObject calls in the published key
 * order. Strings pass through json_string, booleans are written bare and numbers are written in
 * decimal. The lock detection payload builds one object per detected lock and splices the joined
 * array in with raw.
 */
#include "mqtt/wire/payloads.hpp"

#include "common/text.hpp"

namespace tavrin::mqtt::wire {
namespace {

// Appends members in call order; the caller's order is the published key order.
class JsonObject {
 public:
  JsonObject& string(std::string_view key, std::string_view value) { return raw(key, json_string(value)); }
  JsonObject& boolean(std::string_view key, bool value) { return raw(key, value ? "true" : "false"); }
  JsonObject& number(std::string_view key, std::uint64_t value) { return raw(key, std::to_string(value)); }
  JsonObject& raw(std::string_view key, std::string_view json) {
    // A comma goes before every member except the first, so an object with no members finishes as
    // {}.
    out_ += first_ ? "" : ",";
    first_ = false;
    out_ += json_string(key);
    out_ += ':';
    out_ += json;
    return *this;
  }
  // Closes a copy of the text and leaves the object itself unchanged.
  std::string finish() { return out_ + "}"; }

 private:
  std::string out_ = "{";
  bool first_ = true;
};

}  // namespace

std::string to_json(const LockStatusPayload& p) {
  return JsonObject()
      .string("boardId", p.board_id)
      .number("lockNumber", p.lock_number)
      .string("status", p.status)
      .number("timestamp", p.timestamp)
      .finish();
}

std::string to_json(const DoorStatusPayload& p) {
  return JsonObject()
      .string("boardId", p.board_id)
      .number("lockNumber", p.lock_number)
      .boolean("doorOpen", p.door_open)
      .number("timestamp", p.timestamp)
      .finish();
}

std::string to_json(const BoardConnectionPayload& p) {
  return JsonObject()
      .string("boardId", p.board_id)
      .boolean("connected", p.connected)
      .number("timestamp", p.timestamp)
      .string("message", p.message)
      .finish();
}

std::string to_json(const LockResponsePayload& p) {
  return JsonObject()
      .string("boardId", p.board_id)
      .number("lockNumber", p.lock_number)
      .boolean("success", p.success)
      .string("message", p.message)
      .number("timestamp", p.timestamp)
      .finish();
}

std::string to_json(const ServiceStatusPayload& p) {
  JsonObject json;
  json.string("serviceId", p.service_id).boolean("connected", p.connected).number("timestamp", p.timestamp);
  // A record without version or uptime, such as the will in client_packets.cpp, leaves those keys
  // out entirely.
  if (p.version) json.string("version", *p.version);
  if (p.uptime) json.number("uptime", *p.uptime);
  return json.finish();
}

std::string to_json(const LockDetectionPayload& p) {
  std::string locks = "[";
  for (const DetectedLock& lock : p.detected_locks) {
    // Before the first lock only the opening bracket has been written, so every later lock is
    // preceded by a comma. An empty list gives [].
    if (locks.size() > 1) locks += ',';
    locks += JsonObject()
                 .number("lockNumber", lock.lock_number)
                 .boolean("isConnected", lock.is_connected)
                 .boolean("hasLockSensor", lock.has_lock_sensor)
                 .boolean("hasDoorSensor", lock.has_door_sensor)
                 .boolean("invertSensor", lock.invert_sensor)
                 .finish();
  }
  locks += ']';
  // The array is already JSON, so raw adds it without passing it through json_string.
  return JsonObject()
      .string("boardId", p.board_id)
      .number("boardAddress", p.board_address)
      .raw("detectedLocks", locks)
      .number("totalConnected", p.total_connected)
      .number("timestamp", p.timestamp)
      .finish();
}

}  // namespace tavrin::mqtt::wire

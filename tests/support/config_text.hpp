#pragma once
// The text of a configuration file, built from values: a complete, valid file for a tool (one board
// with one lock, a module at 127.0.0.1:4001, a broker at 127.0.0.1:1883) that a test changes key by
// key, named as in the file ("boards.pollInterval"). Values are written as given, so a test can give
// any YAML scalar or flow collection ("[0, 1]", "\"a b\""). A test that means to write odd or hostile
// text keeps writing that text itself.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::testing {

class ConfigText {
 public:
  ConfigText() {
    set("connection.host", "127.0.0.1").set("connection.port", "4001");
    set("mqtt.broker", "127.0.0.1:1883").set("mqtt.clientId", "lockers");
    set("mqtt.topics.serviceStatus", "tavrin/{serviceId}/status");
    set("mqtt.topics.boardConnection", "tavrin/{boardId}/connection");
    set("mqtt.topics.lockCommand", "tavrin/{boardId}/{lockNumber}/command");
    set("mqtt.topics.lockResponse", "tavrin/{boardId}/{lockNumber}/response");
    set("mqtt.topics.lockStatus", "tavrin/{boardId}/{lockNumber}/status");
    set("mqtt.topics.doorStatus", "tavrin/{boardId}/{lockNumber}/door");
    set("boards.addresses", "[0]")
        .set("boards.pollInterval", "1000")
        .set("boards.maxConsecutiveFailures", "3");
    set("lockDetection.connectedLocks.0", "[1]").set("logging", "");
    set("advanced.maxUnlockTime", "0").set("advanced.defaultUnlockTime", "500");
  }

  // Sets the key at the dotted path to `value`, replacing what was there (also a whole section).
  // A new key goes after its siblings; an empty value leaves the key without one ("logging:").
  ConfigText& set(std::string_view path, std::string value) {
    Node* node = &root_;
    while (!path.empty()) node = child(*node, take_key(path), true);
    node->value = std::move(value);
    node->children.clear();
    return *this;
  }
  // Drops the key and everything under it.
  ConfigText& remove(std::string_view path) {
    Node* parent = &root_;
    std::string_view key = take_key(path);
    for (; parent != nullptr && !path.empty(); key = take_key(path)) parent = child(*parent, key, false);
    if (parent != nullptr) std::erase_if(parent->children, [&](const Node& c) { return c.key == key; });
    return *this;
  }
  // The file text, two blanks per level.
  std::string text() const {
    std::string out;
    for (const Node& child : root_.children) write(child, 0, out);
    return out;
  }

 private:
  struct Node {
    std::string key;
    std::string value;
    std::vector<Node> children;
  };

  // Takes the first key off a dotted path.
  static std::string_view take_key(std::string_view& path) {
    const std::size_t dot = path.find('.');
    const std::string_view key = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    return key;
  }
  // The child of `parent` with this key; a new last child when there is none and `create` is set.
  static Node* child(Node& parent, std::string_view key, bool create) {
    auto it = std::find_if(parent.children.begin(), parent.children.end(),
                           [&](const Node& c) { return c.key == key; });
    if (it != parent.children.end()) return &*it;
    if (!create) return nullptr;
    parent.value.clear();
    return &parent.children.emplace_back(Node{std::string(key), "", {}});
  }
  static void write(const Node& node, int depth, std::string& out) {
    out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + node.key + ":";
    if (!node.value.empty()) out += " " + node.value;
    out += "\n";
    for (const Node& child : node.children) write(child, depth + 1, out);
  }

  Node root_;
};

// A YAML flow sequence of the numbers: "[0, 1]".
inline std::string flow_list(const std::vector<int>& numbers) {
  std::string out = "[";
  for (const int n : numbers) out += (out.size() > 1 ? ", " : "") + std::to_string(n);
  return out + "]";
}
// The same of every number from `first` to `last`.
inline std::string flow_list(int first, int last) {
  std::vector<int> numbers;
  for (int n = first; n <= last; ++n) numbers.push_back(n);
  return flow_list(numbers);
}

}  // namespace tavrin::testing

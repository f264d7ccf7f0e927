#pragma once
// The text of a configuration file, built from values: a complete, valid file for a tool (one board
// with one lock, a module at 127.0.0.1:4001, a broker at 127.0.0.1:1883) that a test changes key by
// key, named as in the file ("boards.pollInterval"). Values are written as given, so a test can give
// any YAML scalar or flow collection ("[0, 1]", "\"a b\""). A test that means to write odd or hostile
// text keeps writing that text itself.

#include <string>
#include <string_view>
#include <vector>

namespace tavrin::testing {

class ConfigText {
 public:
  ConfigText();

  // Sets the key at the dotted path to `value`, replacing what was there (also a whole section).
  // A new key goes after its siblings; an empty value leaves the key without one ("logging:").
  ConfigText& set(std::string_view path, std::string value);
  // Drops the key and everything under it.
  ConfigText& remove(std::string_view path);
  // The file text, two blanks per level.
  std::string text() const;

 private:
  struct Node {
    std::string key;
    std::string value;
    std::vector<Node> children;
  };
  // The child of `parent` with this key; a new last child when there is none and `create` is set.
  static Node* child(Node& parent, std::string_view key, bool create);
  static void write(const Node& node, int depth, std::string& out);

  Node root_;
};

// A YAML flow sequence of the numbers: "[0, 1]".
std::string flow_list(const std::vector<int>& numbers);
// The same of every number from `first` to `last`.
std::string flow_list(int first, int last);

}  // namespace tavrin::testing

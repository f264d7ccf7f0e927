#pragma once
// Why a configuration is unusable. Programs print message() after their own prefix.

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace tavrin::config {

class ConfigError {
 public:
  struct NotFound {
    std::vector<std::string> searched;  // the candidates, in search order
  };
  struct Read {
    std::filesystem::path path;
    std::string error;  // the operating system's text
  };
  struct Parse {
    std::filesystem::path path;
    std::string error;  // the YAML reader's message
  };
  struct Invalid {
    std::filesystem::path path;
    std::vector<std::string> problems;  // in the order found
  };
  using Variant = std::variant<NotFound, Read, Parse, Invalid>;

  ConfigError(NotFound e) : error_(std::move(e)) {}
  ConfigError(Read e) : error_(std::move(e)) {}
  ConfigError(Parse e) : error_(std::move(e)) {}
  ConfigError(Invalid e) : error_(std::move(e)) {}

  const Variant& variant() const { return error_; }

  // "configuration file not found; searched:\n{candidates joined by \n}", "could not read {path}:
  // {error}", "invalid configuration in {path}: {error}", or "configuration in {path} is not valid:\n"
  // with one "  - {problem}" line per problem; never a final newline.
  std::string message() const;

 private:
  Variant error_;
};

// A path as text for messages, bytes that are not valid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace tavrin::config

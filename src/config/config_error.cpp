/*
 * Turns each kind of configuration failure into the single text that programs print. Every path
 * goes through path_text, so bytes in a file name that are not valid UTF-8 cannot break the
 * message.
 */
#include "config/config_error.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace tavrin::config {
std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::string ConfigError::message() const {
  struct Visitor {
    std::string operator()(const NotFound& e) const {
      return "configuration file not found; searched:\n" + fmt::format("{}", fmt::join(e.searched, "\n"));
    }
    std::string operator()(const Read& e) const {
      return fmt::format("could not read {}: {}", path_text(e.path), e.error);
    }
    std::string operator()(const Parse& e) const {
      return fmt::format("invalid configuration in {}: {}", path_text(e.path), e.error);
    }
    std::string operator()(const Invalid& e) const {
      std::string out = fmt::format("configuration in {} is not valid:", path_text(e.path));
      // The newline comes before each problem rather than after it, so the text never ends with a
      // newline.
      for (const auto& problem : e.problems) out += "\n  - " + problem;
      return out;
    }
  };
  return std::visit(Visitor{}, error_);
}

}  // namespace tavrin::config

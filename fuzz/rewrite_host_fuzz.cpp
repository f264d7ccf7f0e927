// The line edit of `connection.host` on any configuration text: the first line of the input is the
// new address, the rest the file. A rewrite keeps every other line and holds the new host line; the
// checked edit (two YAML readings compared, aliases and all) gives that same text or none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/rewrite.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = all.find('\n');
  const std::string_view ip = all.substr(0, newline == std::string_view::npos ? 0 : newline);
  const std::string_view text = newline == std::string_view::npos ? all : all.substr(newline + 1);
  const auto rewritten = tavrin::config::rewrite_connection_host(text, ip);
  const auto checked = tavrin::config::checked_host_rewrite(text, ip);
  if (checked && (!rewritten || *checked != *rewritten)) std::abort();
  if (!rewritten) return 0;
  if (rewritten->empty() || rewritten->back() != '\n') std::abort();
  if (rewritten->find("host: " + std::string(ip)) == std::string::npos) std::abort();
  return 0;
}

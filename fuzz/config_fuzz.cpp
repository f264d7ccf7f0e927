// The YAML reader and the typed configuration reader on any file contents, followed, for a document
// that reads, by validation, the summary and the comparison with itself: everything a reload does with
// an edited file before it applies it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"
#include "config/config_error.hpp"
#include "config/config_file.hpp"
#include "config/diff.hpp"
#include "config/summary.hpp"
#include "config/yaml_tree.hpp"

using namespace tavrin::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_yaml_stream(text);
  auto file = read_config_file(text);
  if (!file) return 0;
  // The machine-configuration file has a target of its own; here no file is read.
  if (file->machineConfig) file->machineConfig->enabled = false;
  auto config = validate_config(std::move(*file), "/nonexistent/config.yaml");
  if (!config) {
    (void)config.error().message();
    return 0;
  }
  (void)summary(*config);
  const ConfigDiff same = diff_config(*config, *config);
  // A configuration never differs from itself.
  if (!same.hot.empty() || !same.restart.empty()) std::abort();
  return 0;
}

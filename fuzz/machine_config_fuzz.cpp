// The machine-configuration reader on any file contents: the override reads the orchestrator's file
// from disk, so each input is written to a private file that a fixed configuration points at.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "config/config.hpp"
#include "config/config_file.hpp"
#include "config/lock_topology.hpp"
#include "config/machine_config.hpp"

using namespace tavrin::config;

namespace {

// Removed again when the run ends (libFuzzer leaves through exit(), which runs static destructors).
struct MachineFile {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("tavrin-fuzz-machine-" + std::to_string(::getpid()) + ".yaml");
  ~MachineFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

const std::filesystem::path& machine_file() {
  static const MachineFile file;
  return file.path;
}

const Config& base() {
  static const Config config = [] {
    const std::string text =
        "connection:\n  host: 127.0.0.1\n  port: 4001\n"
        "mqtt:\n  broker: 127.0.0.1:1883\n  clientId: c\n  topics:\n"
        "    serviceStatus: s\n    boardConnection: b/{boardId}\n    lockCommand: c/{boardId}/{lockNumber}\n"
        "    lockResponse: r/{boardId}/{lockNumber}\n    lockStatus: l/{boardId}/{lockNumber}\n"
        "    doorStatus: d/{boardId}/{lockNumber}\n"
        "boards:\n  addresses: [0, 1]\n  pollInterval: 500\n  maxConsecutiveFailures: 3\n"
        "lockDetection:\n  connectedLocks:\n    0: [1, 2]\n    1: [3]\n"
        "  lockOptions:\n    0:\n      2:\n        invertSensor: true\n"
        "logging:\nadvanced:\n  maxUnlockTime: 0\n  defaultUnlockTime: 3000\n"
        "machineConfig:\n  enabled: true\n  path: " +
        machine_file().string() + "\n";
    auto file = read_config_file(text);
    if (!file) std::abort();
    auto config = validate_config(std::move(*file), "/nonexistent/config.yaml");
    if (!config) std::abort();
    return *config;
  }();
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Config& start = base();
  {
    std::ofstream out(machine_file(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  Config config = start;
  apply_machine_config_override(config);
  // Whatever the file says, the effective topology stays within boards 0..15 and locks 1..16.
  for (const auto& [board, locks] : config.locks) {
    if (board > 15) std::abort();
    for (const auto& [lock, inverted] : locks) {
      if (lock < 1 || lock > 16) std::abort();
    }
  }
  (void)topology_signature(config.locks);
  Config again = start;
  (void)reapply_machine_config(again);
  return 0;
}
